// debian/copyright against what the UI bundle holds (packaging/check-copyright.ts):
// the file as it is passes, and the check finds a package left out or one
// named for nothing.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { bundledPackages, compare } from './check-copyright';

const COPYRIGHT = readFileSync(resolve(import.meta.dirname, '../debian/copyright'), 'utf8');
let bundled: Set<string>;

beforeAll(async () => {
  bundled = await bundledPackages();
});

describe('debian/copyright', () => {
  it('names every npm package whose code is in the UI bundle, and no other', () => {
    // Imported by React Redux, and built into hls.js's dist file: the
    // module graph alone does not show the last two.
    for (const pkg of ['react', 'hls.js', '@fontsource/open-sans', 'material-symbols', 'use-sync-external-store', 'eventemitter3', 'url-toolkit'])
      expect(bundled, pkg).toContain(pkg);
    expect(compare(COPYRIGHT, bundled)).toEqual({ missing: [], stale: [] });
  });

  const rows: { name: string; change: (text: string) => string; missing: string[]; stale: string[] }[] = [
    {
      name: 'a package left out',
      change: (t) => t.replace(/Files: node_modules\/eventemitter3\/\*\n[^\n]*\n[^\n]*\n/, ''),
      missing: ['eventemitter3'],
      stale: [],
    },
    {
      name: 'a package left out of a paragraph of several',
      change: (t) => t.replace('\n node_modules/use-sync-external-store/*', ''),
      missing: ['use-sync-external-store'],
      stale: [],
    },
    {
      name: 'a paragraph for a package the bundle does not hold',
      change: (t) => `${t}\nFiles: node_modules/left-pad/*\nCopyright: nobody\nLicense: Expat\n`,
      missing: [],
      stale: ['node_modules/left-pad/*'],
    },
  ];
  for (const row of rows) {
    it(`tells ${row.name}`, () => {
      const changed = row.change(COPYRIGHT);
      expect(changed).not.toBe(COPYRIGHT);
      expect(compare(changed, bundled)).toEqual({ missing: row.missing, stale: row.stale });
    });
  }
});
