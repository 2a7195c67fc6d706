// Paths the browser tests need. CTest passes them in the environment (see
// tests/web/CMakeLists.txt); running a file by hand needs the same variables.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function required(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set; run the browser tests through ctest (see README)`);
  }
  return value;
}

export const sourceDir = process.env.QUORREL_SOURCE_DIR || path.resolve(here, '../../..');
export const chromiumPath = () => required('QUORREL_CHROMIUM');
export const agentPath = () => required('QUORREL_AGENT');
export const artifactDir = () => required('QUORREL_WEB_ARTIFACTS');

const pageCache = new Map();

// The bytes of a page under test. The main page is what scripts/build-page
// writes from its parts, so a page change is tested without a full build;
// the end-to-end tests check that the agent serves those very bytes. The old
// page comes as compiled into the agent, from the print_page program.
export function pageBytes(which = 'main') {
  if (!pageCache.has(which)) {
    let bytes;
    if (which === 'main') {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrel-page-'));
      try {
        const out = path.join(dir, 'main.html');
        execFileSync(path.join(sourceDir, 'scripts', 'build-page'), [out], { stdio: ['ignore', 'inherit', 'inherit'] });
        bytes = fs.readFileSync(out);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    } else {
      bytes = execFileSync(required('QUORREL_PRINT_PAGE'), [which], { maxBuffer: 16 << 20 });
    }
    if (bytes.length === 0) throw new Error(`the ${which} page is empty`);
    pageCache.set(which, bytes);
  }
  return pageCache.get(which);
}

// The sanitizer settings of a sanitized build, for an agent started with an
// environment of its own: its reports must land where the run looks for them.
export function sanitizerSettings() {
  const settings = {};
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name] !== undefined) settings[name] = process.env[name];
  }
  return settings;
}
