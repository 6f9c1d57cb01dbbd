// The demo service with its video, and a home signed in against it as the
// demo user: what the end-to-end tests of playback start from.
import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';
import { ACCOUNTS, publicRecord } from '../devservice/accounts';
import { startDevService, type DevService } from '../devservice/service';
import { presetCacheFile, presetSession } from './session-helpers';

// The video is made once per machine, then cached; the first run takes its two minutes.
export function startDemoPlayback(): Promise<DevService> {
  const media = execFileSync(resolve(import.meta.dirname, '../scripts/demo-media'), { encoding: 'utf8', timeout: 900_000 }).trim();
  return startDevService({ mediaDir: media });
}

// Signs the demo user (or another account) in for `home`; gives the
// environment that points the app at the service. The player plays with the
// web engine (the page's video element) unless the caller asks otherwise.
export function signInDemo(service: Pick<DevService, 'url' | 'eventsUrl' | 'tokens'>, home: string, account = ACCOUNTS[0]): Record<string, string> {
  presetSession(home, service.tokens.pair(account.id));
  presetCacheFile(home, 'userinfo.json', publicRecord(account));
  const url = service.url;
  return { VELMORA_API_URL: url, VELMORA_EVENTS_URL: service.eventsUrl, VELMORA_VIDEO_HOST_URL: url, VELMORA_SITE_URL: url, VELMORA_MEDIA_URL: url, VELMORA_CONSOLE: '1', VELMORA_PLAYER: 'web' };
}
