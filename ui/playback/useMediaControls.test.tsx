import { act } from '@testing-library/react';
import Hls from 'hls.js';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { BridgeEvent } from '../core/native';
import type { Anime, Episode } from '../core/types';
import { installBridge } from '../test/bridge';
import { fakePlayer } from '../test/player';
import { renderWithProviders, stateWith } from '../test/render';
import { PlayerPage, defaultPlayerDeps, type PlayerDeps } from './PlayerPage';
import { MEDIA_COMMAND_EVENT, MEDIA_UPDATE, type MediaCommand, type MediaSessionReport } from './mediaControls';

const anime: Anime = { id: 5, titles: { russian: 'Академия звёздных магов' }, poster: 'https://media.example.test/p/5.jpg' };
const episode = (number: number): Episode => ({ ID: 5000 + number, number, anime_id: 5, translations: [{ translation: { title: 'AniDUB' } }] });
const episodes = [episode(1), episode(2)];

const deps: PlayerDeps = {
  ...defaultPlayerDeps,
  loadVideoSources: vi.fn(async () => [{ quality: 720, src: 'https://v/a.m3u8' }]),
  loadEpisodes: vi.fn(async () => episodes),
  post: vi.fn(async () => ({})),
  loadEngine: async () => Hls,
  engineSupported: () => false,
  findSkips: vi.fn(async () => []),
};

let bridge: ReturnType<typeof installBridge>;
let send: (command: MediaCommand) => void;
beforeEach(() => {
  bridge = installBridge();
  const listen = async (event: string, handler: (e: BridgeEvent) => void) => {
    if (event === MEDIA_COMMAND_EVENT) send = (payload) => handler({ event, payload });
    return () => {};
  };
  // The stand-in's listen takes no arguments in its type; the page passes two.
  bridge.listen.mockImplementation(listen as never);
});

const updates = () =>
  bridge.invoke.mock.calls.filter(([name]) => name === MEDIA_UPDATE).map(([, args]) => (args as { session: MediaSessionReport | null }).session);

function open() {
  return renderWithProviders(<PlayerPage deps={deps} />, {
    preloadedState: stateWith({
      userInfo: { id: 'u1', username: 'demo', sub: true },
      currentAnime: anime,
      currentEpisodes: episodes,
      currentEpisode: episodes[0],
      currentTranslation: { title: 'AniDUB' },
    }),
  });
}

describe('the player in the desktop media controls', () => {
  it('is shown while the page is open, follows commands for what it shows, and goes with the page', async () => {
    const { store, container, unmount } = open();
    await act(async () => {});
    const shown = updates().at(-1);
    expect(shown).toMatchObject({ track: '5-1-AniDUB', title: 'Академия звёздных магов', artist: '1 серия (AniDUB)', canGoNext: true });
    const video = container.querySelector('video')!;
    const play = vi.spyOn(video, 'play').mockResolvedValue(undefined);
    const pause = vi.spyOn(video, 'pause').mockImplementation(() => {});

    act(() => send({ action: 'play', track: '5-1-AniDUB' }));
    expect(play).toHaveBeenCalledTimes(1);
    act(() => send({ action: 'pause', track: '5-1-AniDUB' }));
    expect(pause).toHaveBeenCalledTimes(1);
    act(() => send({ action: 'seek', track: '5-1-AniDUB', position: 30.4 }));
    expect(video.currentTime).toBe(30);
    // A command meant for an item no longer shown is dropped.
    act(() => send({ action: 'next', track: '5-0-AniDUB' }));
    expect(store.getState().common.common.currentEpisode?.number).toBe(1);
    act(() => send({ action: 'next', track: '5-1-AniDUB' }));
    expect(store.getState().common.common.currentEpisode?.number).toBe(2);
    await act(async () => {});
    expect(updates().at(-1)).toMatchObject({ track: '5-2-AniDUB', artist: '2 серия (AniDUB)', canGoNext: false });

    unmount();
    await act(async () => {});
    expect(updates().at(-1)).toBeNull();
    // Late: the page is gone, the command does nothing and nothing is shown again.
    const calls = bridge.invoke.mock.calls.length;
    const plays = play.mock.calls.length;
    send({ action: 'play', track: '5-2-AniDUB' });
    video.dispatchEvent(new Event('play'));
    await act(async () => {});
    expect(play).toHaveBeenCalledTimes(plays);
    expect(bridge.invoke.mock.calls.length).toBe(calls);
  });
});

describe('the player in the desktop media controls, with the native engine', () => {
  it('shows what the host plays and sends the panel\'s commands to it', async () => {
    const player = fakePlayer();
    const { unmount } = renderWithProviders(<PlayerPage deps={{ ...deps, player: player.player, playerAvailable: async () => ({ available: true, reason: '', pictureInPicture: false }) }} />, {
      preloadedState: stateWith({
        userInfo: { id: 'u1', username: 'demo', sub: true },
        currentAnime: anime,
        currentEpisodes: episodes,
        currentEpisode: episodes[0],
        currentTranslation: { title: 'AniDUB' },
      }),
    });
    await act(async () => {});
    act(() => {
      player.send({ load: 1, kind: 'duration', duration: 150 });
      player.send({ load: 1, kind: 'playing' });
      player.send({ load: 1, kind: 'paused', paused: false });
      player.send({ load: 1, kind: 'position', position: 20, buffered: 40 });
    });
    expect(updates().at(-1)).toMatchObject({ track: '5-1-AniDUB', status: 'playing', length: 150 });
    act(() => player.send({ load: 1, kind: 'paused', paused: true }));
    expect(updates().at(-1)).toMatchObject({ status: 'paused', position: 20 });

    act(() => send({ action: 'play', track: '5-1-AniDUB' }));
    act(() => send({ action: 'seek', track: '5-1-AniDUB', position: 61.2 }));
    act(() => send({ action: 'pause', track: '5-1-AniDUB' }));
    expect(player.calls.filter(([c]) => c !== 'load' && c !== 'set_volume' && c !== 'set_speed').slice(-3)).toEqual([
      ['play', { load: 1 }],
      ['seek', { load: 1, position: 61 }],
      ['pause', { load: 1 }],
    ]);
    unmount();
    await act(async () => {});
    expect(updates().at(-1)).toBeNull();
  });
});
