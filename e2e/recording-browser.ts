// A home whose default browser is a script that records each address it is
// given, so tests see what the app opened outside itself.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// It imports nothing of the harness, so tests that wrap the binary can load it first.
export function homeWithRecordingBrowser(home: string) {
  const log = join(home, 'opened.txt');
  const script = join(home, 'record-url');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(home, 'data', 'applications'), { recursive: true });
  writeFileSync(
    join(home, 'data', 'applications', 'velmora-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n',
  );
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=velmora-test-browser.desktop\n' +
      'x-scheme-handler/https=velmora-test-browser.desktop\nx-scheme-handler/mailto=velmora-test-browser.desktop\n',
  );
  return {
    home,
    configHome: join(home, 'config'),
    // Whole lines only: the shell creates the file a moment before the
    // script writes its line.
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').slice(0, -1) : []),
  };
}
