// The snippets are run for real: curl and the environment lines by bash (curl replaced by a
// function that prints its arguments), the Python and Node programs against a stand-in
// `openai` module that records what the client was given.
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import { CODEX_KEY_VARIABLE, SAMPLE_PROMPT, buildSnippets, knownLimits, shellQuote } from '@/utils/snippets'

const KEY = 'sk-0123456789abcdefghijklmnopqrstuv'
const CASES = [
  { name: 'plain', baseUrl: 'http://127.0.0.1:8833/v1', model: 'sim-chat' },
  { name: 'awkward model and a closing slash', baseUrl: 'http://127.0.0.1:9000/v1/', model: `it's "q"\\ $HOME \`x\` 模型` },
]
const wantMessages = [{ role: 'user', content: SAMPLE_PROMPT }]

const work = mkdtempSync(join(tmpdir(), 'pellorand-snippets-'))
afterAll(() => rmSync(work, { recursive: true, force: true }))

const PY_STAND_IN = `
import sys, types, json, atexit
seen = {}
class _Completions:
    def create(self, **kw):
        seen['create'] = kw
        return types.SimpleNamespace(choices=[types.SimpleNamespace(message=types.SimpleNamespace(content='pong'))])
class OpenAI:
    def __init__(self, **kw):
        seen['client'] = kw
        self.chat = types.SimpleNamespace(completions=_Completions())
mod = types.ModuleType('openai'); mod.OpenAI = OpenAI; sys.modules['openai'] = mod
atexit.register(lambda: sys.stderr.write(json.dumps(seen)))
`

const NODE_STAND_IN = `
const seen = {}
process.on('exit', () => process.stderr.write(JSON.stringify(seen)))
export default class OpenAI {
  constructor(opts) {
    seen.client = opts
    this.chat = { completions: { create: async (body) => { seen.create = body; return { choices: [{ message: { content: 'pong' } }] } } } }
  }
}
`

function run(cmd: string, args: string[], cwd = work): { out: string; err: string } {
  const r = spawnSync(cmd, args, { cwd, encoding: 'utf8' })
  expect(r.status, r.stderr).toBe(0)
  return { out: r.stdout, err: r.stderr }
}

describe.each(CASES)('snippets ($name)', ({ baseUrl, model }) => {
  const s = buildSnippets({ baseUrl, key: KEY, model })
  const base = baseUrl.replace(/\/$/, '')

  it('curl: the right URL, key, content type and body reach curl', () => {
    const args = execFileSync('bash', ['-c', `curl() { printf '%s\\0' "$@"; }\n${s.curl}`], { encoding: 'utf8' })
      .split('\0')
      .slice(0, -1)
    expect(args).toHaveLength(7)
    expect(args.slice(0, 6)).toEqual([
      `${base}/chat/completions`,
      '-H',
      `Authorization: Bearer ${KEY}`,
      '-H',
      'Content-Type: application/json',
      '-d',
    ])
    expect(JSON.parse(args[6])).toEqual({ model, messages: wantMessages })
  })

  it('environment: both variables as the openai clients read them', () => {
    const out = execFileSync('bash', ['-c', `${s.env}\nprintf '%s\\0%s' "$OPENAI_BASE_URL" "$OPENAI_API_KEY"`], { encoding: 'utf8' })
    expect(out.split('\0')).toEqual([base, KEY])
  })

  it('Python: the client gets the base URL and key, the call the model and message', () => {
    const { out, err } = run('python3', ['-c', PY_STAND_IN + s.python])
    expect(out.trim()).toBe('pong')
    expect(JSON.parse(err)).toEqual({ client: { base_url: base, api_key: KEY }, create: { model, messages: wantMessages } })
  })

  it('Node: the client gets the base URL and key, the call the model and message', () => {
    const dir = mkdtempSync(join(work, 'node-'))
    mkdirSync(join(dir, 'node_modules', 'openai'), { recursive: true })
    writeFileSync(join(dir, 'node_modules', 'openai', 'package.json'), '{"name":"openai","type":"module","main":"index.js"}')
    writeFileSync(join(dir, 'node_modules', 'openai', 'index.js'), NODE_STAND_IN)
    writeFileSync(join(dir, 'main.mjs'), s.node)
    const { out, err } = run(process.execPath, ['main.mjs'], dir)
    expect(out.trim()).toBe('pong')
    expect(JSON.parse(err)).toEqual({ client: { baseURL: base, apiKey: KEY }, create: { model, messages: wantMessages } })
  })
})

describe.each(CASES)('agent set-up ($name)', ({ baseUrl, model }) => {
  const s = buildSnippets({ baseUrl, key: KEY, model })
  const base = baseUrl.replace(/\/$/, '')
  const root = base.replace(/\/v1$/, '')

  it('Claude Code: the Anthropic variables, read by bash, name the local API without /v1', () => {
    const script = s.claude.replace(/\nclaude$/, '')
    const out = execFileSync(
      'bash',
      ['-c', `${script}\nprintf '%s\\0' "$ANTHROPIC_BASE_URL" "$ANTHROPIC_AUTH_TOKEN" "$ANTHROPIC_MODEL" "$ANTHROPIC_DEFAULT_HAIKU_MODEL"`],
      { encoding: 'utf8' },
    )
    expect(out.split('\0').slice(0, -1)).toEqual([root, KEY, model, model])
    expect(s.claude.endsWith('\nclaude')).toBe(true)
  })

  it('Codex: config.toml parses to a Responses provider at the base URL, the key by its variable', () => {
    const r = spawnSync('python3', ['-c', 'import sys, tomllib, json; print(json.dumps(tomllib.loads(sys.stdin.read())))'], {
      input: s.codex,
      encoding: 'utf8',
    })
    expect(r.status, r.stderr).toBe(0)
    const config = JSON.parse(r.stdout)
    expect(config).toMatchObject({
      model,
      model_provider: 'pellorand',
      model_providers: { pellorand: { base_url: base, env_key: CODEX_KEY_VARIABLE, wire_api: 'responses' } },
    })
    expect(config.model_context_window).toBeUndefined()
    expect(s.codex).toContain(`export ${CODEX_KEY_VARIABLE}=${shellQuote(KEY)}`)
  })

  it('opencode: opencode.json names the provider, its address, key and model', () => {
    const config = JSON.parse(s.opencode)
    expect(config.model).toBe(`pellorand/${model}`)
    expect(config.provider.pellorand.options).toEqual({ baseURL: base, apiKey: KEY })
    expect(config.provider.pellorand.models[model]).toEqual({ name: model })
  })

  it('other programs: the address, key, model and each route', () => {
    for (const line of [base, KEY, model, `${base}/responses`, `${root}/v1/messages`]) expect(s.generic).toContain(line)
  })
})

describe('known model limits', () => {
  it('fill in the context window where the family is known, and only there', () => {
    const s = buildSnippets({ baseUrl: 'http://127.0.0.1:8833/v1', key: KEY, model: 'GPT-4o-mini' })
    expect(s.codex).toContain('model_context_window = 128000')
    expect(JSON.parse(s.opencode).provider.pellorand.models['GPT-4o-mini'].limit).toEqual({ context: 128000, output: 16384 })
    expect(knownLimits('gpt-4.1-mini')?.context).toBe(1047576)
    expect(knownLimits('sim-chat')).toBeNull()
  })
})

describe('shellQuote', () => {
  it('leaves plain words bare and quotes the rest', () => {
    expect(shellQuote('http://127.0.0.1:8833/v1')).toBe('http://127.0.0.1:8833/v1')
    expect(shellQuote(KEY)).toBe(KEY)
    expect(shellQuote('a b')).toBe("'a b'")
    expect(shellQuote("it's")).toBe(`'it'\\''s'`)
    expect(shellQuote('')).toBe("''")
  })
})
