import { describe, expect, it, vi } from 'vitest';
import type { Engine } from './engine';
import { engineLoader } from './engine';

const fakeEngine = class {} as unknown as Engine;

describe('engineLoader', () => {
  it('imports once for any number of players', async () => {
    const importer = vi.fn(async () => ({ default: fakeEngine }));
    const load = engineLoader(importer);
    const all = await Promise.all([load(), load(), load()]);
    expect(await load()).toBe(fakeEngine);
    expect(all).toEqual([fakeEngine, fakeEngine, fakeEngine]);
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it('tries again after a failed import instead of keeping the failure', async () => {
    const importer = vi
      .fn<() => Promise<{ default: Engine }>>()
      .mockRejectedValueOnce(new Error('chunk not found'))
      .mockResolvedValue({ default: fakeEngine });
    const load = engineLoader(importer);
    await expect(load()).rejects.toThrow('chunk not found');
    expect(await load()).toBe(fakeEngine);
    expect(importer).toHaveBeenCalledTimes(2);
  });
});
