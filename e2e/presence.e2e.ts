import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeDiscord } from './fake-discord';
import { eventually, launch, makeHome, type App } from './harness';

let app: App | undefined;
let discord: FakeDiscord | undefined;
afterEach(async () => {
  await app?.quit();
  await discord?.stop();
  app = discord = undefined;
});

const callPresence = (a: App, details: string, state: string) =>
  a.driver.executeAsyncScript(
    'window.__velmoraCalls.updatePresence(arguments[0], arguments[1]).then(() => arguments[2]())',
    details,
    state,
  );

describe('Discord presence', () => {
  it('sends what the UI asks for, unless switched off, with the exact bytes', async () => {
    const home = makeHome();
    const runtime = join(home, 'run');
    discord = await FakeDiscord.start(runtime);
    app = await launch({ home, env: { XDG_RUNTIME_DIR: runtime } });
    // The handshake is written during the start; the fake reads it in this process's own time.
    await eventually(() => discord!.frames.length > 0, 30_000);
    expect(discord.frames[0]).toEqual({
      opcode: 0,
      length: 41,
      payload: `{"client_id":"${'1317456829043417130'}","v":1}`,
    });

    await callPresence(app, 'Смотрит аниме в 4К', 'на velmora.net');
    await app.driver.executeScript("localStorage.setItem('discord_rich_presence_disabled', 'true')");
    await callPresence(app, 'switched off', 'nothing');
    await app.driver.executeScript("localStorage.setItem('discord_rich_presence_disabled', '')");
    await callPresence(app, 'Смотрит Атака титанов', '7 серия (AniDUB)');
    // Frames arrive in order: once the last is here, a frame of the switched-off call would be too.
    await eventually(() => discord!.activities().some((p) => p.args.activity.details === 'Смотрит Атака титанов'), 30_000);

    const sent = discord.activities();
    expect(sent.map((p) => [p.args.activity.details, p.args.activity.state])).toEqual([
      ['Смотрит аниме в 4К', 'на velmora.net'],
      ['Смотрит Атака титанов', '7 серия (AniDUB)'],
    ]);
    expect(sent[0].args.activity.assets).toEqual({ large_image: 'eeiw_dgmjo_lvw', large_text: 'Velmora' });
    expect(sent[0].cmd).toBe('SET_ACTIVITY');
    expect(sent[0].nonce).not.toBe(sent[1].nonce);
    const frame = discord.frames.find((f) => f.opcode === 1)!;
    expect(frame.length).toBe(Buffer.byteLength(frame.payload));
    expect(frame.payload.startsWith('{"args":{"activity":{"assets":{"large_image":"eeiw_dgmjo_lvw"')).toBe(true);
  });

  it('without Discord the window starts and every update reports it', async () => {
    const home = makeHome();
    app = await launch({ home, env: { XDG_RUNTIME_DIR: join(home, 'nothing-here') } });
    const result = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      window.__VELMORA__.invoke('update_rich_presence', { details: 'a', stateText: 'b', largeImage: 'c' })
        .then(() => done('sent'), (e) => done(e));`);
    expect(result).toBe('Discord RPC client is not initialized');
  });
});
