// Turns the raw measurements of bench/run.sh into results.json, results.md, the gnuplot input of
// latency.png, and the table and budget lines printed on standard output.
// usage: node report.mjs RAW.jsonl MACHINE.json OUTDIR
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [rawFile, machineFile, outDir] = process.argv.slice(2);
const machine = JSON.parse(readFileSync(machineFile, 'utf8'));
const raw = readFileSync(rawFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));

const PATHS = ['direct', 'pellorand', 'nginx', 'portkey'];
const PEERS = PATHS.slice(1);
const NAMES = { direct: 'direct', pellorand: 'pellorand', nginx: machine.nginx, portkey: `portkey ${machine.portkey}` };
const HIGH = Number(machine.high);
const MiB = 1024;
const PACED = `paced-small-c${HIGH}`;
const SCENARIOS = ['whole-small-c1', `whole-small-c${HIGH}`, 'stream-small-c1', `stream-small-c${HIGH}`, 'whole-large-c1',
  `whole-large-c${HIGH}`, 'stream-large-c1', PACED];

const runs = {};
for (const r of raw.filter((x) => x.kind === 'run')) (runs[r.path] ??= {})[r.scenario] = r.result;
const memory = {};
for (const m of raw.filter((x) => x.kind === 'memory')) (memory[m.path] ??= {})[m.when] = { rss_kib: m.rss_kib, hwm_kib: m.hwm_kib };
const starts = {};
for (const s of raw.filter((x) => x.kind === 'start')) (starts[s.path] ??= []).push(s.listen_ms);
const stops = Object.fromEntries(raw.filter((x) => x.kind === 'stop').map((s) => [s.path, s]));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const start = Object.fromEntries(Object.entries(starts).map(([p, xs]) => [p, { best_ms: Math.min(...xs), median_ms: median(xs), runs_ms: xs }]));

// A figure of one run: metric is latency_us, ttfe_us or gap_us; q is p50, p99, ...
const fig = (path, scenario, metric, q) => runs[path]?.[scenario]?.[metric]?.[q] ?? null;
const added = (path, scenario, metric, q) => {
  const a = fig(path, scenario, metric, q);
  const d = fig('direct', scenario, metric, q);
  return a === null || d === null ? null : a - d;
};

// CPU µs of `who` (relay or sim) per answer or per event over a run's measured interval; null when
// it could not be read or nothing was counted (a figure of 0 would pass any budget).
const cpu = (path, scenario, who, per = 'answer') => {
  const r = runs[path]?.[scenario];
  const c = r?.cpu?.[who];
  const n = per === 'answer' ? r?.window?.answers : r?.window?.events;
  if (!c || c.error || !(c.ticks > 0) || !(n > 0)) return null;
  return c[`us_per_${per}`];
};

// Recording the request history: the program with --history.off against the same program recording,
// fresh processes taking turns; the median of each side.
const historyRuns = (mode) => Object.entries(runs[`history-${mode}`] ?? {}).map(([s]) => s);
const historyCpu = (mode) => historyRuns(mode).map((s) => cpu(`history-${mode}`, s, 'relay'));
const history = { repeats: Number(machine.history_repeats), off_us: historyCpu('off'), on_us: historyCpu('on') };
history.median_off_us = history.off_us.includes(null) || !history.off_us.length ? null : median(history.off_us);
history.median_on_us = history.on_us.includes(null) || !history.on_us.length ? null : median(history.on_us);
history.ratio = history.median_off_us && history.median_on_us !== null ? history.median_on_us / history.median_off_us : null;

const us = (v, sign) => {
  if (v === null || v === undefined) return '–';
  const s = Math.abs(v) >= 1000 ? Math.round(v).toLocaleString('en-US') : v.toFixed(1);
  return sign && v >= 0 ? `+${s}` : s;
};
const num = (v, digits = 0) => (v === null || v === undefined ? '–' : v.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits }));

// ---- the table ----
const latencyRows = [
  ['Whole answer, 200 B, c=1', 'whole-small-c1', 'latency_us'],
  [`Whole answer, 200 B, c=${HIGH}`, `whole-small-c${HIGH}`, 'latency_us'],
  ['Whole answer, 200 KB, c=1', 'whole-large-c1', 'latency_us'],
  [`Whole answer, 200 KB, c=${HIGH}`, `whole-large-c${HIGH}`, 'latency_us'],
  ['Stream first event, 200 B, c=1', 'stream-small-c1', 'ttfe_us'],
  ['Stream gap between events, 200 B, c=1', 'stream-small-c1', 'gap_us'],
  [`Stream first event, 200 B, c=${HIGH}`, `stream-small-c${HIGH}`, 'ttfe_us'],
  [`Stream gap between events, 200 B, c=${HIGH}`, `stream-small-c${HIGH}`, 'gap_us'],
  ['Stream first event, 200 KB, c=1', 'stream-large-c1', 'ttfe_us'],
  ['Stream gap between events, 200 KB, c=1', 'stream-large-c1', 'gap_us'],
  [`Paced stream first event, 200 B, c=${HIGH}`, PACED, 'ttfe_us'],
  [`Paced stream gap between events, 200 B, c=${HIGH}`, PACED, 'gap_us'],
];
const rows = [];
for (const [name, scenario, metric] of latencyRows) {
  rows.push([`${name}: p50 / p99 µs`, ...PATHS.map((p) => {
    if (p === 'direct') return `${us(fig(p, scenario, metric, 'p50'))} / ${us(fig(p, scenario, metric, 'p99'))}`;
    return `${us(added(p, scenario, metric, 'p50'), true)} / ${us(added(p, scenario, metric, 'p99'), true)}`;
  })]);
}
const rps = (p, s) => runs[p]?.[s]?.rps ?? null;
rows.push([`Requests/s, whole 200 B, c=${HIGH}`, ...PATHS.map((p) => num(rps(p, `whole-small-c${HIGH}`)))]);
rows.push([`Requests/s, whole 200 KB, c=${HIGH}`, ...PATHS.map((p) => num(rps(p, `whole-large-c${HIGH}`)))]);
rows.push([`Streams/s, 200 B, c=${HIGH}`, ...PATHS.map((p) => num(rps(p, `stream-small-c${HIGH}`)))]);
rows.push([`Streams/s, paced 200 B, c=${HIGH}`, ...PATHS.map((p) => num(rps(p, PACED), 1))]);
// The direct path's relay is the simulator itself: one figure.
const cpuCell = (p, s, per) => (p === 'direct' ? us(cpu(p, s, 'sim', per)) : `${us(cpu(p, s, 'relay', per))} / ${us(cpu(p, s, 'sim', per))}`);
const cpuNames = {
  'whole-small-c1': 'whole 200 B, c=1', [`whole-small-c${HIGH}`]: `whole 200 B, c=${HIGH}`, 'stream-small-c1': 'stream 200 B, c=1',
  [`stream-small-c${HIGH}`]: `stream 200 B, c=${HIGH}`, 'whole-large-c1': 'whole 200 KB, c=1', [`whole-large-c${HIGH}`]: `whole 200 KB, c=${HIGH}`,
  'stream-large-c1': 'stream 200 KB, c=1', [PACED]: `paced stream 200 B, c=${HIGH}`,
};
for (const s of SCENARIOS) rows.push([`CPU per answer, ${cpuNames[s]}: relay / simulator µs`, ...PATHS.map((p) => cpuCell(p, s, 'answer'))]);
rows.push([`CPU per relayed event, ${cpuNames[PACED]}: relay / simulator µs`, ...PATHS.map((p) => cpuCell(p, PACED, 'event'))]);
rows.push([`CPU per answer, whole 200 B, c=${HIGH}, request recording off / on (medians of ${history.repeats}) µs`, '–',
  `${us(history.median_off_us)} / ${us(history.median_on_us)}`, '–', '–']);
const errors = (p) => Object.values(runs[p] ?? {}).reduce((n, r) => n + r.errors, 0);
rows.push(['Errors, all scenarios', ...PATHS.map((p) => String(errors(p)))]);
const bytes = (p, s) => runs[p]?.[s]?.body_bytes_mean ?? null;
rows.push(['Answer bytes, whole / stream (200 B)', ...PATHS.map((p) => `${num(bytes(p, 'whole-small-c1'))} / ${num(bytes(p, 'stream-small-c1'))}`)]);
const mib = (kib) => (kib === undefined || kib === null ? '–' : (kib / MiB).toFixed(1));
rows.push(['Resident memory idle, MiB', ...PATHS.map((p) => mib(memory[p]?.idle?.rss_kib))]);
rows.push([`Resident memory under c=${HIGH} load (max sampled / VmHWM), MiB`, ...PATHS.map((p) => (memory[p]?.load ? `${mib(memory[p].load.rss_kib)} / ${mib(memory[p].load.hwm_kib)}` : '–'))]);
rows.push(['Start to listening, best / median ms', ...PATHS.map((p) => (start[p] ? `${start[p].best_ms.toFixed(1)} / ${start[p].median_ms.toFixed(1)}` : '–'))]);
rows.push(['Exit after SIGTERM at the end, s', ...PATHS.map((p) => stops[p]?.seconds ?? '–')]);
rows.push(['Binary, unstripped / stripped MiB', `–`, `${(machine.binary_bytes / 1048576).toFixed(1)} / ${(machine.binary_stripped_bytes / 1048576).toFixed(1)}`, '–', '–']);

const header = ['Figure (latency: direct absolute, others added to direct; the rest absolute)', ...PATHS.map((p) => NAMES[p])];

// ---- noise of the direct path: the spread of the same scenario run again ----
const repeats = Object.keys(runs).filter((p) => p.startsWith('direct-repeat-'));
const spread = (scenario, metric, q) => {
  const xs = ['direct', ...repeats].map((p) => fig(p, scenario, metric, q)).filter((x) => x !== null);
  return xs.length < 2 ? null : Math.max(...xs) - Math.min(...xs);
};
const noise = {};
for (const [scenario, metric] of [['whole-small-c1', 'latency_us'], ['stream-small-c1', 'ttfe_us'], ['stream-small-c1', 'gap_us']]) {
  noise[`${scenario} ${metric}`] = { p50: spread(scenario, metric, 'p50'), p99: spread(scenario, metric, 'p99'), runs: 1 + repeats.length };
}

// ---- what could not be measured ----
const failures = raw.filter((x) => x.kind === 'failed');
// Why a run cannot back a budget, or null when it can: a path or scenario that did not run, a
// failed or unanswered request, or no answer at all.
const problem = (path, scenario) => {
  const f = failures.find((x) => x.path === path && (x.scenario === scenario || x.scenario === 'all'));
  if (f) return `${path} ${scenario}: ${f.why}`;
  const r = runs[path]?.[scenario];
  if (!r) return `${path} ${scenario}: not run`;
  if (r.ok === 0) return `${path} ${scenario}: no request completed`;
  if (r.errors) return `${path} ${scenario}: ${r.errors} failed requests (${r.first_error})`;
  if (r.abandoned) return `${path} ${scenario}: ${r.abandoned} requests never answered`;
  return null;
};

// ---- budgets: ratios against nginx in this same run ----
const budgets = [];
// needs: the [path, scenario] runs the figures come from; make() gives { figure, pass }.
const budget = (name, target, needs, make, goal = false) => {
  const problems = needs.map(([p, s]) => problem(p, s)).filter(Boolean);
  if (problems.length) {
    budgets.push({ name, figure: `not measured (${problems.join('; ')})`, target, pass: false, goal });
    return;
  }
  const { figure, pass } = make();
  budgets.push({ name, figure, target, pass: Boolean(pass), goal });
};
const times = (r) => (r === null || !Number.isFinite(r) ? '–' : `${r.toFixed(2)} ×`);
// pellorand's figure against `factor` times nginx's; lower is better unless higherBetter.
const againstNginx = (p, n, factor, higherBetter, fmt) => {
  if (p === null || n === null) return { figure: `no figure (pellorand ${fmt(p)}, nginx ${fmt(n)})`, pass: false };
  if (!higherBetter && n <= 0) {
    return { figure: `${fmt(p)} vs nginx ${fmt(n)}: nginx's figure is not above zero, no ratio to hold (noise?)`, pass: false };
  }
  const ratio = p / n;
  return { figure: `${fmt(p)} vs nginx ${fmt(n)} = ${times(ratio)} nginx`, pass: higherBetter ? ratio >= factor : ratio <= factor };
};
const usFmt = (sign) => (v) => `${us(v, sign)} µs`;
const WS = `whole-small-c${HIGH}`;

const cpuRelay = (path, scenario, per = 'answer') => cpu(path, scenario, 'relay', per);
for (const [factor, goal] of [[1.5, false], [1.0, true]]) {
  budget(`CPU time per relayed request, whole 200 B, c=${HIGH}`, `≤ ${factor.toFixed(1)} × nginx's`,
    [['pellorand', WS], ['nginx', WS]],
    () => againstNginx(cpuRelay('pellorand', WS), cpuRelay('nginx', WS), factor, false, usFmt(false)), goal);
}
for (const [factor, goal] of [[0.9, false], [1.0, true]]) {
  budget(`Requests/s, whole 200 B, c=${HIGH}`, `≥ ${factor.toFixed(2)} × nginx's`, [['pellorand', WS], ['nginx', WS]],
    () => againstNginx(rps('pellorand', WS), rps('nginx', WS), factor, true, (v) => num(v)), goal);
}
for (const [factor, goal] of [[2, false], [1, true]]) {
  budget('Added latency, whole 200 B, c=1, p50 and p99', `≤ ${factor} × nginx's added latency`,
    [['pellorand', 'whole-small-c1'], ['nginx', 'whole-small-c1'], ['direct', 'whole-small-c1']], () => {
      const parts = ['p50', 'p99'].map((q) => ({ q, ...againstNginx(added('pellorand', 'whole-small-c1', 'latency_us', q),
        added('nginx', 'whole-small-c1', 'latency_us', q), factor, false, usFmt(true)) }));
      return { figure: parts.map((x) => `${x.q} ${x.figure}`).join('; '), pass: parts.every((x) => x.pass) };
    }, goal);
}
budget(`Added latency, whole 200 B, c=${HIGH}, p50`, "≤ 2 × nginx's added latency",
  [['pellorand', WS], ['nginx', WS], ['direct', WS]],
  () => againstNginx(added('pellorand', WS, 'latency_us', 'p50'), added('nginx', WS, 'latency_us', 'p50'), 2, false,
    usFmt(true)));
budget(`CPU time per relayed event, ${cpuNames[PACED]}`, "≤ 1.5 × nginx's", [['pellorand', PACED], ['nginx', PACED]],
  () => againstNginx(cpuRelay('pellorand', PACED, 'event'), cpuRelay('nginx', PACED, 'event'), 1.5, false, usFmt(false)));
budget('CPU time per relayed request, whole 200 KB, c=1', "≤ 2 × nginx's", [['pellorand', 'whole-large-c1'], ['nginx', 'whole-large-c1']],
  () => againstNginx(cpuRelay('pellorand', 'whole-large-c1'), cpuRelay('nginx', 'whole-large-c1'), 2, false, usFmt(false)));
budget('Added p99 time to the first event, 200 B, c=1', "≤ 2 × nginx's",
  [['pellorand', 'stream-small-c1'], ['nginx', 'stream-small-c1'], ['direct', 'stream-small-c1']],
  () => againstNginx(added('pellorand', 'stream-small-c1', 'ttfe_us', 'p99'), added('nginx', 'stream-small-c1', 'ttfe_us', 'p99'),
    2, false, usFmt(true)));

// Every comparable figure: lower is better except requests per second. A figure from a run that
// failed on either side is a miss: it cannot show the tenfold.
const tenfold = [];
const compare = (name, p, k, higherBetter = false, scenario = null) => {
  const broken = scenario && ['pellorand', 'direct', 'portkey'].map((path) => problem(path, scenario)).find(Boolean);
  if (broken) {
    tenfold.push({ name, pellorand: null, portkey: null, ratio: null, pass: false, why: broken });
    return;
  }
  if (k === null || k === undefined || k <= 0) return;  // the npm gateway added nothing here: no ratio to hold
  if (p === null || p === undefined) {
    tenfold.push({ name, pellorand: null, portkey: k, ratio: null, pass: false, why: 'no figure' });
    return;
  }
  const ratio = higherBetter ? p / k : p <= 0 ? Infinity : k / p;
  tenfold.push({ name, pellorand: p, portkey: k, ratio, pass: ratio >= 10 });
};
for (const [name, scenario, metric] of latencyRows.filter((r) => r[2] !== 'gap_us')) {
  for (const q of ['p50', 'p99']) compare(`added ${q} ${name}`, added('pellorand', scenario, metric, q), added('portkey', scenario, metric, q), false, scenario);
}
for (const s of [`whole-small-c${HIGH}`, `whole-large-c${HIGH}`, `stream-small-c${HIGH}`]) compare(`requests/s ${s}`, rps('pellorand', s), rps('portkey', s), true, s);
for (const s of SCENARIOS) compare(`CPU per answer ${s}`, cpuRelay('pellorand', s), cpuRelay('portkey', s), false, s);
compare(`CPU per event ${PACED}`, cpuRelay('pellorand', PACED, 'event'), cpuRelay('portkey', PACED, 'event'), false, PACED);
compare('resident memory idle', memory.pellorand?.idle?.rss_kib, memory.portkey?.idle?.rss_kib);
compare(`resident memory under c=${HIGH} load`, memory.pellorand?.load?.rss_kib, memory.portkey?.load?.rss_kib);
compare('start to listening', start.pellorand?.best_ms, start.portkey?.best_ms);
const misses = tenfold.filter((t) => !t.pass);
const fmtRatio = (t) => (t.ratio === null ? `not measured (${t.why})` : t.ratio === Infinity ? '∞' : `${t.ratio.toFixed(1)}×`);
const portkeyProblem = failures.find((f) => f.path === 'portkey' && f.scenario === 'all');
budget('Every figure ≥ 10 × better than the npm gateway\'s', '≥ 10 × each', [], () => (portkeyProblem || tenfold.length === 0
  ? { figure: `not measured (portkey: ${portkeyProblem?.why ?? 'no figures'})`, pass: false }
  : {
      figure: `${tenfold.length - misses.length} of ${tenfold.length}` +
        (misses.length ? `; short: ${misses.map((m) => `${m.name} ${fmtRatio(m)}`).join(', ')}` : ''),
      pass: misses.length === 0,
    }));
const idle = memory.pellorand?.idle?.rss_kib;
const load = memory.pellorand?.load?.rss_kib;
budget('Resident memory idle (headless)', '≤ 20 MiB', [], () => ({ figure: `${mib(idle)} MiB`, pass: idle !== undefined && idle <= 20 * MiB }));
budget(`Resident memory under the c=${HIGH} load (max sampled VmRSS)`, '≤ 64 MiB', [],
  () => ({ figure: `${mib(load)} MiB`, pass: load !== undefined && load <= 64 * MiB }));
const best = start.pellorand?.best_ms;
budget('Start to listening (headless, best of runs)', '≤ 50 ms', start.pellorand ? [] : [['pellorand', 'start']],
  () => ({ figure: `${best?.toFixed(1)} ms`, pass: best !== undefined && best <= 50 }));

const historyNeeds = ['off', 'on'].flatMap((mode) => {
  const wanted = Array.from({ length: history.repeats }, (_, i) => `${WS}-${i + 1}`);
  return wanted.map((s) => [`history-${mode}`, s]);
});
budget(`Recording costs at most 5 %: CPU time per request, whole 200 B, c=${HIGH}, recording on vs off`, '≤ 1.05 × off',
  historyNeeds, () => ({
    figure: history.ratio === null ? 'no CPU figure' : `on ${us(history.median_on_us)} µs vs off ${us(history.median_off_us)} µs = ${times(history.ratio)} off ` +
      `(medians of ${history.repeats}; on ${history.on_us.map((v) => us(v)).join(', ')}; off ${history.off_us.map((v) => us(v)).join(', ')})`,
    pass: history.ratio !== null && history.ratio <= 1.05,
  }));

// ---- the translated APIs against the chat route, measured in turns in one process ----
const apiRuns = (api) => Object.keys(runs[`api-${api}`] ?? {}).map((s) => [`api-${api}`, s]);
const apiCpu = (api) => apiRuns(api).map(([p, s]) => cpuRelay(p, s)).filter((v) => v !== null);
for (const api of ['responses', 'messages']) {
  const needs = [...apiRuns('chat'), ...apiRuns(api)];
  budget(`Translation costs at most 15 %: CPU time per request, whole 200 B, c=${HIGH}, /v1/${api} vs /v1/chat/completions`,
    '≤ 1.15 × the chat route', needs.length ? needs : [[`api-${api}`, WS]], () => {
      const a = apiCpu(api), c = apiCpu('chat');
      if (!a.length || !c.length) return { figure: 'no CPU figure', pass: false };
      const ratio = median(a) / median(c);
      return {
        figure: `${us(median(a))} µs vs ${us(median(c))} µs = ${times(ratio)} the chat route (medians of ${a.length}; ` +
          `${api} ${a.map((v) => us(v)).join(', ')}; chat ${c.map((v) => us(v)).join(', ')})`,
        pass: ratio <= 1.15,
      };
    });
}

// ---- one large agent's request translated: 60 tools and 200 KB of history ----
const translations = raw.filter((x) => x.kind === 'translate');
for (const api of ['responses', 'messages']) {
  const t = translations.find((x) => x.api === api);
  const f = failures.find((x) => x.path === 'translate');
  budget(`A request of 60 tools and 200 KB of history is translated in ≤ 1 ms: /v1/${api}`, '≤ 1 ms (median thread CPU time)', [], () => (t
    ? { figure: `${t.median_ms.toFixed(3)} ms (p95 ${t.p95_ms.toFixed(3)} ms, ${t.runs} runs, ${Math.round(t.request_bytes / 1024)} KiB)`, pass: t.median_ms <= 1 }
    : { figure: `not measured (${f ? f.why : 'no figure'})`, pass: false }));
}

// ---- the allocator: medians of CPU per request under each, in turns ----
const allocators = {};
for (const name of ['linked', 'mimalloc']) {
  const xs = Object.keys(runs[`alloc-${name}`] ?? {}).map((s) => cpuRelay(`alloc-${name}`, s)).filter((v) => v !== null);
  if (xs.length) allocators[name] = { median_us: median(xs), runs_us: xs };
}

// ---- notes drawn from the figures ----
const notes = [];
for (const p of PEERS) {
  for (const s of ['whole-small-c1', 'stream-small-c1', 'whole-large-c1', PACED]) {
    const a = bytes(p, s), d = bytes('direct', s);
    if (a !== null && d !== null && Math.abs(a - d) > 0.02 * d) notes.push(`${p} ${s}: answers of ${num(a)} bytes against ${num(d)} direct.`);
    const ea = runs[p]?.[s]?.events_mean, ed = runs.direct?.[s]?.events_mean;
    if (s.startsWith('stream') && ea !== ed) notes.push(`${p} ${s}: ${ea} events per stream against ${ed} direct.`);
  }
  for (const s of ['stream-small-c1', `stream-small-c${HIGH}`, 'stream-large-c1', PACED]) {
    const g = fig(p, s, 'gap_us', 'p50'), gd = fig('direct', s, 'gap_us', 'p50');
    if (g !== null && gd !== null && g < gd / 2) notes.push(`${p} ${s}: events arrive in bursts (gap p50 ${us(g)} µs against ${us(gd)} µs direct): they are held back and sent together.`);
  }
  for (const [s, r] of Object.entries(runs[p] ?? {})) {
    if (r.abandoned) notes.push(`${p} ${s}: ${r.abandoned} requests still unanswered 15 s after the end of the scenario.`);
    if (r.ok === 0) notes.push(`${p} ${s}: no request completed.`);
  }
  if (errors(p)) {
    const first = Object.entries(runs[p]).find(([, r]) => r.errors);
    notes.push(`${p}: ${errors(p)} failed requests (first in ${first[0]}: ${first[1].first_error}).`);
  }
}
for (const f of failures) notes.push(`not run: ${f.path} ${f.scenario}: ${f.why}`);
for (const [p, byScenario] of Object.entries(runs)) {
  for (const [s, r] of Object.entries(byScenario)) {
    for (const [who, c] of Object.entries(r.cpu ?? {})) if (c.error) notes.push(`${p} ${s}: no CPU time of the ${who}: ${c.error}.`);
  }
}
if (stops.pellorand?.log_bytes) {
  notes.push(`pellorand wrote ${num(stops.pellorand.log_bytes / 1048576, 1)} MiB of log (${num(stops.pellorand.log_lines)} lines) during the run.`);
}

// ---- output ----
if (allocators.linked) {
  notes.push(`Allocator (linked: the program's own), CPU per request, whole 200 B, c=${HIGH} (medians of ${allocators.linked.runs_us.length}, in turns): ` +
    Object.entries(allocators).map(([n, a]) => `${n} ${us(a.median_us)} µs (${times(a.median_us / allocators.linked.median_us)})`).join(', ') + '.');
}
const results = { machine, paths: runs, noise, memory, start, stops, history, translations, allocators, failures, table: { header, rows }, budgets, tenfold, notes };
writeFileSync(join(outDir, 'results.json'), `${JSON.stringify(results, null, 2)}\n`);

const mdTable = (h, rs) => [`| ${h.join(' | ')} |`, `| ${h.map((_, i) => (i ? '---:' : '---')).join(' | ')} |`, ...rs.map((r) => `| ${r.join(' | ')} |`)].join('\n');
// Goals are where the work heads beyond the budget: shown, never a MISS.
const budgetLine = (b) => (b.goal
  ? `GOAL  ${b.name}: ${b.figure} (goal ${b.target}: ${b.pass ? 'reached' : 'not yet'})`
  : `${b.pass ? 'PASS' : 'MISS'}  ${b.name}: ${b.figure} (target ${b.target})`);

const textTable = (h, rs) => {
  const all = [h, ...rs];
  const w = h.map((_, i) => Math.max(...all.map((r) => [...r[i]].length)));
  const line = (r) => r.map((c, i) => (i ? c.padStart(w[i]) : c.padEnd(w[i]))).join('  ');
  return [line(h), w.map((n) => '-'.repeat(n)).join('  '), ...rs.map(line)].join('\n');
};
process.stdout.write(`${textTable(header, rows)}\n\n${budgets.map(budgetLine).join('\n')}\n`);
if (notes.length) process.stdout.write(`\n${notes.map((n) => `note: ${n}`).join('\n')}\n`);

const md = `# Benchmark results

Measured ${machine.date} with \`${machine.command}\` at revision ${machine.revision}.

Machine: ${machine.cpu}, ${machine.cpus} CPUs, ${machine.memory}, ${machine.os}, Linux ${machine.kernel} (load average at the end: ${machine.load}).
Versions: ${machine.compiler}; nginx ${machine.nginx}; node ${machine.node}; @portkey-ai/gateway ${machine.portkey} with @hono/node-server ${machine.hono_node_server}.
Settings: ${machine.duration_s} s measured after ${machine.warmup_s} s of warm-up per scenario; request bodies of ${machine.small_bytes} B and ${machine.large_bytes} B
(the simulator echoes the user message, so answers are as large); streams of ${machine.chunks} content events ${machine.chunk_interval_ms} ms apart,
then the closing chunk and \`[DONE]\`; the paced scenario from a second simulator shaped like a real model: the first event
after ${machine.paced_latency_ms} ms, then ${machine.paced_chunks} content events ${machine.paced_interval_ms} ms apart (and the closing chunk and \`[DONE]\`), c=${HIGH},
the connections' first requests spread over ${machine.paced_ramp_s} s (one stream) so that streams do not run in lockstep, ${machine.paced_warmup_s} s of warm-up;
the simulators on ${machine.sim_threads} thread each; CPU pinning: ${machine.pinning}
(\`PIN=1\` puts the load generator on CPU 0 and the servers on CPU 1: on two cores that made the figures worse, as a
server's threads then wait on each other for time slices).

Paths: **direct** is the load generator against the gateway simulator's own HTTP endpoint; **pellorand** is the
program's local API relaying over WebSocket to the same simulator; **nginx** proxies to the simulator's HTTP endpoint
(\`proxy_buffering off\`, keep-alive upstream, 2 workers as the program has 2 service threads); **portkey** is
the npm gateway with the simulator as a custom OpenAI host (it waits 25 ms on purpose before a stream's first chunk).
Latencies of the other paths are what they add to the direct path's figure at the same percentile. CPU figures are
absolute: the relaying process(es) (for nginx its workers; for the direct path the simulator itself) and, after the
slash, the simulator that answered, per answer (or per event) over the measured interval.

${mdTable(header, rows)}

## Budgets

${budgets.map((b) => `- ${budgetLine(b)}`).join('\n')}

${notes.length ? `## Notes\n\n${notes.map((n) => `- ${n}`).join('\n')}\n\n` : ''}## How it was measured

- Load: \`build/bench/bench/loadgen\` (bench/loadgen.cpp), keep-alive HTTP/1.1, one request in flight per connection, exact percentiles from every sample.
  The first event is the first \`data:\` line of the body; a gap is the time between two events' arrivals.
- Noise: the direct path's stream and whole-answer scenarios at c=1 run ${1 + repeats.length} times; the spread (largest minus smallest) of a percentile over those runs is its noise.
- Memory: VmRSS and VmHWM from /proc (summed over nginx's master and workers), idle ${machine.idle_settle_s} s after listening and sampled every ${machine.rss_sample_s} s during the c=${HIGH} scenarios.
- CPU time: utime + stime (all threads) from /proc/PID/stat, read by the load generator at the start and the end of
  the measured interval, divided by the answers (or \`data:\` events) that arrived within it, whenever their request
  started; clock ticks of ${machine.clock_tick_us} µs. On a shared machine this is far steadier than latency, which
  counts every wait for a CPU.
- Request recording: the program with \`--history.off\` and with recording on (the history in a scratch file), whole
  200 B answers at c=${HIGH}, ${history.repeats} fresh processes each, taking turns; the budget compares the medians. The main
  pellorand runs record, as the program does by default.
- Start to listening: the time from fork to the first accepted connect on the port, polled every 0.1 ms; program started with \`--headless\`.
- The program logs at debug level whatever the command line says, so its figures include that logging.
- The simulator's HTTP endpoint reads a request body 512 bytes at a time, so the 200 KB rows mostly measure the
  simulator: there the relays can come out faster than the direct path, and the figures move by tens of percent between runs.

![added latency](latency.png)
`;
writeFileSync(join(outDir, 'results.md'), md);

// ---- chart ----
const chart = [
  ['whole c=1', 'whole-small-c1', 'latency_us'],
  [`whole c=${HIGH}`, `whole-small-c${HIGH}`, 'latency_us'],
  ['first event c=1', 'stream-small-c1', 'ttfe_us'],
  [`first event c=${HIGH}`, `stream-small-c${HIGH}`, 'ttfe_us'],
  [`paced first event c=${HIGH}`, PACED, 'ttfe_us'],
];
// Log scale: an added latency at or below 1 µs (or negative) is drawn at 1 µs.
const floor = (v) => (v === null ? 1 : Math.max(1, v));
const dat = [];
for (const [label, scenario, metric] of chart) {
  for (const q of ['p50', 'p99']) dat.push(`"${label} ${q}" ${PEERS.map((p) => floor(added(p, scenario, metric, q)).toFixed(1)).join(' ')}`);
}
writeFileSync(join(outDir, 'latency.dat'), `${dat.join('\n')}\n`);
writeFileSync(join(outDir, 'latency.gp'), `set terminal pngcairo size 1100,600 font "sans,10"
set output "${join(outDir, 'latency.png')}"
set title "Latency added to a direct connection, 200 B requests (log scale; 1 µs or less drawn at 1 µs)"
set ylabel "added latency, µs"
set logscale y
set format y "%.0f"
set yrange [1:*]
set grid ytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top left
set xtics rotate by -20
plot "${join(outDir, 'latency.dat')}" using 2:xtic(1) title "${NAMES.pellorand}", '' using 3 title "${NAMES.nginx}", '' using 4 title "${NAMES.portkey}"
`);
