// Soak: mixed streamed and whole completions at a steady concurrency through the real program,
// while the gateway simulator is restarted at a fixed period. Every request must end with a
// definite answer (a reply, or an error the program states), and leave one record in the request
// history; resident memory must stay flat.
//
// Usage: node bench/soak.mjs [--minutes 10] [--concurrency 50] [--restart-seconds 60]
//                            [--bin build/bench/pellorand] [--sim build/bench/tools/gateway-sim]
// Writes bench/results/soak.md and bench/results/soak.json; exits 1 when a request is lost, a record
// is missing or memory grows.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir, cpus, totalmem } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';

const root = new URL('..', import.meta.url).pathname;
const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const MINUTES = Number(args.minutes ?? 10);
const CONCURRENCY = Number(args.concurrency ?? 50);
const RESTART_MS = Number(args['restart-seconds'] ?? 60) * 1000;
const BIN = args.bin ?? join(root, 'build/bench/pellorand');
const SIM = args.sim ?? join(root, 'build/bench/tools/gateway-sim');
// Longer than the program's own 300 s deadline: only a request the program never ends gets here.
const CLIENT_DEADLINE_MS = 330_000;
// Memory counts as flat when the end is within this much of the level after warm-up.
const FLAT_TOLERANCE = 1.25;
const WARMUP_MS = 60_000;
const KEY = 'sk-soak-7c1d2e3f4a5b6c7d';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitLine(child, pattern) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const on = (c) => {
      buf += c;
      const m = buf.match(pattern);
      if (m) {
        child.stdout.off('data', on);
        child.stderr.off('data', on);
        resolve(m);
      }
    };
    child.stdout.on('data', on);
    child.stderr.on('data', on);
    child.once('exit', (code) => reject(new Error(`exited ${code} before ${pattern}:\n${buf}`)));
  });
}

async function startSim(wsPort) {
  const child = spawn(SIM, ['--port', String(wsPort), '--http-port', '0', '--quiet', '--chunks', '8', '--chunk-interval-ms', '5'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const m = await waitLine(child, /listening ws=(\d+)/);
  return { child, wsPort: Number(m[1]) };
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.once('exit', (code, signal) => resolve(code ?? signal));
    child.kill('SIGTERM');
  });
}

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return m ? Number(m[1]) : 0;
}

const counts = { sent: 0, answered: 0, failed: 0, lost: 0 };
const failures = new Map();
const lostSamples = [];

function classify(stream, status, body) {
  if (status === 200 && !stream) {
    try {
      if (JSON.parse(body).choices?.length) return ['answered'];
    } catch { /* an unreadable 200 is no answer */ }
    return ['lost', `whole answer not JSON: ${body.slice(0, 80)}`];
  }
  if (status === 200 && stream) {
    if (body.endsWith('data: [DONE]\n\n')) return ['answered'];
    const tail = body.slice(body.lastIndexOf('\n\n') + 2);
    try {
      const record = JSON.parse(tail);
      if (record.code && record.message) return ['failed', `stream: ${record.message}`];
    } catch { /* neither an end nor an error record */ }
    return ['lost', `stream ended without an end: …${body.slice(-80)}`];
  }
  if (status >= 400 && body.length) return ['failed', `${status}: ${body.slice(0, 80)}`];
  return ['lost', `status ${status} without a body`];
}

function request(agent, port, stream, n) {
  const body = JSON.stringify({ model: 'echo', stream, messages: [{ role: 'user', content: `soak request ${n} with a few words to echo back` }] });
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Authorization: `Bearer ${KEY}` },
      timeout: CLIENT_DEADLINE_MS,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(classify(stream, res.statusCode, Buffer.concat(chunks).toString('utf8'))));
      res.on('error', (e) => resolve(['lost', `reply cut: ${e.message}`]));
    });
    req.on('timeout', () => req.destroy(new Error('no answer within the client deadline')));
    req.on('error', (e) => resolve(['lost', `request failed: ${e.message}`]));
    req.end(body);
  });
}

// The request history's records, read back by the program itself after it stopped: one table line
// each below the header line.
function countRecords(history, atMost) {
  const out = spawnSync(BIN, ['--requests', String(atMost + 1), ...history], { encoding: 'utf8', maxBuffer: 2 ** 31 - 1 });
  if (out.status !== 0) return -1;
  return Math.max(0, out.stdout.split('\n').filter((l) => l.trim()).length - 1);
}

async function main() {
  const port = await freePort();
  let sim = await startSim(0);
  const wsPort = sim.wsPort;
  const dir = mkdtempSync(join(tmpdir(), 'pellorand-soak-'));
  writeFileSync(join(dir, 'models.json'), JSON.stringify({ models: [{ id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${wsPort}/` }] }));
  // No retention limit, so that every call's record is still there to count at the end.
  const history = ['--history.path', join(dir, 'requests.db'), '--history.max', '0', '--history.days', '0'];
  const app = spawn(BIN, ['--headless', '--models', join(dir, 'models.json'), '--log.path', join(dir, 'logs'), ...history], {
    cwd: dir, stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, PELLORAND_HTTP_PORT: String(port), PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: 'tok-soak-5e6f7a8b9c0d' },
  });
  for (let i = 0; ; i++) {
    if (await new Promise((r) => { const s = net.connect(port, '127.0.0.1', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); })) break;
    if (i > 200) throw new Error('the program did not start listening');
    await sleep(50);
  }
  const rss = { idle: rssKiB(app.pid) };
  const started = Date.now();
  const endAt = started + MINUTES * 60_000;
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });

  let restarts = 0;
  const restarter = (async () => {
    let next = started + RESTART_MS;
    while (next < endAt) {
      await sleep(next - Date.now());
      await stopChild(sim.child);
      sim = await startSim(wsPort);
      restarts += 1;
      process.stdout.write(`soak: ${Math.round((Date.now() - started) / 1000)} s, simulator restarted (${restarts}), ${JSON.stringify(counts)}\n`);
      next += RESTART_MS;
    }
  })();
  const warm = (async () => {
    await sleep(WARMUP_MS);
    rss.warm = rssKiB(app.pid);
  })();

  let n = 0;
  const workers = Array.from({ length: CONCURRENCY }, async () => {
    while (Date.now() < endAt) {
      const id = n++;
      counts.sent += 1;
      const [kind, why] = await request(agent, port, id % 2 === 0, id);
      counts[kind] += 1;
      if (kind === 'failed') failures.set(why, (failures.get(why) ?? 0) + 1);
      if (kind === 'lost' && lostSamples.length < 20) lostSamples.push(why);
    }
  });
  await Promise.all(workers);
  await restarter;
  await warm;
  rss.end = rssKiB(app.pid);
  agent.destroy();
  const appExit = await stopChild(app);
  await stopChild(sim.child);
  const records = countRecords(history, counts.sent);

  const flat = rss.end <= rss.warm * FLAT_TOLERANCE;
  // A call the program answered, with the reply or a stated error, leaves a record.
  const recordsKept = records === counts.answered + counts.failed;
  const ok = counts.lost === 0 && flat && appExit === 0 && recordsKept;
  const mib = (k) => (k / 1024).toFixed(1);
  const result = {
    date: new Date().toISOString(), minutes: MINUTES, concurrency: CONCURRENCY, restart_seconds: RESTART_MS / 1000,
    restarts, ...counts, records, failures: Object.fromEntries(failures), lost_samples: lostSamples,
    rss_kib: rss, memory_flat: flat, program_exit: appExit,
    machine: `${cpus().length} CPUs, ${(totalmem() / 2 ** 30).toFixed(1)} GiB`,
  };
  const md = [
    '# Soak results', '',
    `Run ${result.date} with \`node bench/soak.mjs --minutes ${MINUTES} --concurrency ${CONCURRENCY} --restart-seconds ${RESTART_MS / 1000}\``,
    `on ${result.machine}: half streamed, half whole completions through the Release program to the gateway simulator,`,
    `which was restarted ${restarts} times (every ${RESTART_MS / 1000} s) on the same port.`, '',
    '| Figure | Value |', '| --- | ---: |',
    `| Requests sent | ${counts.sent} |`,
    `| Answered | ${counts.answered} |`,
    `| Failed with a definite error | ${counts.failed} |`,
    `| Lost (no definite answer) | ${counts.lost} |`,
    `| Records in the request history (answered + failed) | ${records}${recordsKept ? '' : ' (MISSING SOME)'} |`,
    `| Resident memory idle / after ${WARMUP_MS / 1000} s / at the end, MiB | ${mib(rss.idle)} / ${mib(rss.warm)} / ${mib(rss.end)} |`,
    `| Memory flat (end ≤ ${FLAT_TOLERANCE} × after warm-up) | ${flat ? 'yes' : 'NO'} |`,
    `| Program exit after SIGTERM | ${appExit} |`, '',
    '## Definite errors by text', '',
    ...(failures.size ? [...failures].map(([k, v]) => `- ${v} × ${k}`) : ['- none']), '',
    ...(lostSamples.length ? ['## Lost (samples)', '', ...lostSamples.map((s) => `- ${s}`), ''] : []),
  ].join('\n');
  mkdirSync(join(root, 'bench/results'), { recursive: true });
  writeFileSync(join(root, 'bench/results/soak.json'), `${JSON.stringify(result, null, 2)}\n`);
  writeFileSync(join(root, 'bench/results/soak.md'), md);
  process.stdout.write(`${md}\n${ok ? 'soak: PASS' : 'soak: FAIL'}\n`);
  process.exit(ok ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
