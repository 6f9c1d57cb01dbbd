import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ACCOUNTS } from './accounts';
import { startDevService, type DevService, type DevServiceOptions } from './service';
import { SocialState } from './social';
import { MAX_STATE_BYTES, parseState } from './state';

const [demo, kira] = ACCOUNTS;
let dir: string;
let service: DevService | undefined;
let lines: string[];

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'devservice-state-'));
  lines = [];
});
afterEach(async () => {
  await service?.close();
  service = undefined;
  rmSync(dir, { recursive: true, force: true });
});

// One key for every start, so a token outlives the service as the client's does.
async function start(options: DevServiceOptions = {}) {
  await service?.close();
  service = await startDevService({ keyFile: join(dir, 'key'), stateFile: join(dir, 'users.json'), log: (l) => lines.push(l), ...options });
  return service;
}

async function call(path: string, who: (typeof ACCOUNTS)[number], method = 'GET', body?: unknown) {
  const token = service!.tokens.issue('access', who.id);
  const res = await fetch(service!.url + path, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  expect(res.status).toBeLessThan(300);
  return res.json() as Promise<unknown>;
}

const save = { anime_id: 5, number: 2, translation: 'AniDUB', time: 131, duration: 150 };
const latestSave = async () => ((await call('episodes/saves/anime/5?size=1', demo)) as Array<{ time: number }>)[0]?.time;
const friendStatus = () => call('users/friends/status/kira', demo);

describe('the users’ state across restarts', () => {
  it('keeps saves, the watched list and friends; a fresh start forgets them', async () => {
    await start();
    const recentBefore = (await call('episodes/saves/recently', demo)) as number[];
    await call('episodes/saves/save', demo, 'POST', save);
    await call('users/friends/requests/kira', demo, 'PUT');
    await call('users/friends/requests/demo', kira, 'PUT');
    await call('users/friends/requests/hana', demo, 'PUT');
    expect(await friendStatus()).toBe('friend');

    await start();
    expect(lines.some((l) => l.includes("users' saves and friends taken from"))).toBe(true);
    expect(await latestSave()).toBe(131);
    expect(((await call('episodes/saves/recently', demo)) as number[])[0]).toBe(5);
    expect(await friendStatus()).toBe('friend');
    expect(await call('users/friends/status/hana', demo)).toBe('sended');
    // kira's starting friends stay, in their order, with demo after them.
    const friends = (await call('users/friends/my?size=20&page=0', kira)) as { content: Array<{ target: { username: string } }> };
    expect(friends.content.map((f) => f.target.username).slice(-2)).toEqual(['emi', 'demo']);

    await start({ fresh: true });
    expect(await latestSave()).not.toBe(131);
    expect(await call('episodes/saves/recently', demo)).toEqual(recentBefore);
    expect(await friendStatus()).toBe('none');
  });

  it('writes the file whole, for its owner only, and nothing without a state file', async () => {
    await start();
    await call('episodes/saves/save', demo, 'POST', save);
    const file = join(dir, 'users.json');
    expect(statSync(file).mode & 0o777).toBe(0o600);
    expect(readdirSync(dir).filter((f) => f.endsWith('.tmp'))).toEqual([]);
    expect(parseState(readFileSync(file, 'utf8'))).toMatchObject({ version: 1, saves: [{ user: demo.id, body: save }] });

    await service!.close();
    service = await startDevService();
    await call('episodes/saves/save', demo, 'POST', { ...save, time: 7 });
    expect((parseState(readFileSync(file, 'utf8')) as { saves: unknown[] }).saves).toHaveLength(1);
  });

  it.each([
    { name: 'text that is not JSON', text: '{"version": 1, "saves": [' },
    { name: 'another version', text: JSON.stringify({ version: 2, saves: [], social: { friends: [], requests: [] } }) },
    { name: 'a file past the bound', text: ' '.repeat(MAX_STATE_BYTES + 1) },
  ])('a kept file holding $name is set aside, and the service starts clean', async ({ text }) => {
    writeFileSync(join(dir, 'users.json'), text);
    await start();
    expect(await friendStatus()).toBe('none');
    expect(readFileSync(join(dir, 'users.json.broken'), 'utf8')).toBe(text);
    expect(lines.some((l) => l.includes('set aside'))).toBe(true);
    // The next change writes a good file again.
    await call('episodes/saves/save', demo, 'POST', save);
    expect(parseState(readFileSync(join(dir, 'users.json'), 'utf8'))).toMatchObject({ version: 1 });
  });

  it('a write that fails is said, and the service answers on', async () => {
    // The state file's folder is a file: nothing can be written under it.
    writeFileSync(join(dir, 'blocked'), '');
    await start({ stateFile: join(dir, 'blocked', 'users.json') });
    await call('episodes/saves/save', demo, 'POST', save);
    expect(lines.some((l) => l.startsWith("could not keep the users' state"))).toBe(true);
    expect(await latestSave()).toBe(131);
    expect(existsSync(join(dir, 'blocked', 'users.json'))).toBe(false);
  });
});

describe('parseState', () => {
  it.each([
    { name: 'no object', text: '[]', result: 'not a state of this version' },
    { name: 'no saves', text: '{"version":1,"social":{"friends":[],"requests":[]}}', result: 'not a state of this version' },
    { name: 'no social', text: '{"version":1,"saves":[]}', result: 'not a state of this version' },
    {
      name: 'bad saves dropped',
      text: JSON.stringify({ version: 1, saves: [null, { user: 5, body: {} }, { user: 'u', body: [] }, { user: 'u', body: { time: 1 } }], social: { friends: [], requests: [] } }),
      result: { version: 1, saves: [{ user: 'u', body: { time: 1 } }], social: { friends: [], requests: [] } },
    },
  ])('$name', ({ text, result }) => {
    expect(parseState(text)).toEqual(result);
  });
});

describe('SocialState.restore', () => {
  it('takes known pairs once and leaves out unknown people, self-pairs and requests between friends', () => {
    const social = new SocialState();
    social.restore({
      friends: [['demo', 'kira'], ['kira', 'demo'], ['demo', 'nobody'], ['demo', 'demo'], 'x' as unknown as [string, string]],
      requests: [
        { sender: 'mei', receiver: 'demo' },
        { sender: 'mei', receiver: 'demo' },
        { sender: 'kira', receiver: 'demo' },
        { sender: 'ghost', receiver: 'demo' },
      ],
    });
    expect(social.friendsOf('demo')).toEqual(['kira']);
    expect(social.friendsOf('kira')).toEqual(['demo']);
    expect(social.received('demo').map((r) => r.sender)).toEqual(['mei']);
    expect(social.snapshot()).toEqual({ friends: [['demo', 'kira']], requests: [{ sender: 'mei', receiver: 'demo' }] });
  });
});
