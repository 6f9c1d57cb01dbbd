// Playback: the source lists of the three providers on the video-source host,
// the error reports, progress saves, availability and the demo video
// itself (made by scripts/demo-media).
import { existsSync, readFileSync, statSync } from 'node:fs';
import type { IncomingMessage } from 'node:http';
import { join, normalize, sep } from 'node:path';
import { byAnimeId, episodeRecords, type DemoAnime, type DemoSave } from '../catalogue';
import { fail, json, type Reply, type Request, type Route } from '../http';
import type { TokenIssuer } from '../tokens';

export type Provider = 'velmora' | 'anilibria' | 'kodik';
export const PROVIDERS: readonly Provider[] = ['velmora', 'anilibria', 'kodik'];
export const ANILIBRIA_TITLE = 'AniLibria.TV';
// Episodes beyond these reuse their media in turn.
export const MEDIA_EPISODES = 3;

export interface ReceivedReport {
  classification: unknown;
  error: unknown;
}

export interface ReceivedSave {
  user: string;
  body: { anime_id?: unknown; number?: unknown; translation?: unknown; time?: unknown; duration?: unknown };
}

export interface SourceRequest {
  provider: Provider;
  animeId: number;
  episode: number;
  query: Record<string, string>;
}

// What tests switch and see.
export class PlaybackControl {
  readonly failing = new Set<Provider>();
  readonly reports: ReceivedReport[] = [];
  readonly saves: ReceivedSave[] = [];
  readonly sourceRequests: SourceRequest[] = [];
  // The user's posted saves as the saves list shows them, newest first.
  savedBy(user: string): DemoSave[] {
    return this.saves
      .filter((s) => s.user === user)
      .reverse()
      .flatMap(({ body }) =>
        typeof body.anime_id === 'number' && typeof body.number === 'number' && typeof body.time === 'number'
          ? [{ animeId: body.anime_id, episode: body.number, time: body.time, translation: String(body.translation ?? '') }]
          : [],
      );
  }

  reset(): void {
    this.failing.clear();
    this.reports.length = 0;
    this.saves.length = 0;
    this.sourceRequests.length = 0;
  }
}

// A bound on what the control keeps: a client looping on reports must not
// grow the demo service without end.
export const KEPT = 1000;
const keep = <T>(list: T[], item: T) => {
  list.push(item);
  if (list.length > KEPT) list.shift();
};

const originOf = (headers: IncomingMessage['headers']) => `http://${headers.host ?? '127.0.0.1'}`;

export const mediaEpisode = (episode: number) => ((Math.max(1, episode) - 1) % MEDIA_EPISODES) + 1;
// Seconds of the demo video an episode plays (as scripts/demo-media makes it).
export const mediaLength = (episode: number) => (mediaEpisode(episode) === 1 ? 150 : 60);
const stream = (origin: string, episode: number, quality: number) => `${origin}/video/ep${mediaEpisode(episode)}/${quality}/index.m3u8`;

interface Upload {
  quality: number;
  src: string;
  uploader: string;
  translation: string;
}

// The service's own uploads per translation, chosen so that each provider
// rule has a title that exercises it.
export function ownUploads(anime: DemoAnime, episode: number, translation: string, origin: string, signedIn: boolean): Upload[] {
  const upload = (quality: number, uploader: string, src = stream(origin, episode, quality)) => ({
    quality,
    src: signedIn ? src : 'only_auth',
    uploader,
    translation,
  });
  switch (translation) {
    case 'AniDUB':
      return [upload(480, 'kira'), upload(720, 'kira'), upload(1080, 'kira')];
    case 'Studio Band': {
      // The short 4K stream, only here: the default translation keeps the long episode.
      const list = [upload(480, 'demo'), upload(720, 'demo')];
      if (anime.uhd && mediaEpisode(episode) === 1) list.push(upload(2160, 'demo', `${origin}/video/uhd/2160/index.m3u8`));
      return list;
    }
    case ANILIBRIA_TITLE:
      // Nothing in 720 or 1080, so AniLibria is asked.
      return [upload(480, 'demo')];
    case 'Crunchyroll':
      return [upload(1080, 'kira', 'only_sub')];
    default:
      return [];
  }
}

export function outsideSources(provider: 'anilibria' | 'kodik', episode: number, translation: string, origin: string) {
  if (provider === 'anilibria') {
    return [720, 1080].map((quality) => ({ quality: String(quality), src: stream(origin, episode, quality), srcName: 'AniLibria' }));
  }
  // The one progressive file, played by the element itself.
  if (translation === 'ТО Дубляжная') return [{ quality: '480', src: `${origin}/video/ep1/480.mp4`, srcName: 'Kodik' }];
  return [{ quality: '720', src: stream(origin, episode, 720), srcName: 'Kodik' }];
}

const numbersAfter = (path: string, prefix: string): [number, number] | undefined => {
  const match = /^(\d+)\/(\d+)$/.exec(path.slice(prefix.length));
  return match ? [Number(match[1]), Number(match[2])] : undefined;
};

const MEDIA_TYPES: Record<string, string> = {
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
  '.mp4': 'video/mp4',
};
// The largest demo file is the 4K segment set's biggest piece; anything
// beyond this is not demo media.
const MAX_MEDIA_BYTES = 64 * 1024 * 1024;

// Serves a file under the media folder; paths that climb out of it, or name
// anything but the media kinds, are not found.
export function mediaFile(mediaDir: string | undefined, relative: string): Reply {
  if (!mediaDir) return fail(404, 'no demo media (run scripts/demo-media)');
  const type = MEDIA_TYPES[/\.[a-z0-9]+$/.exec(relative)?.[0] ?? ''];
  const clean = normalize(relative);
  if (!type || clean.startsWith('..') || clean.startsWith(sep) || clean.includes(`${sep}..${sep}`)) return fail(404, 'Not Found');
  const file = join(mediaDir, clean);
  if (!existsSync(file) || !statSync(file).isFile() || statSync(file).size > MAX_MEDIA_BYTES) return fail(404, 'Not Found');
  return { status: 200, raw: { type, data: readFileSync(file), cacheSeconds: 3600 } };
}

// AniDUB in 1080 for every episode; for 4K titles also Studio Band in 2160
// where its episode has that translation and the 4K stream exists.
export function availability(anime: DemoAnime) {
  const fullHd = Array.from({ length: anime.episodes }, (_, i) => ({ translation: 'AniDUB', episode: i + 1, anime_id: anime.id, quality: 1080 }));
  const uhd = anime.uhd
    ? episodeRecords(anime, '')
        .filter((e) => mediaEpisode(e.number) === 1 && e.translations.some((t) => t.translation.title === 'Studio Band'))
        .map((e) => ({ translation: 'Studio Band', episode: e.number, anime_id: anime.id, quality: 2160 }))
    : [];
  return [...fullHd, ...uhd];
}

export function playbackRoutes(tokens: TokenIssuer, control: PlaybackControl, mediaDir: string | undefined): Route[] {
  const userOf = (req: Request) => tokens.verify(req.bearer, 'access');
  const sources = (provider: Provider, prefix: string) => (req: Request): Reply => {
    const ids = numbersAfter(req.path, prefix);
    const anime = ids && byAnimeId(ids[0]);
    if (!ids || !anime) return fail(404, 'Not Found');
    keep(control.sourceRequests, { provider, animeId: ids[0], episode: ids[1], query: Object.fromEntries(req.query) });
    if (control.failing.has(provider)) return fail(502, `${provider} is down`);
    const translation = req.query.get('translation') ?? '';
    const origin = originOf(req.headers);
    if (provider === 'velmora') return json(200, ownUploads(anime, ids[1], translation, origin, userOf(req) !== undefined));
    return json(200, outsideSources(provider, ids[1], translation, origin));
  };

  return [
    { method: 'GET', path: 'kodik/additional/*', handler: sources('velmora', 'kodik/additional/') },
    {
      method: 'GET',
      path: 'videos/sources/*',
      handler: (req) => {
        const source = req.query.get('source');
        if (source === 'kodik') return sources('kodik', 'videos/sources/')(req);
        if (source === ANILIBRIA_TITLE.toLowerCase()) return sources('anilibria', 'videos/sources/')(req);
        return fail(400, 'unknown source');
      },
    },
    {
      method: 'POST',
      path: 'reports/catch/',
      handler: (req) => {
        const body = (req.body ?? {}) as ReceivedReport;
        keep(control.reports, { classification: body.classification, error: body.error });
        return json(201, { ok: true });
      },
    },
    {
      method: 'POST',
      path: 'episodes/saves/save',
      handler: (req) => {
        const user = userOf(req);
        if (user === undefined) return fail(401, 'Unauthorized');
        keep(control.saves, { user, body: (req.body ?? {}) as ReceivedSave['body'] });
        return json(201, { ok: true });
      },
    },
    {
      method: 'GET',
      path: 'kodik/velmora/list/*',
      handler: (req) => {
        const anime = byAnimeId(Number(req.path.slice('kodik/velmora/list/'.length)));
        if (!anime) return json(200, []);
        return json(200, availability(anime));
      },
    },
    { method: 'GET', path: 'video/*', handler: (req) => mediaFile(mediaDir, req.path.slice('video/'.length)) },
  ];
}

export function playbackControlRoutes(control: PlaybackControl): Route[] {
  return [
    {
      method: 'POST',
      path: '_control/providers',
      handler: (req) => {
        const failing = (req.body as { failing?: unknown } | undefined)?.failing;
        if (!Array.isArray(failing) || !failing.every((p) => PROVIDERS.includes(p as Provider))) {
          return fail(400, `failing is a list of ${PROVIDERS.join(', ')}`);
        }
        control.failing.clear();
        for (const p of failing as Provider[]) control.failing.add(p);
        return json(200, { ok: true });
      },
    },
    {
      method: 'GET',
      path: '_control/playback',
      handler: () => json(200, { reports: control.reports, saves: control.saves, sourceRequests: control.sourceRequests }),
    },
  ];
}
