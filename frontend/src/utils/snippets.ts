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

export type SnippetKind = 'curl' | 'python' | 'node' | 'env'
export const SNIPPET_KINDS: SnippetKind[] = ['curl', 'python', 'node', 'env']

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
  }
}
