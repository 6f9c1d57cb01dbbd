// The self-updater's and the process service's commands, as the host names
// and reads them.
import { createChannel, invoke } from './native';

export interface UpdateMetadata {
  rid: number | null;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export function checkForUpdate(): Promise<UpdateMetadata> {
  return invoke<UpdateMetadata>('plugin:updater|check');
}

export function downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<null> {
  return invoke<null>('plugin:updater|download_and_install', { rid, onEvent: createChannel(onEvent) });
}

// Never resolves: the process starts again and this document goes away.
export function relaunch(): Promise<never> {
  return invoke<never>('plugin:process|restart');
}
