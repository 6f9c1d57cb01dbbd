import { AxiosError, AxiosHeaders } from 'axios';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SaveBody } from './playerLogic';
import { SAVE_PATH, SAVE_RETRY_MS, SaveOutbox, unreachable } from './saveOutbox';

const refused = () => new AxiosError('connect ECONNREFUSED', 'ERR_NETWORK');
const answered = (status: number) =>
  new AxiosError('answer', 'ERR_BAD_RESPONSE', undefined, undefined, { status, statusText: '', headers: {}, config: { headers: new AxiosHeaders() }, data: null });
const body = (number: number, time: number): SaveBody => ({ anime_id: 14, number, translation: 'AniDUB', time, duration: 150 });

// A service that is away until `back()`, and the sessions as the cookies would say.
function setup() {
  let up = false;
  const session = { value: 1 as number | undefined };
  const post = vi.fn(async (_path: string, _body: unknown) => {
    if (!up) throw refused();
    return {};
  });
  const outbox = new SaveOutbox({ current: () => session.value });
  const sent = () => post.mock.calls.filter((_c, i) => post.mock.settledResults[i]?.type === 'fulfilled').map(([, b]) => b);
  return { outbox, post, session, back: () => (up = true), sent };
}

describe('unreachable', () => {
  it.each<[string, unknown, boolean]>([
    ['no answer', refused(), true],
    ['the service failing', answered(502), true],
    ['the service refusing the save', answered(400), false],
    ['not allowed', answered(403), false],
    ['not a request failure', new Error('x'), false],
  ])('%s: %s', (_name, error, expected) => expect(unreachable(error)).toBe(expected));
});

describe('SaveOutbox', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends only the newest save per episode once the service answers again, one retry per period', async () => {
    const { outbox, post, back, sent } = setup();
    await outbox.save(body(1, 30), post);
    await outbox.save(body(1, 44), post);
    await outbox.save(body(2, 5), post);
    expect(outbox.waiting).toEqual([body(1, 44), body(2, 5)]);
    // Still away: one try per waiting save each period, nothing piles up.
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(post).toHaveBeenCalledTimes(5);
    expect(outbox.waiting).toEqual([body(1, 44), body(2, 5)]);
    back();
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(sent()).toEqual([body(1, 44), body(2, 5)]);
    expect(outbox.waiting).toEqual([]);
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS * 3);
    expect(post).toHaveBeenCalledTimes(7);
  });

  it('sends what waits as soon as a later save gets through, and never the older save of the same episode', async () => {
    const { outbox, post, back, sent } = setup();
    await outbox.save(body(1, 30), post);
    await outbox.save(body(2, 7), post);
    back();
    await outbox.save(body(2, 21), post);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()).toEqual([body(2, 21), body(1, 30)]);
    expect(outbox.waiting).toEqual([]);
  });

  it('keeps a save that failed after a newer one of its episode went through out of the way', async () => {
    const { outbox, session } = setup();
    let failFirst!: (e: unknown) => void;
    const post = vi
      .fn<(path: string, b: unknown) => Promise<unknown>>()
      .mockImplementationOnce(() => new Promise((_ok, fail) => (failFirst = fail)))
      .mockResolvedValue({});
    const older = outbox.save(body(1, 30), post);
    await outbox.save(body(1, 44), post);
    failFirst(refused());
    await older;
    expect(outbox.waiting).toEqual([]);
    expect(session.value).toBe(1);
  });

  it.each<[string, (s: { value: number | undefined }) => void]>([
    ['a sign-out', (s) => (s.value = undefined)],
    ['another sign-in', (s) => (s.value = 2)],
  ])('drops what waits after %s', async (_name, change) => {
    const { outbox, post, session, back } = setup();
    await outbox.save(body(1, 30), post);
    change(session);
    back();
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(post).toHaveBeenCalledTimes(1);
    expect(outbox.waiting).toEqual([]);
  });

  it('keeps nothing the service answered, and nothing without a session', async () => {
    const { outbox, session } = setup();
    const refusing = vi.fn(async () => Promise.reject(answered(400)));
    await outbox.save(body(1, 30), refusing);
    session.value = undefined;
    await outbox.save(body(2, 30), vi.fn(async () => Promise.reject(refused())));
    expect(outbox.waiting).toEqual([]);
    expect(refusing).toHaveBeenCalledWith(SAVE_PATH, body(1, 30));
  });
});
