// The embedded player's address for a title: a text body, as the service
// answers it; the host behind it is the demo embed's own origin.
import { byAnimeId } from '../catalogue';
import { fail, type Route } from '../http';

const PREFIX = 'videos/kodiklink/';

export function kodikRoutes(linkFor: (animeId: number) => string | undefined): Route[] {
  return [
    {
      method: 'GET',
      path: `${PREFIX}*`,
      handler: (req) => {
        const id = req.path.slice(PREFIX.length);
        const link = /^\d+$/.test(id) && byAnimeId(Number(id)) ? linkFor(Number(id)) : undefined;
        if (!link) return fail(404, 'Not Found');
        return { status: 200, raw: { type: 'text/plain; charset=utf-8', data: Buffer.from(link) } };
      },
    },
  ];
}
