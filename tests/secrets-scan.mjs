// Searches what a test run left behind (log files, program output, the run's own output) for any
// client key or token the tests used. Keys and tokens written as literals in the tests are found
// in their sources; those made during the run (by the account simulator) are registered by the
// tests in secrets.txt under the log folder.
//
// Usage: node tests/secrets-scan.mjs <log folder> [more files or folders...]
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const [logRoot, ...extra] = process.argv.slice(2);
if (!logRoot) {
  console.error('usage: node tests/secrets-scan.mjs <log folder> [files or folders...]');
  process.exit(2);
}

function* files(path) {
  if (!existsSync(path)) return;
  if (!statSync(path).isDirectory()) {
    yield path;
    return;
  }
  for (const entry of readdirSync(path)) {
    if (entry === 'node_modules') continue;
    yield* files(join(path, entry));
  }
}

// Literal keys ("sk-...") and tokens ("tok-...") in test sources; short ones are examples of
// refusals or masks, not credentials that could leak.
const secrets = new Set();
const literal = /["'`](sk-[A-Za-z0-9_-]{12,}|tok-[A-Za-z0-9_-]{12,})["'`]/g;
for (const dir of ['tests', 'frontend/tests', 'frontend/src']) {
  for (const f of files(join(root, dir))) {
    if (!/\.(mjs|js|ts|vue|cpp|hpp)$/.test(f)) continue;
    for (const m of readFileSync(f, 'utf8').matchAll(literal)) secrets.add(m[1]);
  }
}
const registered = join(logRoot, 'secrets.txt');
if (existsSync(registered)) {
  for (const line of readFileSync(registered, 'utf8').split('\n')) if (line.trim()) secrets.add(line.trim());
}

let searched = 0;
const found = [];
for (const path of [logRoot, ...extra]) {
  for (const f of files(path)) {
    if (f === registered) continue;
    const text = readFileSync(f, 'latin1');
    searched += 1;
    // The program's kept login holds the account token by design (a file of the user's alone); its
    // keys must be there only as digests.
    const kept = f.endsWith('/data/session.json');
    for (const s of secrets) {
      if (kept && !s.startsWith('sk-')) continue;
      if (text.includes(s)) found.push(`${relative(root, f)}: ${s.slice(0, 6)}…`);
    }
  }
}

if (found.length) {
  console.error(`secrets: ${found.length} whole secret(s) found in logs or output:\n  ${found.join('\n  ')}`);
  process.exit(1);
}
console.log(`secrets: ${secrets.size} keys and tokens, none found in ${searched} files`);
