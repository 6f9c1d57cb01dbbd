import { act, render, screen, waitFor } from '@testing-library/react';
import { LiveRegion } from './a11y';
import { LOGO_ALT } from './LoginScreen';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/bridge';
import { STEP_DOWNLOADED, STEP_DOWNLOADING, STEP_FOUND, STEP_INSTALLING, UpdateGate } from './UpdateGate';
import type { DownloadEvent, UpdateMetadata } from './updater';

const update: UpdateMetadata = {
  rid: 7,
  available: true,
  currentVersion: '0.4.5',
  version: '0.5.0',
  date: '2026-12-01T10:00:00Z',
  body: 'faster player',
  rawJson: {},
};
const noUpdate: UpdateMetadata = { rid: null, available: false, currentVersion: '', version: '', date: null, body: null, rawJson: null };

// A host whose check answers `check`, and whose download waits for the test
// to send events and settle it.
function fakeUpdater(check: () => Promise<UpdateMetadata>) {
  const bridge = installBridge();
  let send: (e: DownloadEvent) => void = () => {};
  let settle: { resolve: (v: null) => void; reject: (e: string) => void } | undefined;
  bridge.invoke.mockImplementation(async (name: string, args?: object) => {
    if (name === 'plugin:updater|check') return check();
    if (name === 'plugin:updater|download_and_install') {
      const { onEvent } = args as { onEvent: { onmessage: (e: DownloadEvent) => void } };
      send = (e) => onEvent.onmessage(e);
      return new Promise((resolve, reject) => (settle = { resolve, reject }));
    }
    if (name === 'plugin:process|restart') return new Promise(() => {});
    throw `unexpected ${name}`;
  });
  return {
    bridge,
    send: (e: DownloadEvent) => act(() => send(e)),
    settle: () => settle!,
    calls: () => bridge.invoke.mock.calls.map((c) => c[0]),
  };
}

function renderGate() {
  return render(
    <UpdateGate>
      <p>app content</p>
    </UpdateGate>,
  );
}

// The screen as a person reads it: the current step first, then done steps.
function steps(container: HTMLElement) {
  return [...container.querySelectorAll('.update_container_3')].map((row) => ({
    text: row.textContent?.replace('check', '').trim(),
    spinner: row.querySelector('.loader') !== null,
    check: row.querySelector('.material-symbols-rounded')?.textContent === 'check',
  }));
}

const flush = () => act(async () => {});

describe('UpdateGate', () => {
  let log: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    log = vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    log.mockRestore();
  });

  it.each([
    { name: 'no update', check: () => Promise.resolve(noUpdate), line: undefined },
    { name: 'failed check', check: () => Promise.reject('Could not fetch a valid release JSON from the remote'), line: ['ch', 'Could not fetch a valid release JSON from the remote'] },
  ])('keeps the application on $name', async ({ check, line }) => {
    const host = fakeUpdater(check);
    const { container } = renderGate();
    await flush();
    expect(screen.getByText('app content')).toBeTruthy();
    expect(container.querySelector('.update_container_2')).toBeNull();
    expect(host.calls()).toEqual(['plugin:updater|check']);
    if (line) expect(log).toHaveBeenCalledWith(...line);
  });

  it('walks the steps of a normal update and relaunches', async () => {
    const host = fakeUpdater(() => Promise.resolve(update));
    const { container } = renderGate();
    await flush();
    expect(screen.queryByText('app content')).toBeNull();
    expect(container.querySelector('img.logo')?.getAttribute('alt')).toBe(LOGO_ALT);
    expect(steps(container)).toEqual([{ text: `${STEP_FOUND}...`, spinner: true, check: false }]);
    expect(log).toHaveBeenCalledWith('found update 0.5.0 from 2026-12-01T10:00:00Z with notes faster player');
    expect(host.bridge.invoke).toHaveBeenCalledWith('plugin:updater|download_and_install', expect.objectContaining({ rid: 7 }));

    render(<LiveRegion />);
    await host.send({ event: 'Started', data: { contentLength: 300 } });
    expect(log).toHaveBeenCalledWith('started downloading 300 bytes');
    // Each new step is read out by screen readers.
    await waitFor(() => expect(document.querySelector('[data-live="polite"]')?.textContent).toBe(`${STEP_DOWNLOADING}...`));
    expect(steps(container).map((s) => s.text)).toEqual([`${STEP_DOWNLOADING}...`, STEP_FOUND]);

    await host.send({ event: 'Progress', data: { chunkLength: 100 } });
    await host.send({ event: 'Progress', data: { chunkLength: 200 } });
    expect(steps(container)).toEqual([
      { text: `${STEP_DOWNLOADED}...`, spinner: true, check: false },
      { text: STEP_FOUND, spinner: false, check: true },
      { text: STEP_DOWNLOADING, spinner: false, check: true },
    ]);

    await host.send({ event: 'Finished' });
    expect(steps(container).map((s) => s.text)).toEqual([`${STEP_INSTALLING}...`, STEP_FOUND, STEP_DOWNLOADING, STEP_DOWNLOADED]);
    expect(host.calls()).not.toContain('plugin:process|restart');

    await act(async () => host.settle().resolve(null));
    expect(host.calls().at(-1)).toBe('plugin:process|restart');
  });

  it('goes from found straight to installing for an empty archive', async () => {
    const host = fakeUpdater(() => Promise.resolve(update));
    const { container } = renderGate();
    await flush();
    await host.send({ event: 'Finished' });
    expect(steps(container).map((s) => s.text)).toEqual([`${STEP_INSTALLING}...`, STEP_DOWNLOADED]);
  });

  it('stays on its last step when the install fails, and never shows the application again', async () => {
    const host = fakeUpdater(() => Promise.resolve(update));
    const { container } = renderGate();
    await flush();
    await host.send({ event: 'Started', data: { contentLength: null } });
    await host.send({ event: 'Progress', data: { chunkLength: 5 } });
    await host.send({ event: 'Finished' });
    await act(async () => host.settle().reject('InvalidSignature'));
    expect(log).toHaveBeenCalledWith('InvalidSignature');
    expect(steps(container)[0]).toEqual({ text: `${STEP_INSTALLING}...`, spinner: true, check: false });
    expect(screen.queryByText('app content')).toBeNull();
    expect(host.calls()).not.toContain('plugin:process|restart');
  });

  it('checks once, even when rendered again', async () => {
    const host = fakeUpdater(() => Promise.resolve(noUpdate));
    const { rerender } = renderGate();
    await flush();
    rerender(
      <UpdateGate>
        <p>app content</p>
      </UpdateGate>,
    );
    await flush();
    expect(host.calls()).toEqual(['plugin:updater|check']);
  });
});
