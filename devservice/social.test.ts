import { afterEach, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { ACCOUNTS } from './accounts';
import { encodePng } from './images';
import { UPLOAD_LIMIT } from './routes/media';
import { MAX_PRESENCE_NAMES, segmentAfter } from './routes/social';
import { startDevService, type DevService } from './service';

let service: DevService | undefined;
afterEach(async () => {
  await service?.close();
  service = undefined;
});

const [demo, kira] = ACCOUNTS;

async function start() {
  service = await startDevService();
  return { demo: service.tokens.issue('access', demo.id), kira: service.tokens.issue('access', kira.id) };
}

async function call(path: string, token?: string, method = 'GET', init: RequestInit = {}) {
  const res = await fetch(service!.url + path, {
    method,
    ...init,
    headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(init.headers as Record<string, string>) },
  });
  const text = await res.text();
  let body: unknown = text;
  try {
    body = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: res.status, body, type: res.headers.get('content-type') };
}

const names = (list: unknown, member: 'target' | 'sender') => (list as Array<Record<string, { username: string }>>).map((e) => e[member].username);

describe('segmentAfter', () => {
  it.each([
    { name: 'plain', path: 'users/info/kira', found: 'kira' },
    { name: 'escaped', path: 'users/info/%D0%B0%20b', found: 'а b' },
    { name: 'an escaped slash stays in the name', path: 'users/info/a%2Fb', found: 'a/b' },
    { name: 'a further segment', path: 'users/info/kira/60', found: undefined },
    { name: 'empty', path: 'users/info/', found: undefined },
    { name: 'broken escape', path: 'users/info/%E0%A4%A', found: undefined },
    { name: 'another prefix', path: 'users/infox/kira', found: undefined },
  ])('$name', ({ path, found }) => {
    expect(segmentAfter(path, 'users/info/')).toBe(found);
  });
});

describe('friendships', () => {
  it('a request, its acceptance and a removal change both sides', async () => {
    const t = await start();
    const status = async (token: string, name: string) => (await call(`users/friends/status/${name}`, token)).body;
    expect([await status(t.demo, 'kira'), await status(t.kira, 'demo')]).toEqual(['none', 'none']);

    expect((await call('users/friends/requests/kira', t.demo, 'PUT')).status).toBe(200);
    expect([await status(t.demo, 'kira'), await status(t.kira, 'demo')]).toEqual(['sended', 'received']);
    // Asking twice leaves one request.
    await call('users/friends/requests/kira', t.demo, 'PUT');
    expect(names((await call('users/friends/requests/received?size=5&page=0', t.kira)).body, 'sender')).toEqual(['haru', 'demo']);

    // Asking back accepts.
    await call('users/friends/requests/demo', t.kira, 'PUT');
    expect([await status(t.demo, 'kira'), await status(t.kira, 'demo')]).toEqual(['friend', 'friend']);
    expect(names((await call('users/friends/requests/received?size=5&page=0', t.kira)).body, 'sender')).toEqual(['haru']);
    expect((await call('users/friends/my?size=5&page=0', t.demo)).body).toEqual({
      content: [{ target: expect.objectContaining({ username: 'kira', level: 12, sub: true }) }],
      count: 1,
    });

    expect((await call('users/friends/kira', t.demo, 'DELETE')).status).toBe(200);
    expect([await status(t.demo, 'kira'), await status(t.kira, 'demo')]).toEqual(['none', 'none']);
    expect((await call('users/friends/kira', t.demo, 'DELETE')).status).toBe(404);
  });

  it('lists friends five to a page with the total count', async () => {
    const t = await start();
    const page = async (n: number) => (await call(`users/friends/my?size=5&page=${n}`, t.kira)).body as { content: unknown; count: number };
    const pages = await Promise.all([0, 1, 2, 3].map(page));
    expect(pages.map((p) => p.count)).toEqual([11, 11, 11, 11]);
    expect(pages.map((p) => names(p.content, 'target').length)).toEqual([5, 5, 1, 0]);
    expect(names(pages[0].content, 'target')).toEqual(['hana', 'yuki', 'taro', 'mei', 'sora']);
  });

  it.each([
    { name: 'oneself', path: 'users/friends/requests/demo', method: 'PUT', status: 400 },
    { name: 'nobody', path: 'users/friends/requests/nobody', method: 'PUT', status: 404 },
    { name: 'status of nobody', path: 'users/friends/status/nobody', method: 'GET', status: 404 },
    { name: 'a name with a further segment', path: 'users/friends/status/kira/x', method: 'GET', status: 404 },
    { name: 'info of nobody', path: 'users/info/nobody', method: 'GET', status: 404 },
  ])('refuses acting on $name', async ({ path, method, status }) => {
    const t = await start();
    expect((await call(path, t.demo, method)).status).toBe(status);
  });

  it.each([
    ['GET', 'users/info/kira'],
    ['GET', 'users/friends/my?size=5&page=0'],
    ['GET', 'users/friends/requests/received?size=5&page=0'],
    ['GET', 'users/friends/status/kira'],
    ['PUT', 'users/friends/requests/kira'],
    ['DELETE', 'users/friends/kira'],
    ['GET', 'app2/users/search/ki'],
    ['GET', 'events/presense?users=kira'],
    ['POST', 'media/a/upload/avatar'],
  ])('%s %s needs a signed-in user', async (method, path) => {
    await start();
    expect((await call(path, 'not-a-token', method)).status).toBe(401);
  });
});

describe('user search', () => {
  it.each([
    { text: 'kir', found: ['kira'] },
    { text: 'ki', found: ['kira', 'yuki'] },
    { text: 'KA', found: ['kaito'] },
    { text: encodeURIComponent('а/б'), found: [] },
    { text: 'x'.repeat(101), found: [] },
  ])('"$text" finds $found', async ({ text, found }) => {
    const t = await start();
    const { body } = await call(`app2/users/search/${text}`, t.demo);
    expect((body as { content: Array<{ username: string }> }).content.map((u) => u.username)).toEqual(found);
  });
});

describe('presence', () => {
  function report(token: string, value: unknown) {
    return new Promise<void>((ok, fail) => {
      const ws = new WebSocket(service!.eventsUrl, { headers: { Authorization: `Bearer ${token}` } });
      ws.once('error', fail);
      ws.once('open', () => ws.send(JSON.stringify({ key: 'send_watch_data', value }), () => (ws.close(), ok())));
    });
  }
  const presence = async (token: string, users: string) => (await call(`events/presense?users=${users}`, token)).body as Array<Record<string, unknown>>;
  const until = async <T>(probe: () => Promise<T>, ok: (v: T) => boolean) => {
    for (;;) {
      const v = await probe();
      if (ok(v)) return v;
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  it('a watch report on the events channel becomes the newest record of its user', async () => {
    const t = await start();
    const before = Math.floor(Date.now() / 1000);
    await report(t.kira, { anime_id: 3, episode: 4, translation: 'AniLibria', time: 3909, agent: 'Desktop App', anime_title: 'Демо' });
    const [record] = await until(() => presence(t.demo, 'kira,demo'), (l) => l.length > 0);
    expect(record).toMatchObject({ username: 'kira', anime_title: 'Демо', episode: 4, translation: 'AniLibria', time: 3909 });
    expect(record.updated_at).toBeGreaterThanOrEqual(before);
    expect(record.updated_at).toBeLessThanOrEqual(Math.ceil(Date.now() / 1000));

    await report(t.kira, { anime_id: 3, episode: 5, time: 10, agent: 'Desktop App', anime_title: 'Демо' });
    await until(() => presence(t.demo, 'kira'), (l) => l[0]?.episode === 5);
    // Reports of the wrong shape leave the record as it was.
    await report(t.kira, { episode: 'six', time: 1, anime_title: 'Демо' });
    await report(t.kira, { episode: 6, time: 1, anime_title: 'x'.repeat(301) });
    await report(t.kira, { anime_id: 3, episode: 7, time: 1, agent: 'Desktop App', anime_title: 'Последний' });
    const [last] = await until(() => presence(t.demo, 'kira'), (l) => l[0]?.episode !== 5);
    expect(last).toMatchObject({ episode: 7, anime_title: 'Последний', translation: '' });
  });

  it(`answers for at most ${MAX_PRESENCE_NAMES} names`, async () => {
    const t = await start();
    const many = (n: number) => Array.from({ length: n }, () => 'yuki').join(',');
    expect((await call(`events/presense?users=${many(MAX_PRESENCE_NAMES)}`, t.demo)).status).toBe(200);
    expect((await call(`events/presense?users=${many(MAX_PRESENCE_NAMES + 1)}`, t.demo)).status).toBe(400);
  });
});

describe('uploads', () => {
  const png = encodePng(2, 1, new Uint8Array([255, 0, 0, 0, 0, 255]));
  const gif = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1');
  const form = (data: Uint8Array, part = 'upload') => {
    const body = new FormData();
    body.append(part, new Blob([new Uint8Array(data)]), 'picture');
    return body;
  };
  const upload = (token: string, kind: string, body: FormData | Uint8Array, headers: Record<string, string> = {}) =>
    call(`media/a/upload/${kind}`, token, 'POST', { body: body as BodyInit, headers });
  const bytes = async (path: string) => {
    const res = await fetch(service!.url + path);
    return { type: res.headers.get('content-type'), data: Buffer.from(await res.arrayBuffer()), cache: res.headers.get('cache-control') };
  };

  it('replaces the avatar and the banner the media host serves, for the uploader only', async () => {
    const t = await start();
    expect((await bytes('media/user/demo/60')).type).toBe('image/svg+xml');
    expect((await bytes('media/userbanner/demo')).type).toBe('image/svg+xml');

    expect((await upload(t.demo, 'avatar', form(png))).status).toBe(201);
    expect((await upload(t.demo, 'banner', form(gif))).status).toBe(201);
    expect(await bytes('media/user/demo/60')).toEqual({ type: 'image/png', data: png, cache: 'no-store' });
    expect(await bytes('media/userbanner/demo')).toMatchObject({ type: 'image/gif', data: gif });
    expect((await bytes('media/user/kira/60')).type).toBe('image/svg+xml');
  });

  it.each([
    { name: 'not a picture', body: () => form(Buffer.from('<svg/>')), status: 415 },
    { name: 'no part "upload"', body: () => form(png, 'file'), status: 400 },
    { name: 'not multipart', body: () => png, status: 415 },
    { name: 'another kind', body: () => form(png), kind: 'poster', status: 404 },
  ])('refuses $name', async ({ body, kind, status }) => {
    const t = await start();
    expect((await upload(t.demo, kind ?? 'avatar', body())).status).toBe(status);
    expect((await bytes('media/user/demo/60')).type).toBe('image/svg+xml');
  });

  it('takes a body of the limit and refuses one byte more', async () => {
    const t = await start();
    const padded = (size: number) => {
      const head = Buffer.alloc(size - 300);
      png.copy(head);
      return form(head);
    };
    // The multipart framing takes the 300 bytes left; find the exact edge.
    const framing = (await new Response(padded(1000)).arrayBuffer()).byteLength - 700;
    const sized = (total: number) => padded(total - framing + 300);
    expect((await upload(t.demo, 'avatar', sized(UPLOAD_LIMIT))).status).toBe(201);
    expect((await upload(t.demo, 'avatar', sized(UPLOAD_LIMIT + 1))).status).toBe(413);
  });
});
