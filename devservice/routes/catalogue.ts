// The catalogue: home filters, search, titles by id, episodes, the saves of
// the signed-in user, posters and the image proxy, and the country that `i` reports.
import type { IncomingMessage } from 'node:http';
import { CATALOGUE, DEMO_SAVES, animeRecord, byAnimeId, episodeRecords, type DemoAnime, type DemoSave } from '../catalogue';
import { IMMUTABLE_SECONDS, fail, json, type Reply, type Request, type Route } from '../http';
import { picturePng, type PictureKind } from '../images';
import type { TokenIssuer } from '../tokens';

export const DEFAULT_COUNTRY = 'DE';

// What tests change: the country the service sees the client in.
export class CatalogueControl {
  country = DEFAULT_COUNTRY;
  reset(): void {
    this.country = DEFAULT_COUNTRY;
  }
}

// Pictures point back at the address the client used, so they load wherever
// the service listens.
const originOf = (headers: IncomingMessage['headers']) => `http://${headers.host ?? '127.0.0.1'}`;

const whole = (text: string | null, fallback: number) => {
  const n = Number(text);
  return text !== null && Number.isInteger(n) && n >= 0 ? n : fallback;
};

function page(list: readonly DemoAnime[], query: URLSearchParams, sizeKey: string, origin: string) {
  const size = Math.min(whole(query.get(sizeKey), 20), 50);
  const start = whole(query.get('page'), 0) * size;
  return list.slice(start, start + size).map((a) => animeRecord(a, origin));
}

// The keys the home page sends; any other key is ignored.
export function filterCatalogue(query: URLSearchParams): DemoAnime[] {
  let list = [...CATALOGUE];
  if (query.get('in_rotate') === 'true') list = list.filter((a) => a.in_rotate);
  if (query.get('uhd') === 'true') list = list.filter((a) => a.uhd);
  const scoreStart = Number(query.get('score_start'));
  if (query.has('score_start') && Number.isFinite(scoreStart)) list = list.filter((a) => a.score >= scoreStart);
  const status = query.get('status');
  if (status) list = list.filter((a) => a.status === status);
  const kind = query.get('kind');
  if (kind) list = list.filter((a) => a.kind === kind);
  // Best first; the rotation is the catalogue's own order.
  if (query.get('in_rotate') !== 'true') list.sort((a, b) => b.score - a.score || a.id - b.id);
  return list;
}

export function searchCatalogue(keyword: string): DemoAnime[] {
  const needle = keyword.trim().toLowerCase();
  if (!needle) return [...CATALOGUE];
  return CATALOGUE.filter(
    (a) => a.titles.russian.toLowerCase().includes(needle) || a.titles.romaji.toLowerCase().includes(needle),
  );
}

const idAfter = (path: string, prefix: string) => {
  const text = path.slice(prefix.length);
  return /^\d+$/.test(text) ? Number(text) : undefined;
};

function picture(kind: PictureKind, id: number | undefined): Reply {
  if (id === undefined || !byAnimeId(id)) return fail(404, 'Not Found');
  return { status: 200, raw: { type: 'image/png', data: picturePng(id, kind), cacheSeconds: IMMUTABLE_SECONDS } };
}

// "media/posters/3.png" or "media/wide/3.png" somewhere at the end of an address.
function pictureAt(address: string): Reply {
  const match = /(?:^|\/)media\/(posters|wide)\/(\d+)\.png$/.exec(address.split('?')[0]);
  if (!match) return fail(404, 'Not Found');
  return picture(match[1] === 'posters' ? 'poster' : 'wide', Number(match[2]));
}

// Saves posted while the service runs come before the demo's own.
export function catalogueRoutes(tokens: TokenIssuer, savedLater: (user: string) => DemoSave[] = () => []): Route[] {
  const userOf = (req: Request) => tokens.verify(req.bearer, 'access');
  const savesOf = (req: Request) => {
    const user = userOf(req);
    return user === undefined ? undefined : [...savedLater(user), ...(DEMO_SAVES[user] ?? [])];
  };

  return [
    {
      method: 'GET',
      path: 'anime/filter',
      handler: (req) => json(200, page(filterCatalogue(req.query), req.query, 'size', originOf(req.headers))),
    },
    {
      method: 'GET',
      path: 'anime/search',
      handler: (req) => json(200, page(searchCatalogue(req.query.get('keyword') ?? ''), req.query, 'limit', originOf(req.headers))),
    },
    {
      method: 'GET',
      path: 'anime/ids',
      handler: (req) => {
        const ids = (req.query.get('ids') ?? '').split(',').filter(Boolean).map(Number);
        const found = ids.map(byAnimeId).filter((a): a is DemoAnime => a !== undefined);
        return json(200, found.map((a) => animeRecord(a, originOf(req.headers))));
      },
    },
    {
      method: 'GET',
      path: 'episodes/saves/recently',
      handler: (req) => {
        const saves = savesOf(req);
        if (!saves) return fail(401, 'Unauthorized');
        return json(200, [...new Set(saves.map((s) => s.animeId))]);
      },
    },
    {
      method: 'GET',
      path: 'episodes/saves/anime/*',
      handler: (req) => {
        const saves = savesOf(req);
        if (!saves) return fail(401, 'Unauthorized');
        const anime = byAnimeId(idAfter(req.path, 'episodes/saves/anime/') ?? -1);
        if (!anime) return json(200, []);
        const episodes = episodeRecords(anime, originOf(req.headers));
        const size = whole(req.query.get('size'), 20);
        const records = saves
          .filter((s) => s.animeId === anime.id)
          .map((s) => ({
            episode: episodes.find((e) => e.number === s.episode),
            time: s.time,
            translation: s.translation,
          }))
          .slice(0, size);
        return json(200, records);
      },
    },
    {
      method: 'GET',
      path: 'episodes/anime/*',
      handler: (req) => {
        const anime = byAnimeId(idAfter(req.path, 'episodes/anime/') ?? -1);
        return anime ? json(200, episodeRecords(anime, originOf(req.headers))) : fail(404, 'Not Found');
      },
    },
    { method: 'GET', path: 'media/*', handler: (req) => pictureAt(req.path) },
    // The image proxy serves only this service's own pictures, never an address elsewhere.
    { method: 'GET', path: 'proxy', handler: (req) => pictureAt(req.query.get('url') ?? '') },
  ];
}

export function catalogueControlRoutes(control: CatalogueControl): Route[] {
  return [
    {
      method: 'POST',
      path: '_control/country',
      handler: (req) => {
        const country = (req.body as { country?: unknown } | undefined)?.country;
        if (typeof country !== 'string') return fail(400, 'a country code is a text');
        control.country = country;
        return json(200, { ok: true });
      },
    },
  ];
}
