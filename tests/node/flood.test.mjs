// A flood of idle connections, which anyone on the network can open, against the real program
// started under a desktop's usual open-file limit: the person's own tools must still be answered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { API, PORT, eventually, startProgram, stop } from './harness.mjs';

// More than a soft limit of 1024 descriptors could hold.
const IDLE = 1100;
// The program's cap on open connections (HttpSettings::max_connections).
const CAP = 512;
// The flood is accepted before the request behind it; under the sanitizers on a busy machine that
// takes seconds, and a locked-out service would never answer at all.
const ANSWER_TIMEOUT_MS = 30000;
// How long the closes of the longest idle connections, and the log lines about them, may take to
// reach this side.
const SEEN_MS = 10000;

const limits = [
  { name: 'soft 1024, hard 8192 (raised at start)', nofile: '1024:8192', raisedTo: 8192 },
  { name: 'soft and hard 1024 (the cap alone keeps room)', nofile: '1024:1024', raisedTo: null },
];

function countLines(text, needle) {
  return text.split('\n').filter((l) => l.includes(needle)).length;
}

for (const { name, nofile, raisedTo } of limits) {
  test(`${IDLE} idle connections under an open-file limit of ${name} do not lock out a new request`, async () => {
    const app = await startProgram([], {}, { wrapper: ['prlimit', `--nofile=${nofile}`, '--'] });
    const idle = [];
    let closedByProgram = 0;
    try {
      await Promise.all(Array.from({ length: IDLE }, () => new Promise((resolve, reject) => {
        const s = net.connect(PORT, '127.0.0.1', () => resolve());
        idle.push(s);
        s.on('error', reject);
        s.once('close', () => { closedByProgram += 1; });
      })));

      const models = await fetch(`${API}/v1/models`, { signal: AbortSignal.timeout(ANSWER_TIMEOUT_MS) });
      assert.equal(models.status, 200);
      await models.text();

      // Room was made by closing the longest idle connections, never by running out of descriptors.
      assert.ok(await eventually(() => closedByProgram >= IDLE - CAP, SEEN_MS),
        `only ${closedByProgram} idle connections were closed to make room`);
      await eventually(() => app.output().includes('closing the longest idle ones to make room'), SEEN_MS);
      const out = app.output();
      assert.equal(countLines(out, 'closing the longest idle ones to make room'), 1, out.slice(-4000));
      assert.equal(countLines(out, 'Accept error'), 0, out.slice(-4000));
      if (raisedTo) assert.match(out, new RegExp(`open file limit raised: from=1024 to=${raisedTo}`));
      else assert.doesNotMatch(out, /open file limit raised/);
    } finally {
      for (const s of idle) s.destroy();
      const code = await stop(app);
      assert.equal(code, 0, `the program did not end cleanly:\n${app.output().slice(-4000)}`);
    }
  });
}
