// Whether debian/copyright names every npm package whose code or files are
// in the UI bundle, and no package that is not. The bundle is built here by
// Vite (into memory); its module graph, the source maps of prebuilt files in
// it (hls.js's dist file carries the code of the packages it was built from)
// and the assets it emits say which packages it holds.
//   npx tsx packaging/check-copyright.ts [COPYRIGHT_FILE]
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build, type Plugin } from 'vite';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// Assets made from a package by the build's own scripts, not read from
// node_modules: scripts/icon_font.py subsets the Material Symbols font.
const GENERATED: Record<string, string> = { '.generated/material-symbols-rounded.woff2': 'material-symbols' };

// "…/node_modules/@scope/name/…" -> "@scope/name"; the innermost package.
export function packageOf(path: string): string | undefined {
  const at = path.lastIndexOf('node_modules/');
  if (at < 0) return undefined;
  const parts = path.slice(at + 'node_modules/'.length).split('/');
  if (!parts[0]) return undefined;
  return parts[0].startsWith('@') ? (parts[1] ? `${parts[0]}/${parts[1]}` : undefined) : parts[0];
}

// The packages a prebuilt file was made from, by the source map beside it.
function packagesInMap(file: string): string[] {
  const map = `${file}.map`;
  if (!existsSync(map)) return [];
  try {
    const { sources } = JSON.parse(readFileSync(map, 'utf8')) as { sources?: unknown };
    if (!Array.isArray(sources)) return [];
    return sources.flatMap((s) => (typeof s === 'string' ? [packageOf(s)].filter((p): p is string => !!p) : []));
  } catch {
    return [];
  }
}

export async function bundledPackages(): Promise<Set<string>> {
  const found = new Set<string>();
  const list: Plugin = {
    name: 'list-bundled-packages',
    generateBundle(_options, bundle) {
      const files = new Set<string>();
      for (const id of this.getModuleIds()) files.add(id.replace(/^\0/, '').replace(/\?.*$/, ''));
      for (const out of Object.values(bundle)) {
        if (out.type === 'chunk') for (const id of Object.keys(out.modules)) files.add(id.replace(/^\0/, '').replace(/\?.*$/, ''));
        else
          for (const name of out.originalFileNames ?? []) {
            if (GENERATED[name]) found.add(GENERATED[name]);
            files.add(name);
          }
      }
      for (const file of files) {
        const pkg = packageOf(file);
        if (!pkg) continue;
        found.add(pkg);
        for (const inner of packagesInMap(resolve(ROOT, 'ui', file))) found.add(inner);
      }
    },
  };
  await build({
    configFile: join(ROOT, 'ui/vite.config.ts'),
    logLevel: 'silent',
    build: { write: false, outDir: join(ROOT, 'build', 'ui-copyright-check'), emptyOutDir: false },
    plugins: [list],
  });
  return found;
}

// The `Files:` patterns of each paragraph (the field may go on over lines
// that start with a space).
export function filesPatterns(copyright: string): string[] {
  const patterns: string[] = [];
  let inFiles = false;
  for (const line of copyright.split('\n')) {
    if (/^Files:/.test(line)) {
      inFiles = true;
      patterns.push(...line.slice('Files:'.length).trim().split(/\s+/).filter(Boolean));
    } else if (inFiles && /^[ \t]/.test(line) && line.trim() !== '.') {
      patterns.push(...line.trim().split(/\s+/));
    } else {
      inFiles = false;
    }
  }
  return patterns;
}

// The machine-readable format's globs: "*" any text, "/" included; "?" one character.
function globMatches(pattern: string, path: string): boolean {
  const re = pattern.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp(`^${re}$`).test(path);
}

export function compare(copyright: string, bundled: Set<string>): { missing: string[]; stale: string[] } {
  const npm = filesPatterns(copyright).filter((p) => p.startsWith('node_modules/'));
  const file = (pkg: string) => `node_modules/${pkg}/package.json`;
  const missing = [...bundled].filter((pkg) => !npm.some((p) => globMatches(p, file(pkg)))).sort();
  const stale = npm.filter((p) => ![...bundled].some((pkg) => globMatches(p, file(pkg)))).sort();
  return { missing, stale };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const path = process.argv[2] ?? join(ROOT, 'debian/copyright');
  const { missing, stale } = compare(readFileSync(path, 'utf8'), await bundledPackages());
  for (const pkg of missing) console.error(`check-copyright: ${path} does not name ${pkg}, whose code is in the UI bundle`);
  for (const p of stale) console.error(`check-copyright: ${path} names ${p}, which nothing in the UI bundle comes from`);
  if (missing.length || stale.length) process.exit(1);
  console.log(`check-copyright: ${path} names every npm package in the UI bundle`);
}
