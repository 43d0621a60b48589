// Browser-test harness: a static server for dist/, Debian's chromium through
// playwright-core, an in-page fake of the bound methods, and fake remote services
// answered through request interception.
import http from 'node:http'
import { copyFileSync, mkdtempSync, readFileSync, existsSync, mkdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, dirname, normalize } from 'node:path'
import { after, before } from 'node:test'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..')
export const DIST = join(ROOT, 'dist')
export const SHOTS = join(ROOT, 'test-results', 'screenshots')
export const ACCOUNT = 'https://account.pellorand.invalid/api'
export const STATS = 'https://stats.pellorand.invalid/api'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ico': 'image/x-icon',
  '.gif': 'image/gif',
}

/** Serves dist/ on a free loopback port. */
export async function startServer(dir = DIST) {
  const served = []
  const server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    const rel = path === '/' ? '/index.html' : path
    const file = normalize(join(dir, rel))
    served.push(rel)
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' })
      res.end('not found')
      return
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' })
    res.end(readFileSync(file))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    url: `http://127.0.0.1:${port}/`,
    served,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve) }),
  }
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

/** A fresh browser; playwright gives each launch a new temporary user-data dir. */
export async function launchBrowser() {
  const artifacts = mkdtempSync(join(tmpdir(), 'pellorand-pw-'))
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, artifactsDir: artifacts })
  const close = browser.close.bind(browser)
  browser.close = async () => {
    await close()
    rmSync(artifacts, { recursive: true, force: true })
  }
  return browser
}

// ---------------------------------------------------------------- fake backend
// Runs in the page before its script: publishes window.pellorand.api.App with
// state kept like the native backend (catalogue grouped by name, null when empty;
// a key set; the identity). State survives reloads through sessionStorage.
function fakeBackendInit(opts) {
  const KEY = '__fake_backend'
  if (opts.seed && !sessionStorage.getItem('__seeded')) {
    sessionStorage.setItem('__seeded', '1')
    for (const [k, v] of Object.entries(opts.seed)) localStorage.setItem(k, v)
  }
  // A clock offset that tests can move: Date.now() = real + offset.
  const realNow = Date.now.bind(Date)
  Date.now = () => realNow() + Number(sessionStorage.getItem('__clock_offset') || 0)
  // Record what the page writes to the clipboard, then let the write go through.
  window.__copied = []
  if (navigator.clipboard && navigator.clipboard.writeText) {
    const orig = navigator.clipboard.writeText.bind(navigator.clipboard)
    navigator.clipboard.writeText = (t) => {
      window.__copied.push(String(t))
      return orig(t)
    }
  }
  window.__warnings = []
  const warn = console.warn.bind(console)
  console.warn = (...a) => {
    window.__warnings.push(a.map(String).join(' '))
    warn(...a)
  }
  if (opts.noBackend) {
    if (opts.config) window.pellorand = { config: opts.config }
    return
  }
  const load = () =>
    JSON.parse(sessionStorage.getItem(KEY) || 'null') || {
      names: [],
      groups: {},
      keys: opts.keys || [],
      identity: { id: 0, token: '' },
      calls: [],
      requests: [],
      nextRequestId: 1,
      unavailable: opts.unavailable || '',
    }
  const save = (s) => sessionStorage.setItem(KEY, JSON.stringify(s))
  const init = load()
  if (!sessionStorage.getItem(KEY)) {
    for (const m of opts.models || []) {
      if (!init.groups[m.name]) { init.groups[m.name] = []; init.names.push(m.name) }
      init.groups[m.name].push(m)
    }
    for (const r of opts.requests || []) init.requests.push({ ...r, id: init.nextRequestId++ })
    save(init)
  }
  const fields = ['id', 'name', 'provider', 'address', 'input_price', 'output_price', 'cache_price', 'latency', 'health_score', 'last_updated']
  const zero = { id: '', name: '', provider: '', address: '', input_price: 0, output_price: 0, cache_price: 0, latency: 0, health_score: 0, last_updated: 0 }
  const call = (name, args, fn) => {
    const s = load()
    // The bound methods receive JSON: undefined members vanish on the way, as they do in the shell.
    const wire = JSON.parse(JSON.stringify(args))
    s.calls.push({ name, args: wire, storage: { ...localStorage } })
    let result
    try {
      result = fn(s, ...wire)
    } catch (e) {
      save(s)
      return Promise.reject(new Error(e.message))
    }
    save(s)
    if (opts.fail && opts.fail.includes(name)) return Promise.reject(new Error('fake backend failure: ' + name))
    const delay = (opts.delays && opts.delays[name]) || opts.delay || 5
    return new Promise((resolve) => setTimeout(() => resolve(result === undefined ? null : JSON.parse(JSON.stringify(result))), delay))
  }

  // ---- the request history, checked and answered as the program's contract says
  const checkArg = (method, arg, types) => {
    if (arg === null || arg === undefined) return {}
    if (typeof arg !== 'object' || Array.isArray(arg)) throw new Error(`${method}: the argument must be an object or null`)
    for (const [k, v] of Object.entries(arg)) {
      const want = types[k]
      if (!want) throw new Error(`${method}: unknown key "${k}"`)
      if (want === 'string' && typeof v !== 'string') throw new Error(`${method}: "${k}" must be a string`)
      if (want === 'int' && !Number.isInteger(v)) throw new Error(`${method}: "${k}" must be an integer`)
    }
    if (arg.from > 0 && arg.to > 0 && arg.from > arg.to) throw new Error(`${method}: "from" must not be after "to"`)
    return arg
  }
  const rank = (samples, q) => {
    if (samples.length === 0) return null
    const sorted = samples.slice().sort((a, b) => a - b)
    return sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)]
  }
  const stats = (recs) => {
    const fb = recs.map((r) => r.first_byte_ms).filter((v) => v !== null)
    const tot = recs.map((r) => r.total_ms)
    const failed = recs.filter((r) => !r.ok).length
    return {
      count: recs.length,
      failed,
      error_rate: recs.length ? failed / recs.length : 0,
      first_byte_p50: rank(fb, 0.5),
      first_byte_p95: rank(fb, 0.95),
      total_p50: rank(tot, 0.5),
      total_p95: rank(tot, 0.95),
    }
  }
  const maskKey = (k) => (k === '' ? '' : k.length < 12 ? '****' : k.slice(0, 4) + '****' + k.slice(-4))
  const history = {
    ListRequests: (s, query) => {
      const q = checkArg('ListRequests', query, { model: 'string', outcome: 'string', key: 'string', from: 'int', to: 'int', page: 'int', size: 'int' })
      if (q.outcome !== undefined && !['', 'ok', 'failed'].includes(q.outcome))
        throw new Error(`ListRequests: "outcome" must be "ok", "failed" or "", got "${q.outcome}"`)
      const page = q.page ?? 1
      const size = q.size ?? 20
      if (page < 1) throw new Error(`ListRequests: "page" must be at least 1, got ${page}`)
      if (size < 1 || size > 200) throw new Error(`ListRequests: "size" must be 1..200, got ${size}`)
      if (s.unavailable) return { records: [], total: 0, page, size, unavailable: s.unavailable }
      const hits = s.requests
        .filter((r) => !q.model || r.model === q.model)
        .filter((r) => !q.outcome || (q.outcome === 'ok') === r.ok)
        .filter((r) => !q.key || r.key === q.key)
        .filter((r) => !(q.from > 0) || r.started_at >= q.from)
        .filter((r) => !(q.to > 0) || r.started_at < q.to)
        .sort((a, b) => b.started_at - a.started_at || b.id - a.id)
      return { records: hits.slice((page - 1) * size, page * size), total: hits.length, page, size, unavailable: '' }
    },
    RequestSummary: (s, range) => {
      const r = checkArg('RequestSummary', range, { from: 'int', to: 'int', buckets: 'int' })
      const to = r.to ?? Date.now()
      const from = r.from ?? to - 3600000
      const buckets = r.buckets ?? 24
      if (buckets < 1 || buckets > 200) throw new Error(`RequestSummary: "buckets" must be 1..200, got ${buckets}`)
      if (from > to) throw new Error('RequestSummary: "from" must not be after "to"')
      const empty = { from, to, overall: stats([]), models: [], series: [], unavailable: s.unavailable }
      if (s.unavailable) return empty
      const inRange = s.requests.filter((x) => x.started_at >= from && x.started_at < to)
      const names = [...new Set(inRange.map((x) => x.model))]
      const models = names
        .map((m) => ({ model: m, ...stats(inRange.filter((x) => x.model === m)) }))
        .sort((a, b) => b.count - a.count || a.model.localeCompare(b.model))
      const width = (to - from) / buckets
      const series = Array.from({ length: buckets }, (_, i) => {
        const start = Math.floor(from + i * width)
        const end = i === buckets - 1 ? to : Math.floor(from + (i + 1) * width)
        const st = stats(inRange.filter((x) => x.started_at >= start && x.started_at < end))
        return { start, end, count: st.count, failed: st.failed, first_byte_p50: st.first_byte_p50, first_byte_p95: st.first_byte_p95 }
      })
      return { ...empty, overall: stats(inRange), models, series }
    },
    // The program writes the file; the page hears where and how many.
    ExportRequests: (s, query, format) => {
      if (!['jsonl', 'csv'].includes(format)) throw new Error(`ExportRequests: the format must be jsonl or csv, got "${format}"`)
      if (opts.exportFails) throw new Error(`ExportRequests: ${opts.exportFails}`)
      const { total } = history.ListRequests(s, { ...(query || {}), page: 1, size: 200 })
      return { path: `/home/person/Downloads/pellorand-requests-20261218-101500.${format}`, count: total }
    },
    ClearRequests: (s) => {
      if (s.unavailable) return { removed: 0, unavailable: s.unavailable }
      const removed = s.requests.length
      s.requests = []
      return { removed, unavailable: '' }
    },
    LocalApi: () => ({ base_url: opts.baseUrl || 'http://127.0.0.1:8833/v1' }),
    // What pellorand keeps in memory of the recent calls: opts.recent maps a record's id to its bodies.
    RecentCall: (s, id) => {
      const kept = (opts.recent || {})[id]
      return kept ? { kept: true, ...kept } : { kept: false, calls: 100, bytes: 16 * 1024 * 1024 }
    },
    RerunRequest: (s, id) => {
      const kept = (opts.recent || {})[id]
      if (!kept) throw new Error(`RerunRequest: record ${id}: its request is no longer kept`)
      if (opts.rerunFails) throw new Error(`RerunRequest: ${opts.rerunFails}`)
      return opts.rerun ?? { status: 200, failure: '', ms: 12, stream: kept.stream, answer: kept.answer }
    },
    TestConnection: (s, key, model) => {
      const found = (s.groups[model] || [])[0]
      let res
      if (opts.testConnection) res = { ...opts.testConnection }
      else if (!s.keys.includes(key)) res = { ok: false, status: 400, outcome: 'token validation failed', ms: 3, reply: '' }
      else if (!found) res = { ok: false, status: 400, outcome: 'model not found', ms: 4, reply: '' }
      else res = { ok: true, status: 200, outcome: 'ok', ms: 42, reply: 'echo: 你好' }
      if (!s.unavailable && res.status !== 0) {
        s.requests.push({
          id: s.nextRequestId++,
          started_at: Date.now(),
          route: '/v1/chat/completions',
          model,
          key: maskKey(key),
          stream: false,
          status: res.status,
          outcome: res.outcome,
          ok: res.ok,
          first_byte_ms: res.ok ? res.ms - 2 : 1,
          total_ms: res.ms,
          events: 0,
          bytes_in: 72,
          bytes_out: res.ok ? 310 : res.outcome.length,
          gateway: res.ok && found ? found.address : '',
        })
      }
      return res
    },
  }
  // Tests change the history while the page runs (new calls land, the database goes away).
  window.__fakeHistory = {
    add: (records) => {
      const s = load()
      for (const r of records) s.requests.push({ ...r, id: s.nextRequestId++ })
      save(s)
    },
    setUnavailable: (reason) => {
      const s = load()
      s.unavailable = reason
      save(s)
    },
  }
  window.pellorand = {
    config: opts.config,
    api: {
      App: {
        ListModels: () => call('ListModels', [], (s) => {
          const out = []
          for (const n of s.names) for (const m of s.groups[n] || []) out.push(m)
          return out.length ? out : null
        }),
        AddModel: (m) => call('AddModel', [m], (s) => {
          const rec = { ...zero }
          for (const f of fields) if (m && m[f] !== undefined) rec[f] = m[f]
          if (!s.groups[rec.name]) { s.groups[rec.name] = []; s.names.push(rec.name) }
          s.groups[rec.name].push(rec)
        }),
        DeleteModel: (id, name) => call('DeleteModel', [id, name], (s) => {
          if (!s.groups[name]) return
          const keep = s.groups[name].filter((r) => r.id !== id)
          if (keep.length) s.groups[name] = keep
          else { delete s.groups[name]; s.names = s.names.filter((n) => n !== name) }
        }),
        Login: (u) => call('Login', [u], (s) => { s.identity = { id: Number(u && u.id) || 0, token: String((u && u.token) || '') } }),
        Logout: () => call('Logout', [], (s) => { s.identity = { ...s.identity, token: '' } }),
        LoginExpired: (u) => call('LoginExpired', [u], (s) => {
          if (u && s.identity.id === u.id && s.identity.token === u.token) s.identity = { ...s.identity, token: '' }
        }),
        SetLanguage: (locale) => call('SetLanguage', [locale], (s) => {
          if (locale !== 'zh-Hans' && locale !== 'en') throw new Error(`SetLanguage: takes "zh-Hans" or "en", got "${locale}"`)
          s.language = locale
        }),
        ListKeys: () => call('ListKeys', [], (s) => s.keys.slice()),
        AddKeys: (keys) => call('AddKeys', [keys], (s) => { for (const k of keys || []) if (!s.keys.includes(k)) s.keys.push(k) }),
        DelKey: (k) => call('DelKey', [k], (s) => { s.keys = s.keys.filter((x) => x !== k) }),
        ListRequests: (query) => call('ListRequests', [query], history.ListRequests),
        RequestSummary: (range) => call('RequestSummary', [range], history.RequestSummary),
        ClearRequests: () => call('ClearRequests', [], history.ClearRequests),
        ExportRequests: (query, format) => call('ExportRequests', [query, format], history.ExportRequests),
        LocalApi: () => call('LocalApi', [], history.LocalApi),
        RecentCall: (id) => call('RecentCall', [id], history.RecentCall),
        RerunRequest: (id) => call('RerunRequest', [id], history.RerunRequest),
        TestConnection: (key, model) => call('TestConnection', [key, model], history.TestConnection),
        ListModelNames: () => call('ListModelNames', [], (s) => s.modelNames ?? []),
        SetModelNames: (rules) => call('SetModelNames', [rules], (s) => {
          s.modelNames = rules
          return rules
        }),
      },
    },
  }
}

// --------------------------------------------------------------- fake services
export function marketRow(i, prefix = 'model', extra = {}) {
  const n = String(i).padStart(3, '0')
  return {
    info_model_id: `${prefix}-id-${n}`,
    provider_provider_id: `prov-${i % 4}`,
    info_name: `${prefix}-${n}`,
    info_address: `wss://gw${i % 3}.pellorand.invalid/ws`,
    info_input_price: ((i * 37) % 20) * 125 + 100,
    info_output_price: ((i * 53) % 20) * 250 + 200,
    info_cache_price: (i % 5) * 10,
    info_last_update: i % 7 === 0 ? 0 : 1700000000 + i * 3600,
    ...extra,
  }
}

export function defaultMarket() {
  const pub = []
  for (let i = 1; i <= 120; i++) pub.push(marketRow(i))
  pub[0] = { ...pub[0], info_name: 'Qwen-Max', info_input_price: 1250, info_output_price: 100 }
  pub[1] = { ...pub[1], info_name: 'DeepSeek-Chat', info_input_price: 50 }
  pub[2] = { ...pub[2], info_name: 'qwen-turbo', info_input_price: 300 }
  const priv = [marketRow(1, 'private'), marketRow(2, 'private'), marketRow(3, 'private')]
  return { '0': pub, '1': priv }
}

export class FakeServices {
  constructor(opts = {}) {
    this.requests = []
    this.captchaSeq = 0
    this.keyLines = opts.keyLines ?? []
    this.market = opts.market ?? defaultMarket()
    this.selected = { '0': opts.selectedPublic ?? [], '1': opts.selectedPrivate ?? [] }
    this.isPrivate = opts.isPrivate ?? 0
    this.daily = opts.daily ?? { request_count: 42, total_tokens: 1234567, total_cost: 12345, history_cost: 98765432 }
    this.trend =
      opts.trend ??
      ((days) =>
        Array.from({ length: Number(days) }, (_, i) => ({
          date: `2024-01-${String(i + 1).padStart(2, '0')}`,
          total_cost: i === 0 ? 12345 : (i * 1371) % 9000,
          ...(i === 1 ? {} : { request_count: (i * 7) % 40 }),
        })))
    this.overrides = {}
  }

  /** Override one path: fn(request) returns {status, body, headers} or undefined to fall through. */
  on(path, fn) {
    this.overrides[path] = fn
  }

  find(path) {
    return this.requests.filter((r) => r.path === path)
  }

  rowsFor(type) {
    return this.market[type]
  }

  handleAccount(path, body) {
    const ok = (data) => ({ body: { errcode: 0, errmsg: '', data } })
    const type = String(this.isPrivate)
    switch (path) {
      case '/system/graphCode':
        this.captchaSeq += 1
        return ok({ code: `Xy${this.captchaSeq}z` })
      case '/system/phoneCode':
        return ok('验证码已发送至 ' + body.phone)
      case '/system/phoneLogin':
        return {
          body: { errcode: 0, errmsg: '', data: { user_info: { is_admin: 0, is_private: this.isPrivate } } },
          headers: { id: '10086', jwt: 'jwt-token-abc' },
        }
      case '/system/query': {
        const rows = this.rowsFor(type)
        return ok([rows.slice(body.skip, body.skip + body.limit), [{ total_count: rows.length }]])
      }
      case '/user/userGetSelectLLMInfo': {
        const rows = this.selected[type]
          .map((id) => this.rowsFor(type).find((r) => r.info_model_id === id))
          .filter(Boolean)
          .map((r) => ({
            model_id: r.info_model_id,
            name: r.info_name,
            address: r.info_address,
            input_price: r.info_input_price,
            output_price: r.info_output_price,
            cache_price: r.info_cache_price,
            last_update: r.info_last_update,
          }))
        return ok([rows, [{ total_count: rows.length }]])
      }
      case '/user/userSaveLLMInfo':
        this.selected[type] = body.select_models[0].model_ids.slice()
        return ok(null)
      case '/user/userSetPrivateModel':
        this.isPrivate = Number(body.enable)
        return ok(null)
      case '/user/userGetApiKeys':
        return ok({ api_keys: this.keyLines.slice() })
      case '/user/userSaveApiKeys':
        this.keyLines = body.api_keys.slice()
        return ok(null)
      default:
        return { status: 404, body: { errcode: 404, errmsg: 'no such path' } }
    }
  }

  handleStats(path, query) {
    switch (path) {
      case '/daily':
        return { body: { code: 0, errmsg: '', content: this.daily } }
      case '/trend':
        return { body: { code: 0, errmsg: '', content: this.trend(query.days) } }
      default:
        return { status: 404, body: { code: 404, errmsg: 'no such path' } }
    }
  }

  async install(page, { account = ACCOUNT, stats = STATS } = {}) {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'Content-Type, jwt, id',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      'Access-Control-Expose-Headers': 'id, jwt',
    }
    const handler = (service, base) => async (route) => {
      const req = route.request()
      if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors })
      const url = new URL(req.url())
      const path = url.pathname.slice(new URL(base).pathname.length)
      const query = Object.fromEntries(url.searchParams)
      let body = null
      try {
        body = req.postDataJSON()
      } catch {
        body = req.postData()
      }
      const headers = await req.allHeaders()
      const record = { service, method: req.method(), path, query, body, headers, at: Date.now() }
      this.requests.push(record)
      let reply = this.overrides[path]?.(record)
      if (!reply) reply = service === 'account' ? this.handleAccount(path, body ?? {}) : this.handleStats(path, query)
      if (reply.abort) return route.abort('failed')
      if (reply.delay) await new Promise((r) => setTimeout(r, reply.delay))
      return route.fulfill({
        status: reply.status ?? 200,
        headers: { ...cors, 'Content-Type': 'application/json', ...(reply.headers ?? {}) },
        body: JSON.stringify(reply.body ?? {}),
      })
    }
    await page.route(`${account}/**`, handler('account', account))
    await page.route(`${stats}/**`, handler('stats', stats))
  }
}

// ------------------------------------------------------------------- sessions
export const LOGGED_IN = { pl_admin_token: 'stored-token', pl_user_id: '4242' }

/** Backend catalogue records, one model of each name, each behind a gateway of its own. */
export const catalogue = (names) =>
  names.map((name, i) => ({ id: `id-${i}`, name, provider: 'sim', address: `ws://127.0.0.1:910${i}/`, input_price: 0, output_price: 0, cache_price: 0, latency: 0, health_score: 0, last_updated: 0 }))

/**
 * Opens the page in a fresh context.
 * opts: seed (local storage), backend {models, keys, fail, delay, delays, noBackend, config, requests, unavailable,
 * baseUrl, testConnection}, services (FakeServices), hash, clock, beforeLoad (page => ..., before the page loads)
 */
async function openPage(browser, baseUrl, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 733 }, locale: 'zh-CN' })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl.replace(/\/$/, '') })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  const services = opts.services ?? new FakeServices()
  await services.install(page, opts.serviceUrls)
  if (opts.clock) await page.clock.install()
  await page.addInitScript(fakeBackendInit, { seed: opts.seed, ...(opts.backend ?? {}) })
  await opts.beforeLoad?.(page)
  await page.goto(baseUrl + (opts.hash ?? ''))
  return { context, page, services, errors }
}

/**
 * One static server and one browser for all the tests of the calling file, started before the
 * first and closed after the last. `open(opts)` is openPage against them; `served` lists the
 * paths the server has handed out.
 */
export function browserSuite() {
  let server
  let browser
  before(async () => {
    server = await startServer()
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await server?.close()
  })
  return {
    open: (opts) => openPage(browser, server.url, opts),
    get served() {
      return server.served
    },
  }
}

export async function backendState(page) {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem('__fake_backend') || 'null'))
}

export async function backendCalls(page, name) {
  const s = await backendState(page)
  const calls = s ? s.calls : []
  return name ? calls.filter((c) => c.name === name) : calls
}

export async function backendModels(page) {
  const s = await backendState(page)
  const out = []
  for (const n of s.names) for (const m of s.groups[n]) out.push(m)
  return out
}

/** Waits until the full-window loading overlay is gone and the page is quiet. */
export async function settle(page, ms = 150) {
  await page.waitForTimeout(ms)
  await page.waitForFunction(() => !document.querySelector('.el-loading-mask.is-fullscreen'), null, { timeout: 15000 })
  await page.waitForTimeout(50)
}

/**
 * Opens a select and returns the texts of its options. Dropdowns open and close with a transition
 * and the options may fill in after one shows: wait until no other dropdown is still fading out,
 * then read until `count` options are there (or 5 s have passed, and the assertion shows what was).
 */
export async function openChoices(page, selector, count) {
  const open = page.locator('.el-select-dropdown:visible')
  const deadline = Date.now() + 5000
  while ((await open.count()) > 0 && Date.now() < deadline) await page.waitForTimeout(50)
  await page.click(selector)
  const items = open.locator('.el-select-dropdown__item')
  for (;;) {
    const texts = (await items.allTextContents()).map((s) => s.trim())
    if (texts.length >= count || Date.now() > deadline + 5000) return texts
    await page.waitForTimeout(50)
  }
}

/** Picks the option showing `optionText` in the select with class `selectClass`, and lets the page catch up. */
export async function choose(page, selectClass, optionText) {
  await page.click(`.${selectClass}`)
  await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: optionText }).first().click()
  await settle(page, 300)
}

export async function waitForNotification(page, text) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('.el-notification__content')].some((e) => e.textContent.trim() === t),
    text,
    { timeout: 10000 },
  )
}

export async function notificationTexts(page) {
  return page.$$eval('.el-notification__content', (els) => els.map((e) => e.textContent.trim()))
}

export async function waitForMessage(page, text) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('.el-message .el-message__content')].some((e) => e.textContent.trim() === t),
    text,
    { timeout: 10000 },
  )
}

/** The type class of the message bar showing this text (success, warning, info, error). */
export async function messageType(page, text) {
  return page.$$eval(
    '.el-message',
    (els, t) => {
      const el = els.find((e) => e.querySelector('.el-message__content')?.textContent.trim() === t)
      if (!el) return null
      const m = el.className.match(/el-message--(success|warning|info|error)/)
      return m ? m[1] : null
    },
    text,
  )
}

export async function notificationType(page, text) {
  return page.$$eval(
    '.el-notification',
    (els, t) => {
      const el = els.find((e) => e.querySelector('.el-notification__content')?.textContent.trim() === t)
      if (!el) return null
      const icon = el.querySelector('.el-notification__icon')
      const m = icon?.className.match(/el-notification--(success|warning|info|error)/)
      return m ? m[1] : null
    },
    text,
  )
}

/** Everything the page shows as text: what is rendered, and the placeholders of visible inputs. */
export async function renderedText(page) {
  return page.evaluate(() => {
    const placeholders = [...document.querySelectorAll('input[placeholder], textarea[placeholder]')]
      .filter((e) => e.offsetParent !== null)
      .map((e) => e.getAttribute('placeholder'))
    return [document.body.innerText, ...placeholders].join('\n')
  })
}

/**
 * The page's two languages as the tests open them: the shell's setting, and the date style the
 * page shows in each (a date, or a date and time to the minute, second or millisecond; the year
 * left out where a list spans a week at most).
 */
export const LANGUAGES = {
  zh: { config: {}, date: /^(\d{4}-)?\d{2}-\d{2}( \d{2}:\d{2}(:\d{2}(\.\d{3})?)?)?$/ },
  en: { config: { locale: 'en' }, date: /^[A-Z][a-z]{2} \d{1,2}(, \d{4})?(, \d{2}:\d{2}(:\d{2}(\.\d{3})?)?)?$/ },
}

export async function clearToasts(page) {
  await page.evaluate(() => {
    document.querySelectorAll('.el-notification, .el-message').forEach((e) => e.remove())
  })
}

/** A screenshot of the page, or of one element when given its locator. */
export async function shot(target, name) {
  mkdirSync(SHOTS, { recursive: true })
  await target.screenshot({ path: join(SHOTS, `${name}.png`) })
}

/**
 * Copies a screenshot taken by `shot` into the pictures the README shows, only when asked for
 * (PELLORAND_DOC_SHOTS=1): a test run leaves the checkout as it found it.
 */
export function copyToDocs(shotName, docName = shotName) {
  if (!process.env.PELLORAND_DOC_SHOTS) return
  const images = join(ROOT, '..', 'docs', 'images')
  mkdirSync(images, { recursive: true })
  copyFileSync(join(SHOTS, `${shotName}.png`), join(images, `${docName}.png`))
}

// ------------------------------------------------------------ request history
/** A history record as the program writes it; `at` is its start in Unix ms. */
export function makeRecord(at, extra = {}) {
  const ok = extra.outcome === undefined || extra.outcome === 'ok'
  return {
    started_at: at,
    route: '/v1/chat/completions',
    model: 'sim-chat',
    key: 'sk-a****dddd',
    stream: false,
    status: ok ? 200 : 400,
    outcome: 'ok',
    ok,
    first_byte_ms: ok ? 120 : null,
    total_ms: ok ? 180 : 15,
    events: 0,
    bytes_in: 96,
    bytes_out: ok ? 412 : 23,
    gateway: ok ? 'ws://127.0.0.1:9100/' : '',
    ...extra,
  }
}

/** Makes the page believe its window was hidden or shown again, as a minimised window is. */
export async function setVisibility(page, state) {
  await page.evaluate((st) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => st })
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => st === 'hidden' })
    document.dispatchEvent(new Event('visibilitychange'))
  }, state)
}
