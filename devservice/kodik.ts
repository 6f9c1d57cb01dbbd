// The outside video host's embeddable player, as a demo: a second loopback
// server, so the player is another origin than the service, as the real one
// is. Its page plays the demo video with hls.js and posts to the page that
// framed it what the real embed posts: the position, the duration, and the
// episode and translation chosen in it.
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { createRequire } from 'node:module';
import type { AddressInfo } from 'node:net';
import { byAnimeId, episodeRecords, type DemoAnime } from './catalogue';
import { fail, send, type Reply } from './http';
import { mediaEpisode, mediaFile } from './routes/playback';

export interface KodikEmbed {
  origin: string; // http://127.0.0.1:<port>, no trailing "/"
  // The player's address for a title, or undefined for a title the host does not have.
  linkFor(animeId: number): string | undefined;
  close(): Promise<void>;
}

const SERIAL = /^serial\/(\d+)\/720p$/;
const HLS_PATH = 'assets/hls.min.js';

// Read once, on the first page that needs it.
let hlsScript: Buffer | undefined;
function hlsFile(): Reply {
  hlsScript ??= readFileSync(createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js'));
  return { status: 200, raw: { type: 'text/javascript; charset=utf-8', data: hlsScript, cacheSeconds: 3600 } };
}

// Inside a <script>: nothing of the data can close the element.
const scriptJson = (value: unknown) => JSON.stringify(value).replace(/</g, '\\u003c');

// What the page's script needs: each episode with its translations and stream.
export function embedData(anime: DemoAnime) {
  return {
    animeId: anime.id,
    episodes: episodeRecords(anime, '').map((e) => ({
      number: e.number,
      stream: `/video/ep${mediaEpisode(e.number)}/720/index.m3u8`,
      translations: e.translations.map(({ translation }, i) => ({ id: 600 + i, title: translation.title })),
    })),
  };
}

// Asked again after this many ticks, as the app's player does.
export const SEEK_STALL_TICK_MS = 1000;
export const SEEK_STALL_TICKS = 3;

// The page's own script: plain DOM, no framework, as small as a demo can be.
export const PLAYER_SCRIPT = `
const data = JSON.parse(document.getElementById('data').textContent);
const video = document.getElementById('video');
const episodeSelect = document.getElementById('episode');
const translationSelect = document.getElementById('translation');
let engine;
// The real embed posts to whoever framed it; so does this one.
const tell = (key, value) => window.parent.postMessage({ key, value }, '*');

for (const e of data.episodes) episodeSelect.add(new Option(e.number + ' серия', String(e.number)));

function showTranslations(episode, wanted) {
  translationSelect.replaceChildren(...episode.translations.map((t) => new Option(t.title, String(t.id))));
  const same = episode.translations.find((t) => t.title === wanted);
  if (same) translationSelect.value = String(same.id);
}

function play() {
  const episode = data.episodes.find((e) => String(e.number) === episodeSelect.value);
  const translation = episode.translations.find((t) => String(t.id) === translationSelect.value) || episode.translations[0];
  tell('kodik_player_current_episode', { episode: episode.number, translation: { id: translation.id, title: translation.title } });
  if (engine) engine.destroy();
  engine = new Hls();
  engine.loadSource(episode.stream);
  engine.attachMedia(video);
  video.play().catch(() => {});
}

episodeSelect.addEventListener('change', () => {
  const episode = data.episodes.find((e) => String(e.number) === episodeSelect.value);
  showTranslations(episode, translationSelect.selectedOptions[0]?.text);
  play();
});
translationSelect.addEventListener('change', play);
video.addEventListener('timeupdate', () => tell('kodik_player_time_update', video.currentTime));
video.addEventListener('durationchange', () => {
  if (Number.isFinite(video.duration)) tell('kodik_player_duration_update', video.duration);
});

// The app's own player's remedy: WebKit's media pipeline can stay in a seek
// whose target is already buffered (hls.js moves the start to the first
// buffered time while the first fragment is appended, most often on a cold
// machine), and asking for the same position again lets it finish.
let stuck = 0;
setInterval(() => {
  let held = false;
  for (let i = 0; i < video.buffered.length; i++) {
    held = held || (video.buffered.start(i) <= video.currentTime && video.currentTime < video.buffered.end(i));
  }
  if (!video.seeking || !held) return void (stuck = 0);
  if (++stuck < ${SEEK_STALL_TICKS}) return;
  stuck = 0;
  video.currentTime = video.currentTime;
}, ${SEEK_STALL_TICK_MS});

showTranslations(data.episodes[0]);
play();
`;

function page(anime: DemoAnime): Reply {
  return {
    status: 200,
    raw: {
      type: 'text/html; charset=utf-8',
      data: Buffer.from(`<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Kodik demo player</title>
<style>
  html, body { margin: 0; height: 100%; background: #000; color: #ddd; font: 14px sans-serif; overflow: hidden; }
  .bar { position: absolute; top: 0; left: 0; right: 0; display: flex; gap: 8px; padding: 10px 10px 10px 64px; background: linear-gradient(#000c, #0000); z-index: 1; }
  select { -webkit-appearance: none; appearance: none; background: #222; color: #eee; border: 1px solid #444; border-radius: 6px; padding: 4px 10px; font: inherit; cursor: pointer; }
  .brand { margin-left: auto; color: #7bd46b; font-weight: 700; letter-spacing: 0.08em; }
  video { width: 100%; height: 100%; object-fit: contain; background: #000; }
</style>
</head>
<body>
<div class="bar">
  <select id="translation" aria-label="Перевод"></select>
  <select id="episode" aria-label="Серия"></select>
  <span class="brand">KODIK · DEMO</span>
</div>
<video id="video" controls autoplay playsinline></video>
<script type="application/json" id="data">${scriptJson(embedData(anime))}</script>
<script src="/${HLS_PATH}"></script>
<script>${PLAYER_SCRIPT}</script>
</body>
</html>
`),
    },
  };
}

export function embedReply(path: string, mediaDir: string | undefined): Reply {
  const serial = SERIAL.exec(path);
  if (serial) {
    const anime = byAnimeId(Number(serial[1]));
    return anime ? page(anime) : fail(404, 'Not Found');
  }
  if (path === HLS_PATH) return hlsFile();
  if (path.startsWith('video/')) return mediaFile(mediaDir, path.slice('video/'.length));
  return fail(404, 'Not Found');
}

export async function startKodikEmbed(options: { mediaDir?: string; log?: (line: string) => void } = {}): Promise<KodikEmbed> {
  const log = options.log ?? (() => {});
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname.replace(/^\//, '');
    const reply = req.method === 'GET' || req.method === 'HEAD' ? embedReply(path, options.mediaDir) : fail(405, 'Method Not Allowed');
    // The video is many small requests; only the pages go to the log.
    if (!path.startsWith('video/') && path !== HLS_PATH) log(`kodik: ${req.method} /${path} ${reply.status}`);
    send(res, reply, req.headers);
  });
  await new Promise<void>((ok, failed) => {
    server.once('error', failed);
    server.listen(0, '127.0.0.1', ok);
  });
  const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    origin,
    linkFor: (animeId) => (byAnimeId(animeId) ? `${origin}/serial/${animeId}/720p` : undefined),
    close: () =>
      new Promise<void>((ok) => {
        server.close(() => ok());
        server.closeAllConnections();
      }),
  };
}
