// The media host's user pictures: avatars at media/user/<username>/<size>
// and banners at media/userbanner/<username>, drawn for every demo user (a
// coloured circle with the initial, a gradient) until the user uploads one
// through media/a/upload/<kind>; 404 for anyone else.
import { byId } from '../accounts';
import { fail, json, type Reply, type Route } from '../http';
import { personNamed, type ImageKind, type SocialState } from '../social';
import type { TokenIssuer } from '../tokens';
import { segmentAfter } from './social';

const COLOURS = ['#7b5cff', '#e0458f', '#2fb37a', '#e08a2f'];

// Avatars are 250 x 250 PNGs and banners a few megapixels; a few MiB is plenty.
export const UPLOAD_LIMIT = 6 * 1024 * 1024;

const colourOf = (username: string) => COLOURS[[...username].reduce((sum, c) => sum + c.codePointAt(0)!, 0) % COLOURS.length];

export function avatarSvg(username: string): string {
  // Demo user names are plain letters; only the first is drawn.
  const initial = username.charAt(0).toUpperCase().replace(/[^A-Z0-9]/, '?');
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 60 60" width="60" height="60">
<rect width="60" height="60" fill="${colourOf(username)}"/>
<text x="30" y="41" text-anchor="middle" font-family="sans-serif" font-size="30" font-weight="700" fill="#fff">${initial}</text>
</svg>`;
}

export function bannerSvg(username: string): string {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1200 300" width="1200" height="300">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${colourOf(username)}"/><stop offset="1" stop-color="#191919"/></linearGradient></defs>
<rect width="1200" height="300" fill="url(#g)"/>
</svg>`;
}

// The picture's type from its first bytes; what the client declares is not trusted.
export function imageType(data: Uint8Array): string | undefined {
  const starts = (...bytes: number[]) => bytes.every((b, i) => data[i] === b);
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png';
  if (starts(0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  if (starts(0x52, 0x49, 0x46, 0x46) && String.fromCharCode(...data.subarray(8, 12)) === 'WEBP') return 'image/webp';
  return undefined;
}

// Uploads are replaced at any time, so nothing of a user's pictures is cached.
const picture = (type: string, data: Buffer): Reply => ({ status: 200, raw: { type, data } });

export function mediaRoutes(tokens: TokenIssuer, social: SocialState): Route[] {
  const served = (kind: ImageKind, username: string | undefined, drawn: (name: string) => string): Reply => {
    if (username === undefined || !personNamed(username)) return fail(404, 'Not Found');
    const uploaded = social.image(kind, username);
    return uploaded ? picture(uploaded.type, uploaded.data) : picture('image/svg+xml', Buffer.from(drawn(username)));
  };
  return [
    {
      method: 'GET',
      path: 'media/user/*',
      handler: (req) => {
        const [, , name, size, ...more] = req.path.split('/');
        if (!size || more.length > 0) return fail(404, 'Not Found');
        return served('avatar', segmentAfter(name ?? '', ''), avatarSvg);
      },
    },
    {
      method: 'GET',
      path: 'media/userbanner/*',
      handler: (req) => served('banner', segmentAfter(req.path, 'media/userbanner/'), bannerSvg),
    },
    {
      method: 'POST',
      path: 'media/a/upload/*',
      rawBodyLimit: UPLOAD_LIMIT,
      handler: async (req) => {
        const id = tokens.verify(req.bearer, 'access');
        const user = id === undefined ? undefined : byId(id)?.username;
        if (user === undefined) return fail(401, 'Unauthorized');
        const kind = segmentAfter(req.path, 'media/a/upload/');
        if (kind !== 'avatar' && kind !== 'banner') return fail(404, 'Not Found');
        const contentType = req.headers['content-type'] ?? '';
        if (!contentType.startsWith('multipart/form-data')) return fail(415, 'Send multipart/form-data');
        let part: FormDataEntryValue | null;
        try {
          part = (await new Response(new Uint8Array(req.raw ?? []), { headers: { 'content-type': contentType } }).formData()).get('upload');
        } catch {
          return fail(400, 'Broken multipart body');
        }
        if (part === null || typeof part === 'string') return fail(400, 'No file in the part "upload"');
        const data = Buffer.from(await part.arrayBuffer());
        const type = imageType(data);
        if (!type) return fail(415, 'Not a PNG, JPEG, GIF or WebP picture');
        social.setImage(kind, user, { type, data });
        return json(201, { ok: true });
      },
    },
  ];
}
