import { describe, expect, it, vi } from 'vitest';
import { installFileBridge } from '../test/bridge';
import {
  ANIMES_FILE,
  PROBE_FILE,
  USERS_FILE,
  getCachedAnime,
  getCachedUser,
  loadCacheFile,
  mergeCachedAnimes,
  mergeCachedUsers,
  probeCacheStore,
  putCachedAnime,
  putCachedUser,
  saveCacheFile,
} from './cache';
import type { Anime, UserInfo } from './types';

const anime = (id: number, version = 'old'): Anime => ({ id, titles: { russian: `Тайтл ${id}` }, version });
const user = (id: string, username: string, version = 'old'): UserInfo => ({ id, username, version });
const json = (value: unknown) => JSON.stringify(value, null, 2);
const quiet = () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  return vi.spyOn(console, 'error').mockImplementation(() => {});
};

describe('saveCacheFile and loadCacheFile', () => {
  it('a saved value is written as 2-space JSON and read back', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { files } = installFileBridge();
    const value = { id: 'u-1', username: 'мио', subscriptions: [{ endDate: '2027-01-01' }] };

    await saveCacheFile('userinfo.json', value);

    expect(files.get('userinfo.json')).toBe(json(value));
    expect(log).toHaveBeenCalledWith('Данные сохранены!');
    await expect(loadCacheFile('userinfo.json')).resolves.toEqual(value);
  });

  it('a failed write is logged and never reaches the caller', async () => {
    const errors = quiet();
    const { bridge } = installFileBridge();
    bridge.invoke.mockRejectedValueOnce('Отказано в доступе');
    await expect(saveCacheFile('a.json', [1])).resolves.toBeUndefined();
    expect(errors).toHaveBeenCalledWith('Ошибка сохранения:', 'Отказано в доступе');
  });

  it.each([
    { name: 'missing', files: {}, logged: 'Файл не найден' },
    { name: 'empty', files: { 'a.json': '' }, logged: expect.any(SyntaxError) },
    { name: 'damaged', files: { 'a.json': '[{"id": 1},' }, logged: expect.any(SyntaxError) },
  ])('a $name file fails with the message "null"', async ({ files, logged }) => {
    const errors = quiet();
    installFileBridge(files);
    await expect(loadCacheFile('a.json')).rejects.toThrow(new Error('null'));
    expect(errors).toHaveBeenCalledWith('Ошибка загрузки:', logged);
  });
});

describe('anime and user lists', () => {
  // Each row: the file before, the update, the ids after and which record
  // of an id survives.
  it.each([
    {
      name: 'merge keeps cached records and puts new ones first',
      file: ANIMES_FILE, before: [anime(2), anime(3)],
      update: () => mergeCachedAnimes([anime(1, 'new'), anime(2, 'new')]),
      after: [anime(1, 'new'), anime(2), anime(3)],
    },
    {
      name: 'put replaces the record and moves it last',
      file: ANIMES_FILE, before: [anime(1), anime(2), anime(3)],
      update: () => putCachedAnime(anime(2, 'new')),
      after: [anime(1), anime(3), anime(2, 'new')],
    },
    {
      name: 'put removes every copy of the id',
      file: ANIMES_FILE, before: [anime(2), anime(1), anime(2)],
      update: () => putCachedAnime(anime(2, 'new')),
      after: [anime(1), anime(2, 'new')],
    },
    {
      name: 'merge into a missing file',
      file: ANIMES_FILE, before: undefined,
      update: () => mergeCachedAnimes([anime(5), anime(4)]),
      after: [anime(5), anime(4)],
    },
    {
      name: 'merge into a damaged file starts over',
      file: ANIMES_FILE, before: '[{"id": 9',
      update: () => mergeCachedAnimes([anime(1)]),
      after: [anime(1)],
    },
    {
      name: 'put into a file that holds no list starts over',
      file: ANIMES_FILE, before: '{"id": 9}',
      update: () => putCachedAnime(anime(1)),
      after: [anime(1)],
    },
    {
      name: 'an id twice in one merge is kept once',
      file: ANIMES_FILE, before: [anime(3)],
      update: () => mergeCachedAnimes([anime(1, 'a'), anime(1, 'b')]),
      after: [anime(1, 'a'), anime(3)],
    },
    {
      name: 'ids are compared without conversion',
      file: ANIMES_FILE, before: [anime(1)],
      update: () => mergeCachedAnimes([{ ...anime(1, 'text id'), id: '1' as never }]),
      after: [{ ...anime(1, 'text id'), id: '1' }, anime(1)],
    },
    {
      name: 'users merge like animes',
      file: USERS_FILE, before: [user('u-2', 'mio'), user('u-3', 'kira')],
      update: () => mergeCachedUsers([user('u-1', 'ann', 'new'), user('u-2', 'mio', 'new')]),
      after: [user('u-1', 'ann', 'new'), user('u-2', 'mio'), user('u-3', 'kira')],
    },
    {
      name: 'users put like animes',
      file: USERS_FILE, before: [user('u-1', 'ann'), user('u-2', 'mio'), user('u-3', 'kira')],
      update: () => putCachedUser(user('u-2', 'mio', 'new')),
      after: [user('u-1', 'ann'), user('u-3', 'kira'), user('u-2', 'mio', 'new')],
    },
  ])('$name', async ({ file, before, update, after }) => {
    quiet();
    const initial = before === undefined ? {} : { [file]: typeof before === 'string' ? before : json(before) };
    const { files } = installFileBridge(initial);
    await update();
    expect(files.get(file)).toBe(json(after));
  });

  it.each([
    { name: 'merge of nothing', update: () => mergeCachedAnimes(undefined) },
    { name: 'merge of null', update: () => mergeCachedUsers(null) },
    { name: 'put of nothing', update: () => putCachedAnime(undefined) },
    { name: 'put of null', update: () => putCachedUser(null) },
  ])('$name touches no file', async ({ update }) => {
    const { bridge } = installFileBridge();
    await update();
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it.each([
    { key: 2, found: anime(2) },
    { key: '2', found: undefined },
    { key: 4, found: undefined },
  ])('getCachedAnime($key)', async ({ key, found }) => {
    installFileBridge({ [ANIMES_FILE]: json([anime(1), anime(2), { ...anime(2), version: 'second' }]) });
    expect(await getCachedAnime(key)).toEqual(found);
  });

  it('getCachedAnime on a damaged file finds nothing', async () => {
    quiet();
    installFileBridge({ [ANIMES_FILE]: 'not json' });
    expect(await getCachedAnime(1)).toBeUndefined();
  });

  const users = [user('kira', 'ann'), user('u-2', 'kira'), user('ann-marie', 'zoe'), user('u-4', 'ann-marie')];
  it.each([
    { name: 'a key with "-" is an id', key: 'u-2', found: users[1] },
    { name: 'a key without "-" is a user name, even when it equals an id', key: 'kira', found: users[1] },
    { name: 'a user name with "-" is looked up as an id', key: 'ann-marie', found: users[2] },
    { name: 'an unknown id', key: 'u-9', found: null },
    { name: 'an unknown name', key: 'nobody', found: null },
    { name: 'no key', key: undefined, found: null },
  ])('getCachedUser: $name', async ({ key, found }) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    installFileBridge({ [USERS_FILE]: json(users) });
    expect(await getCachedUser(key)).toEqual(found);
    expect(log).toHaveBeenCalledWith('users', users.length);
    // No record of anyone reaches the console.
    const logged = JSON.stringify(log.mock.calls);
    for (const u of users) expect(logged).not.toContain(`"${u.username}"`);
  });

  it.each([
    { name: 'missing', files: {} },
    { name: 'damaged', files: { [USERS_FILE]: '{{' } },
  ])('getCachedUser on a $name file gives null', async ({ files }) => {
    quiet();
    installFileBridge(files);
    expect(await getCachedUser('kira')).toBeNull();
  });
});

describe('overlapping updates', () => {
  it('many merges and puts started without awaiting each land in their file', async () => {
    quiet();
    const { files, bridge } = installFileBridge({ [ANIMES_FILE]: json([anime(0)]) });
    // One write fails on the way: it is lost alone and does not stall the queue.
    let animeWrites = 0;
    const original = bridge.invoke.getMockImplementation()!;
    bridge.invoke.mockImplementation(async (name, args) => {
      const target = (args as { filename?: string } | undefined)?.filename;
      if (name === 'write_json' && target === ANIMES_FILE && ++animeWrites === 3) throw 'Диск переполнен';
      return original(name, args);
    });

    const started: Promise<void>[] = [];
    for (let i = 1; i <= 30; i++) {
      started.push(mergeCachedAnimes([anime(i), anime(i + 100)]));
      started.push(mergeCachedUsers([user(`u-${i}`, `user${i}`)]));
      if (i % 10 === 0) started.push(putCachedAnime(anime(0, `put ${i}`)));
    }
    // A read waits for what was started before it.
    expect(await getCachedAnime(0)).toEqual(anime(0, 'put 30'));
    await Promise.all(started);

    const animeIds = (JSON.parse(files.get(ANIMES_FILE)!) as Anime[]).map((a) => a.id).sort((a, b) => a - b);
    const lostWithTheFailedWrite = [3, 103]; // the third write of the file was the merge of 3 and 103
    const expected = [0, ...Array.from({ length: 30 }, (_, k) => [k + 1, k + 101]).flat()]
      .filter((id) => !lostWithTheFailedWrite.includes(id))
      .sort((a, b) => a - b);
    expect(animeIds).toEqual(expected);
    const userIds = (JSON.parse(files.get(USERS_FILE)!) as UserInfo[]).map((u) => u.id);
    expect(new Set(userIds).size).toBe(userIds.length);
    expect(userIds.length).toBe(30);
  });
});

describe('probeCacheStore', () => {
  it('writes the probe record and logs what it reads back', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { files } = installFileBridge();
    await probeCacheStore();
    const probe = JSON.parse(files.get(PROBE_FILE)!);
    expect(Object.keys(probe)).toEqual(['id', 'name']);
    expect(probe.id).toBe(1);
    expect(typeof probe.name).toBe('string');
    expect(log).toHaveBeenCalledWith('Загруженные данные:', probe);
  });
});
