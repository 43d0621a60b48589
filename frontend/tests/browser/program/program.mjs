// The real program in browser mode with its real peers: the gateway simulator, the account
// simulator (both Linux builds) and pellorand itself, the Linux build or pellorand.exe under Wine.
// The program opens its page through PELLORAND_BROWSER, which here prints the address (with its
// one-time token) on the program's output: the test reads it there and gives it to Chromium, as a
// person's browser would be given it. Every process started is stopped, whatever a test did.
import { spawn, execFile } from 'node:child_process'
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'
import { promisify } from 'node:util'

const execFileP = promisify(execFile)
const here = (p) => new URL(p, import.meta.url).pathname

// CTest names the binaries of its own tree; run by hand, the tests take the test command's tree.
export const BIN = process.env.PELLORAND_BIN ?? here('../../../../build/test/pellorand')
export const GATEWAY_SIM = process.env.GATEWAY_SIM ?? here('../../../../build/test/tools/gateway-sim')
export const ACCOUNT_SIM = process.env.ACCOUNT_SIM ?? here('../../../../build/test/tools/account-sim')
// Under Wine: the Windows program, the script that runs it and the prefix.
export const WINE = process.env.PELLORAND_EXE
  ? { exe: process.env.PELLORAND_EXE, run: process.env.WINE_RUN, prefix: process.env.WINEPREFIX }
  : null

// A program under Wine, or under the sanitizers on a loaded machine, starts slowly.
export const WAIT_MS = 90_000

const LOG_ROOT = process.env.PELLORAND_TEST_LOGS ?? tmpdir()
mkdirSync(LOG_ROOT, { recursive: true })

// A secret made during a run (a key, a login token) that must never show up in any log.
export function registerSecret(value) {
  if (value) appendFileSync(join(LOG_ROOT, 'secrets.txt'), `${value}\n`)
}

/**
 * Tests that build each on the one before: after a failure the rest are skipped, naming it.
 * Usage: const step = steps(); step('name', async () => ...)
 */
export function steps() {
  let broken
  return (name, fn) =>
    test(name, async (t) => {
      if (broken) return t.skip(`needs the step that failed: ${broken}`)
      try {
        await fn()
      } catch (e) {
        broken = name
        throw e
      }
    })
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function waitUntil(what, fn, timeoutMs = WAIT_MS, everyMs = 100) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      const v = await fn()
      if (v) return v
    } catch (e) {
      last = e
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`)
    await sleep(everyMs)
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

// ------------------------------------------------------------------------------------- processes

const running = new Set()
process.on('exit', () => {
  for (const p of running) {
    try {
      p.child.kill('SIGKILL')
    } catch {
      // already gone
    }
  }
})

function track(child, name) {
  const proc = { child, name, output: '' }
  const append = (c) => {
    proc.output += c.toString()
  }
  child.stdout?.on('data', append)
  child.stderr?.on('data', append)
  proc.exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      running.delete(proc)
      writeFileSync(join(LOG_ROOT, `${name}-${child.pid}.txt`), proc.output)
      resolve({ code, signal })
    }),
  )
  running.add(proc)
  // The n-th (from 0) match of pattern in the output, once it is there.
  proc.match = async (pattern, n = 0, timeoutMs = WAIT_MS) => {
    const all = new RegExp(pattern.source, pattern.flags.includes('g') ? pattern.flags : `${pattern.flags}g`)
    const deadline = Date.now() + timeoutMs
    for (;;) {
      const found = [...proc.output.matchAll(all)]
      if (found.length > n) return found[n]
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`${name} ended (${child.exitCode ?? child.signalCode}) before printing ${pattern}:\n${proc.output}`)
      }
      if (Date.now() > deadline) throw new Error(`${name} printed no ${pattern} within ${timeoutMs} ms:\n${proc.output}`)
      await sleep(50)
    }
  }
  return proc
}

/** Stops every process the tests started that still runs. */
export async function stopAll() {
  await Promise.all([...running].map((p) => stop(p)))
}

export async function stop(proc, graceMs = 20_000) {
  if (!proc) return undefined
  if (proc.child.exitCode !== null || proc.child.signalCode !== null) return proc.exited
  proc.child.kill('SIGTERM')
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), graceMs)
  const r = await proc.exited
  clearTimeout(timer)
  return r
}

const lastLine = (text) => text.trimEnd().split(/\r?\n/).pop() ?? ''

/**
 * Stops the program as a person's stop does and checks that it ended cleanly: status 0 within the
 * wait, its output's last line the logger's closing line and its log's last line the server's.
 * Ctrl-C on Linux; under Wine the close message (taskkill without /F), since Wine hands SIGINT
 * only to a program's console and pellorand.exe, a GUI program, has none.
 */
export async function stopCleanly(proc, home) {
  if (WINE) {
    await execFileP(WINE.run, [WINE.prefix, 'taskkill', '/IM', 'pellorand.exe'])
  } else {
    proc.child.kill('SIGINT')
  }
  let timer
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), WAIT_MS)
  })
  const ended = await Promise.race([proc.exited, late])
  clearTimeout(timer)
  if (!ended) throw new Error(`${proc.name} did not stop within ${WAIT_MS} ms:\n${proc.output}`)
  if (ended.signal !== null || ended.code !== 0) {
    throw new Error(`${proc.name} ended with ${ended.signal ?? ended.code}:\n${proc.output}`)
  }
  if (!/logging shutdown completed$/.test(lastLine(proc.output))) {
    throw new Error(`${proc.name}'s output does not end with the logger's closing line:\n${proc.output}`)
  }
  const log = readFileSync(join(home, 'logs', 'user-agent.log'), 'utf8')
  if (!/server shutdown completed/.test(lastLine(log))) {
    throw new Error(`${proc.name}'s log does not end with the server's closing line: ${lastLine(log)}`)
  }
}

export async function startGatewaySim() {
  const { stdout } = await execFileP(ACCOUNT_SIM, ['--print-gateway-models'])
  const child = spawn(GATEWAY_SIM, ['--port', '0', '--http-port', '0', '--quiet', '--chunks', '4', '--models', stdout.trim()], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const proc = track(child, 'gateway-sim')
  const m = await proc.match(/gateway-sim listening ws=(\d+) http=(\d+)/)
  proc.wsUrl = `ws://127.0.0.1:${m[1]}/`
  return proc
}

export async function startAccountSim(gatewayUrl) {
  const child = spawn(ACCOUNT_SIM, ['--port', '0', '--gateway', gatewayUrl], { stdio: ['ignore', 'pipe', 'pipe'] })
  const proc = track(child, 'account-sim')
  const m = await proc.match(/account-sim listening port=(\d+)/)
  proc.baseUrl = `http://127.0.0.1:${m[1]}/api`
  return proc
}

// A folder of the run's own: the program's working folder, and its user folder (where the
// single-instance lock lives), so that runs beside each other never meet.
export function freshHome(prefix) {
  const dir = mkdtempSync(join(LOG_ROOT, `pellorand-${prefix}-`))
  for (const d of ['run', 'logs']) mkdirSync(join(dir, d), { mode: 0o700 })
  return dir
}

// The opener the program runs with the page's address as its last argument.
const OPENER = WINE ? 'cmd /c echo OPEN-PAGE' : 'printf "OPEN-PAGE %s\\n"'
const OPENED = /OPEN-PAGE "?(http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]+)/g

// A name the Windows program sees a file by: Wine shows the build machine's root as drive Z:.
export const hostPath = (p) => (WINE ? `Z:${p.replaceAll('/', '\\')}` : p)

/**
 * Starts the program in `home` (freshHome) on the local API port `apiPort`; `args` are its options
 * (the page in the browser by default), `env` more environment. proc.page(n) waits for the n-th
 * address it opened: {url, port}.
 */
export function startProgram(home, apiPort, { args = ['--ui', 'browser'], env = {}, name = 'pellorand' } = {}) {
  const full = {
    ...process.env,
    PELLORAND_HTTP_PORT: String(apiPort),
    PELLORAND_BROWSER: OPENER,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
    ...env,
  }
  const options = ['--log.path', hostPath(join(home, 'logs')), ...args]
  const [command, argv] = WINE ? [WINE.run, [WINE.prefix, WINE.exe, ...options]] : [BIN, options]
  const child = spawn(command, argv, { cwd: home, env: full, stdio: ['ignore', 'pipe', 'pipe'] })
  const proc = track(child, name)
  proc.page = async (n = 0) => {
    const m = await proc.match(OPENED, n)
    return { url: m[1], port: Number(m[2]) }
  }
  return proc
}

/**
 * The simulators and the program with its services pointed at account-sim, in a fresh home on a
 * free local API port, up to the first address it opened.
 */
export async function startWithPeers(prefix, args) {
  const run = {}
  run.gateway = await startGatewaySim()
  run.account = await startAccountSim(run.gateway.wsUrl)
  run.home = freshHome(prefix)
  run.apiPort = await freePort()
  run.program = startProgram(run.home, run.apiPort, {
    args,
    env: { PELLORAND_ACCOUNT_URL: run.account.baseUrl, PELLORAND_STATS_URL: run.account.baseUrl },
  })
  run.opened = await run.program.page(0)
  return run
}

// ------------------------------------------------------------------------------ the page's wire

/**
 * One request to the page's listener as any HTTP client can make it: every header as given (Host
 * and Origin included). Resolves {status, headers, body}.
 */
export function request(port, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path, method, headers: { Host: `127.0.0.1:${port}`, ...headers }, agent: false },
      (res) => {
        let data = ''
        res.setEncoding('utf8')
        res.on('data', (c) => (data += c))
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }))
      },
    )
    req.on('error', reject)
    if (body !== undefined) req.write(body)
    req.end()
  })
}

// The secret each session's first page got, by cookie.
const pageSecrets = new Map()

/**
 * Trades the opened address's token for the session cookie ("name=value") and loads the page once,
 * as the browser does, keeping the secret that first page gets for callApp.
 */
export async function session(page) {
  const u = new URL(page.url)
  const r = await request(page.port, u.pathname + u.search)
  if (r.status !== 303) throw new Error(`the token bought no session: ${r.status} ${r.body}`)
  const cookie = r.headers['set-cookie'][0].split(';')[0]
  const first = await request(page.port, '/', { headers: { Cookie: cookie } })
  const secret = /"pageSecret":"([^"]+)"/.exec(first.body)
  if (!secret) throw new Error(`the session's first page carries no secret: ${first.status}`)
  registerSecret(secret[1])
  pageSecrets.set(cookie, secret[1])
  return cookie
}

/** The secret of the session's first page (see session). */
export function pageSecret(cookie) {
  return pageSecrets.get(cookie)
}

/** A bound method called over HTTP as the page calls it: {status, body (parsed)}. */
export async function callApp(port, cookie, method, ...args) {
  const r = await request(port, `/bridge/App/${method}`, {
    method: 'POST',
    headers: {
      Cookie: cookie,
      Origin: `http://127.0.0.1:${port}`,
      'Content-Type': 'application/json',
      'X-Pellorand-Page': pageSecrets.get(cookie) ?? '',
    },
    body: JSON.stringify(args),
  })
  return { status: r.status, body: JSON.parse(r.body) }
}
