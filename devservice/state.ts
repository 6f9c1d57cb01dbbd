// The demo service's users' state on disk, so that closing `make run` and
// starting it again finds the saved places, the watched list and the
// friends as they were. Only what users made is kept: saves (which the
// watched list is drawn from), friendships and friend requests.
import { closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, statSync, writeSync } from 'node:fs';
import { dirname } from 'node:path';
import type { ReceivedSave } from './routes/playback';
import type { SocialSnapshot } from './social';

export interface DemoState {
  version: 1;
  saves: ReceivedSave[];
  social: SocialSnapshot;
}

// Far beyond what a demo gathers (a thousand saves are about 150 KB); a
// bigger file is not one this service wrote.
export const MAX_STATE_BYTES = 4 * 1024 * 1024;

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

// The state a file holds, or the reason it holds none.
export function parseState(text: string): DemoState | string {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return `not JSON: ${(error as Error).message}`;
  }
  if (!isObject(value) || value.version !== 1) return 'not a state of this version';
  const social = value.social;
  if (!Array.isArray(value.saves) || !isObject(social) || !Array.isArray(social.friends) || !Array.isArray(social.requests))
    return 'not a state of this version';
  const saves = value.saves.filter(
    (s): s is ReceivedSave => isObject(s) && typeof s.user === 'string' && isObject(s.body),
  );
  return { version: 1, saves, social: { friends: social.friends, requests: social.requests } as SocialSnapshot };
}

export class StateFile {
  constructor(
    readonly path: string,
    private readonly log: (line: string) => void = () => {},
  ) {}

  // Nothing when there is no file. A file that cannot be read as a state is
  // set aside (path + ".broken") rather than written over, and the service
  // starts clean.
  load(): DemoState | undefined {
    let size: number;
    try {
      size = statSync(this.path).size;
    } catch {
      return undefined;
    }
    const problem = (reason: string) => {
      this.log(`the kept state in ${this.path} is ${reason}; set aside as ${this.path}.broken, starting clean`);
      try {
        renameSync(this.path, `${this.path}.broken`);
      } catch (error) {
        this.log(`could not set it aside: ${(error as Error).message}`);
      }
      return undefined;
    };
    if (size > MAX_STATE_BYTES) return problem(`larger than ${MAX_STATE_BYTES} bytes`);
    const state = parseState(readFileSync(this.path, 'utf8'));
    return typeof state === 'string' ? problem(state) : state;
  }

  // Whole or not at all: a temporary file beside it, flushed, then renamed
  // over the old one. A failure leaves the old file and is thrown.
  save(state: DemoState): void {
    mkdirSync(dirname(this.path), { recursive: true, mode: 0o700 });
    const temporary = `${this.path}.${process.pid}.tmp`;
    const fd = openSync(temporary, 'w', 0o600);
    try {
      writeSync(fd, JSON.stringify(state));
      fsyncSync(fd);
    } catch (error) {
      closeSync(fd);
      rmSync(temporary, { force: true });
      throw error;
    }
    closeSync(fd);
    renameSync(temporary, this.path);
  }

  // `--fresh`: the next start begins with the demo's own state.
  remove(): void {
    rmSync(this.path, { force: true });
    rmSync(`${this.path}.broken`, { force: true });
  }
}
