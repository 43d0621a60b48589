// Ready-to-run client code for the local API, for a chosen key and model.

/** The question every snippet asks unless told another: short, so a first call is cheap. */
export const SAMPLE_PROMPT = '你好'

export interface SnippetInput {
  baseUrl: string
  key: string
  model: string
  /** The question, in the page's language; SAMPLE_PROMPT when absent. */
  prompt?: string
}

export type SnippetKind = 'curl' | 'python' | 'node' | 'env' | 'claude' | 'codex' | 'opencode' | 'generic'
export const SNIPPET_KINDS: SnippetKind[] = ['curl', 'python', 'node', 'env', 'claude', 'codex', 'opencode', 'generic']

/** The provider name that the agents' configurations give the local API. */
export const PROVIDER = 'pellorand'
/** The variable that holds the key for Codex, which reads it from the environment. */
export const CODEX_KEY_VARIABLE = 'PELLORAND_API_KEY'

/** What an agent is told of a model it cannot look up itself: tokens in and out. */
export interface ModelLimits {
  context: number
  output: number
}

// Published limits of well-known model families, longest prefix first: the program learns no
// limits from the gateways, and an agent that is told none guesses (and warns).
const KNOWN_LIMITS: [string, ModelLimits][] = [
  ['gpt-4.1', { context: 1047576, output: 32768 }],
  ['gpt-4o', { context: 128000, output: 16384 }],
  ['gpt-5', { context: 400000, output: 128000 }],
  ['o3', { context: 200000, output: 100000 }],
  ['o4-mini', { context: 200000, output: 100000 }],
  ['claude-', { context: 200000, output: 32000 }],
  ['deepseek-', { context: 128000, output: 8192 }],
  ['gemini-2.5', { context: 1048576, output: 65536 }],
]

/** The limits of a model whose family the page knows (the name's case is ignored); null otherwise. */
export function knownLimits(model: string): ModelLimits | null {
  const name = model.toLowerCase()
  const hit = KNOWN_LIMITS.find(([prefix]) => name.startsWith(prefix))
  return hit ? hit[1] : null
}

/** A quoted TOML basic string. */
export function tomlString(text: string): string {
  return '"' + text.replace(/[\\"]/g, (c) => '\\' + c).replace(/[\u0000-\u001f\u007f]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')) + '"'
}

/** The base URL without its closing "/v1": Anthropic's clients add "/v1/messages" themselves. */
export function anthropicBase(baseUrl: string): string {
  return trimBase(baseUrl).replace(/\/v1$/, '')
}

const SHELL_SAFE = /^[A-Za-z0-9_@%+=:,./-]+$/

/** A word for a POSIX shell: bare when it cannot be misread, else in single quotes. */
export function shellQuote(text: string): string {
  if (SHELL_SAFE.test(text)) return text
  return "'" + text.replace(/'/g, `'\\''`) + "'"
}

/** The base URL without a closing slash, so paths can be appended. */
export function trimBase(baseUrl: string): string {
  return baseUrl.replace(/\/+$/, '')
}

export function buildSnippets({ baseUrl, key, model, prompt = SAMPLE_PROMPT }: SnippetInput): Record<SnippetKind, string> {
  const base = trimBase(baseUrl)
  const body = JSON.stringify({ model, messages: [{ role: 'user', content: prompt }] })
  // JSON string literals are valid string literals in Python and JavaScript alike.
  const lit = JSON.stringify
  return {
    curl: [
      `curl ${shellQuote(base + '/chat/completions')} \\`,
      `  -H ${shellQuote('Authorization: Bearer ' + key)} \\`,
      `  -H 'Content-Type: application/json' \\`,
      `  -d ${shellQuote(body)}`,
    ].join('\n'),
    python: [
      'from openai import OpenAI',
      '',
      `client = OpenAI(base_url=${lit(base)}, api_key=${lit(key)})`,
      'reply = client.chat.completions.create(',
      `    model=${lit(model)},`,
      `    messages=[{"role": "user", "content": ${lit(prompt)}}],`,
      ')',
      'print(reply.choices[0].message.content)',
    ].join('\n'),
    node: [
      "import OpenAI from 'openai'",
      '',
      `const client = new OpenAI({ baseURL: ${lit(base)}, apiKey: ${lit(key)} })`,
      'const reply = await client.chat.completions.create({',
      `  model: ${lit(model)},`,
      `  messages: [{ role: 'user', content: ${lit(prompt)} }],`,
      '})',
      'console.log(reply.choices[0].message.content)',
    ].join('\n'),
    env: [`export OPENAI_BASE_URL=${shellQuote(base)}`, `export OPENAI_API_KEY=${shellQuote(key)}`].join('\n'),
    claude: claudeCode(base, key, model),
    codex: codex(base, key, model),
    opencode: opencode(base, key, model),
    generic: generic(base, key, model),
  }
}

function claudeCode(base: string, key: string, model: string): string {
  return [
    `export ANTHROPIC_BASE_URL=${shellQuote(anthropicBase(base))}`,
    `export ANTHROPIC_AUTH_TOKEN=${shellQuote(key)}`,
    `export ANTHROPIC_MODEL=${shellQuote(model)}`,
    // Titles and summaries go to the small model; names it asks for otherwise can be mapped on this page.
    `export ANTHROPIC_DEFAULT_HAIKU_MODEL=${shellQuote(model)}`,
    'export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1',
    'claude',
  ].join('\n')
}

function codex(base: string, key: string, model: string): string {
  const limits = knownLimits(model)
  return [
    `# and in the shell: export ${CODEX_KEY_VARIABLE}=${shellQuote(key)}`,
    `model = ${tomlString(model)}`,
    `model_provider = ${tomlString(PROVIDER)}`,
    ...(limits ? [`model_context_window = ${limits.context}`] : []),
    '',
    `[model_providers.${PROVIDER}]`,
    `name = ${tomlString(PROVIDER)}`,
    `base_url = ${tomlString(base)}`,
    `env_key = ${tomlString(CODEX_KEY_VARIABLE)}`,
    'wire_api = "responses"',
  ].join('\n')
}

function opencode(base: string, key: string, model: string): string {
  const limits = knownLimits(model)
  const entry: Record<string, unknown> = { name: model }
  if (limits) entry.limit = { context: limits.context, output: limits.output }
  const config = {
    $schema: 'https://opencode.ai/config.json',
    provider: {
      [PROVIDER]: {
        npm: '@ai-sdk/openai-compatible',
        name: PROVIDER,
        options: { baseURL: base, apiKey: key },
        models: { [model]: entry },
      },
    },
    model: `${PROVIDER}/${model}`,
  }
  return JSON.stringify(config, null, 2)
}

function generic(base: string, key: string, model: string): string {
  return [
    `Base URL: ${base}`,
    `API key:  ${key}`,
    `Model:    ${model}`,
    '',
    `Chat completions:   POST ${base}/chat/completions`,
    `Responses:          POST ${base}/responses`,
    `Anthropic Messages: POST ${anthropicBase(base)}/v1/messages (base URL ${anthropicBase(base)})`,
    `Models:             GET  ${base}/models`,
  ].join('\n')
}
