// Instructions per relayed request from a callgrind file that holds the measured requests alone
// (bench/profile.sh instructions zeroes the counters after the warm-up and dumps after the last one):
// the program's total, and the part spent in JSON functions with their share of what they call.
// usage: node instructions.mjs CALLGRIND_FILE REQUESTS [EVENTS]
// Prints one JSON line, then the JSON functions that cost most per request.
import { readFileSync } from 'node:fs';

const [file, requestsArg, eventsArg] = process.argv.slice(2);
const requests = Number(requestsArg);
const events = Number(eventsArg ?? 0);
// Shares settle within a few rounds; recursion cycles converge geometrically, so cap the rounds.
const MAX_ROUNDS = 100;
const SETTLED = 1e-6;
// JSON functions listed after the totals.
const TOP = 15;
if (!file || !(requests > 0)) {
  process.stderr.write('usage: node instructions.mjs CALLGRIND_FILE REQUESTS [EVENTS]\n');
  process.exit(2);
}

// Functions that count as JSON work: boost::json, the program's JSON layer and conversions
// (ToJson, FromJson), and the tag_invoke overloads through which Boost.JSON converts records.
const isJson = (name) => {
  const qualified = qualifiedName(name);
  return /json/i.test(qualified) || (/(^|::)tag_invoke$/.test(qualified) && /^[^(]*\(boost::json::/.test(name.slice(name.indexOf('tag_invoke'))));
};

// "char const* a::b<c>::f<1>(int) const" -> "a::b::f": template arguments go too, since a
// container or callback of JSON values is not JSON work of its own (what it does for a JSON
// function still counts through the caller's share). Lambdas and anonymous namespaces, whose names
// hold parentheses, are cut first.
function qualifiedName(name) {
  let s = name.replace(/\(anonymous namespace\)/g, 'anon').replace(/'\d+$/, '')
    .replace(/operator(<=>|<<=|>>=|<<|>>|<=|>=|->\*|->|<|>)/g, 'operator_');
  for (let prev; prev !== s;) {
    prev = s;
    s = s.replace(/\{[^{}]*\}/g, 'lambda');
  }
  let depth = 0;
  for (let i = 0; i < s.length; ++i) {
    const c = s[i];
    if (c === '<') ++depth;
    else if (c === '>' && depth > 0) --depth;
    else if (c === '(' && depth === 0 && !s.startsWith('operator()', i - 8)) {
      const head = s.slice(0, i);
      // A return type comes before the name and is separated by a space outside template brackets.
      let d = 0, cut = 0;
      for (let j = 0; j < head.length; ++j) {
        if (head[j] === '<') ++d;
        else if (head[j] === '>') --d;
        else if (head[j] === ' ' && d === 0 && !head.startsWith('operator', j + 1)) cut = j + 1;
      }
      return stripTemplates(head.slice(cut));
    }
  }
  return stripTemplates(s);
}

function stripTemplates(s) {
  let out = '', depth = 0;
  for (const c of s) {
    if (c === '<') ++depth;
    else if (c === '>' && depth > 0) --depth;
    else if (depth === 0) out += c;
  }
  return out;
}

// ---- the callgrind format: names may be compressed as "(id) name" once and "(id)" after ----
const text = readFileSync(file, 'utf8');
const names = new Map();
const nameOf = (v) => {
  const m = /^\((\d+)\)(?: (.*))?$/.exec(v);
  if (!m) return v;
  if (m[2] !== undefined) names.set(m[1], m[2]);
  return names.get(m[1]) ?? v;
};
let positions = 1;
let total = null;
const self = new Map();      // function -> instructions of its own
const calls = new Map();     // callee -> Map(caller -> inclusive instructions of those calls)
let fn = null, cfn = null, callCost = false;
const costOf = (line) => Number(line.trim().split(/\s+/)[positions] ?? 0);
for (const line of text.split('\n')) {
  if (!line) continue;
  const c = line[0];
  if ((c >= '0' && c <= '9') || c === '+' || c === '-' || c === '*') {
    const cost = costOf(line);
    if (callCost) {
      const callers = calls.get(cfn) ?? new Map();
      callers.set(fn, (callers.get(fn) ?? 0) + cost);
      calls.set(cfn, callers);
      callCost = false;
    } else if (fn !== null) {
      self.set(fn, (self.get(fn) ?? 0) + cost);
    }
    continue;
  }
  const eq = line.indexOf('=');
  const key = eq > 0 ? line.slice(0, eq) : '';
  const value = line.slice(eq + 1);
  if (key === 'fn') {
    fn = nameOf(value);
    if (!self.has(fn)) self.set(fn, 0);
  } else if (key === 'cfn') {
    cfn = nameOf(value);
  } else if (key === 'calls') {
    callCost = true;
  } else if (line.startsWith('positions:')) {
    positions = line.slice('positions:'.length).trim().split(/\s+/).length;
  } else if (line.startsWith('totals:') || line.startsWith('summary:')) {
    total = Number(line.split(':')[1].trim().split(/\s+/)[0]);
  }
}
if (total === null) total = [...self.values()].reduce((a, b) => a + b, 0);

// ---- the share of each function's work done on behalf of a JSON function ----
// A JSON function: all of it. Any other: its callers' shares weighted by what their calls cost,
// the way gprof spreads a callee over its callers (callgrind keeps no whole stacks).
const share = new Map();
for (const f of self.keys()) share.set(f, isJson(f) ? 1 : 0);
for (let round = 0; round < MAX_ROUNDS; ++round) {
  let moved = 0;
  for (const f of self.keys()) {
    if (isJson(f)) continue;
    const callers = calls.get(f);
    if (!callers) continue;
    let weight = 0, sum = 0;
    for (const [caller, cost] of callers) {
      if (caller === f) continue;
      weight += cost;
      sum += cost * (share.get(caller) ?? 0);
    }
    const next = weight > 0 ? sum / weight : 0;
    moved = Math.max(moved, Math.abs(next - share.get(f)));
    share.set(f, next);
  }
  if (moved < SETTLED) break;
}
let jsonSelf = 0, jsonAll = 0;
const byFunction = [];
for (const [f, cost] of self) {
  const part = cost * share.get(f);
  jsonAll += part;
  if (isJson(f)) {
    jsonSelf += cost;
    byFunction.push([qualifiedName(f), cost]);
  }
}

const per = (n) => Math.round(n / requests);
const result = {
  requests,
  total_instructions: total,
  per_request: per(total),
  json_per_request: per(jsonAll),
  json_own_per_request: per(jsonSelf),
};
if (events > 0) {
  result.per_event = Math.round(total / events);
  result.json_per_event = Math.round(jsonAll / events);
}
process.stdout.write(`${JSON.stringify(result)}\n`);
const merged = new Map();
for (const [f, cost] of byFunction) merged.set(f, (merged.get(f) ?? 0) + cost);
const top = [...merged].sort((a, b) => b[1] - a[1]).slice(0, TOP);
for (const [f, cost] of top) process.stdout.write(`  ${String(per(cost)).padStart(8)}  ${f.slice(0, 150)}\n`);
