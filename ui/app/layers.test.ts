import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const uiDir = join(__dirname, '..');
const areas = readdirSync(uiDir, { withFileTypes: true })
  .filter((e) => e.isDirectory() && !['core', 'test', 'public', 'node_modules'].includes(e.name))
  .map((e) => e.name);

function importsOf(file: string): string[] {
  const text = readFileSync(file, 'utf8');
  return [...text.matchAll(/(?:from|import)\s*\(?\s*'([^']+)'/g)].map((m) => m[1]);
}

describe('layers', () => {
  it('the code of core imports no area, only core itself and packages', () => {
    const coreDir = join(uiDir, 'core');
    const sources = readdirSync(coreDir).filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f));
    expect(sources.length).toBeGreaterThan(10);
    expect(areas).toEqual(expect.arrayContaining(['app', 'catalogue', 'playback', 'settings', 'social']));
    const offending = sources.flatMap((f) =>
      importsOf(join(coreDir, f))
        .filter((spec) => spec.startsWith('..'))
        .map((spec) => `${f}: ${spec}`),
    );
    expect(offending).toEqual([]);
  });
});
