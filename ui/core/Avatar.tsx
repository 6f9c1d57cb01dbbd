import { useState } from 'react';

// The first letter of a name, as a placeholder where its picture is missing.
export function initialOf(name: string | undefined): string {
  const first = [...(name ?? '').trim()][0];
  return first ? first.toLocaleUpperCase('ru') : '';
}

export interface AvatarProps {
  className: string;
  url: string;
  username: string | undefined;
}

// A user's round picture. Where it cannot be had (the media host does not
// answer, or has none for the user) the circle shows the user's initial
// instead of staying blank. The picture is also drawn as the circle's
// background, so a loaded one is the web view's cached image.
export function Avatar({ className, url, username }: AvatarProps) {
  // The address that failed, not a flag reset by an effect: an error can come
  // before the first effect runs, and a flag would be cleared after it.
  const [failed, setFailed] = useState<string | undefined>(undefined);
  const missing = failed === url;
  return (
    <div
      className={`${className}${missing ? ' avatar-missing' : ''}`}
      style={missing ? undefined : { backgroundImage: `url(${JSON.stringify(url)})` }}
    >
      {missing ? (
        <span className="avatar-initial" aria-hidden="true">
          {initialOf(username)}
        </span>
      ) : (
        // Only to learn whether the picture loads; never shown.
        <img className="avatar-probe" src={url} alt="" hidden onError={() => setFailed(url)} />
      )}
    </div>
  );
}
