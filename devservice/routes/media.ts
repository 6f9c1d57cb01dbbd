// The media host's avatars: media/user/<username>/<size>, drawn for the demo
// accounts (a coloured circle with the initial), 404 for anyone else.
import { ACCOUNTS } from '../accounts';
import { fail, type Reply, type Route } from '../http';

const COLOURS = ['#7b5cff', '#e0458f', '#2fb37a', '#e08a2f'];

export function avatarSvg(username: string): string {
  const colour = COLOURS[[...username].reduce((sum, c) => sum + c.codePointAt(0)!, 0) % COLOURS.length];
  // Demo user names are plain letters; only the first is drawn.
  const initial = username.charAt(0).toUpperCase().replace(/[^A-Z0-9]/, '?');
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 60 60" width="60" height="60">
<rect width="60" height="60" fill="${colour}"/>
<text x="30" y="41" text-anchor="middle" font-family="sans-serif" font-size="30" font-weight="700" fill="#fff">${initial}</text>
</svg>`;
}

export function mediaRoutes(): Route[] {
  return [
    {
      method: 'GET',
      path: 'media/user/*',
      handler: (req): Reply => {
        const [, , name] = req.path.split('/');
        const username = decodeURIComponent(name ?? '');
        if (!ACCOUNTS.some((a) => a.username === username)) return fail(404, 'Not Found');
        return { status: 200, raw: { type: 'image/svg+xml', data: Buffer.from(avatarSvg(username)), cacheSeconds: 3600 } };
      },
    },
  ];
}
