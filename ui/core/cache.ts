// The UI's cache files: JSON documents in the host's cache folder, read and
// written only through the read_json / write_json commands.
import { invoke } from './native';
import type { Anime, UserInfo } from './types';

export const USER_INFO_FILE = 'userinfo.json';
export const ANIMES_FILE = 'animes.json';
export const USERS_FILE = 'users.json';
export const PROBE_FILE = 'test.json';
export const PROBE_RECORD = Object.freeze({ id: 1, name: 'test' });

// Never fails: a cache that cannot be written only costs a later redraw.
export async function saveCacheFile(name: string, value: unknown): Promise<void> {
  try {
    await invoke('write_json', { filename: name, data: JSON.stringify(value, null, 2) });
    console.log('Данные сохранены!');
  } catch (error) {
    console.error('Ошибка сохранения:', error);
  }
}

// A missing file and a damaged one look the same to callers: an error whose
// message is "null", which each caller replaces with its own default.
export async function loadCacheFile<T = unknown>(name: string): Promise<T> {
  try {
    return JSON.parse(await invoke('read_json', { filename: name })) as T;
  } catch (error) {
    console.error('Ошибка загрузки:', error);
    throw new Error('null');
  }
}

// Pages start list updates without awaiting them, and each is a whole-file
// read-modify-write, so two overlapping updates of one file would each save
// a list without the other's addition. Updates of a file therefore run one
// after another, each reading what the previous one saved.
const fileQueues = new Map<string, Promise<unknown>>();

function queued<T>(name: string, step: () => Promise<T>): Promise<T> {
  const previous = fileQueues.get(name) ?? Promise.resolve();
  const next = previous.then(step, step);
  const tail = next.catch(() => {});
  fileQueues.set(name, tail);
  // Forget an idle file, so the map does not grow with every name ever used.
  void tail.then(() => {
    if (fileQueues.get(name) === tail) fileQueues.delete(name);
  });
  return next;
}

async function loadList<T>(name: string): Promise<T[]> {
  try {
    const value = await loadCacheFile<unknown>(name);
    // Anything but a list is a damaged file: start over rather than throw on it.
    return Array.isArray(value) ? (value as T[]) : [];
  } catch {
    return [];
  }
}

interface Keyed {
  id: unknown;
}

// Replaces the record of the same id and moves it to the end.
function putRecord<T extends Keyed>(name: string, record: T | null | undefined): Promise<void> {
  if (record == null) return Promise.resolve();
  return queued(name, async () => {
    const list = (await loadList<T>(name)).filter((r) => r?.id !== record.id);
    list.push(record);
    await saveCacheFile(name, list);
  });
}

// New ids first, in the given order; records already cached stay as they are.
function mergeRecords<T extends Keyed>(name: string, records: T[] | null | undefined): Promise<void> {
  if (records == null) return Promise.resolve();
  return queued(name, async () => {
    const cached = await loadList<T>(name);
    const known = new Set(cached.map((r) => r?.id));
    // An id twice in the argument is kept once, so the file holds one record per id.
    const fresh = records.filter((r) => !known.has(r?.id) && (known.add(r?.id), true));
    await saveCacheFile(name, [...fresh, ...cached]);
  });
}

// Reads wait for the updates already started on the file, so a page reads
// what it has just put.
function readList<T>(name: string): Promise<T[]> {
  return queued(name, () => loadList<T>(name));
}

export async function getCachedAnime(id: unknown): Promise<Anime | undefined> {
  return (await readList<Anime>(ANIMES_FILE)).find((a) => a?.id === id);
}

export function putCachedAnime(anime: Anime | null | undefined): Promise<void> {
  return putRecord(ANIMES_FILE, anime);
}

export function mergeCachedAnimes(animes: Anime[] | null | undefined): Promise<void> {
  return mergeRecords(ANIMES_FILE, animes);
}

// A key with "-" is an id (ids are UUID texts); anything else is a user name.
export async function getCachedUser(key: string | undefined): Promise<UserInfo | null> {
  const users = await readList<UserInfo>(USERS_FILE);
  // Only how many: the records are other people's.
  console.log('users', users.length);
  if (!key) return null;
  const member = key?.includes('-') ? 'id' : 'username';
  return users.find((u) => u?.[member] === key) ?? null;
}

export function putCachedUser(user: UserInfo | null | undefined): Promise<void> {
  return putRecord(USERS_FILE, user);
}

export function mergeCachedUsers(users: UserInfo[] | null | undefined): Promise<void> {
  return mergeRecords(USERS_FILE, users);
}

export async function probeCacheStore(): Promise<void> {
  await saveCacheFile(PROBE_FILE, PROBE_RECORD);
  try {
    console.log('Загруженные данные:', await loadCacheFile(PROBE_FILE));
  } catch {
    // Already logged by loadCacheFile.
  }
}
