// A recorded call repeated: the curl command is run by bash (curl replaced by a function that
// prints its arguments), so its quoting is checked by the shell itself; answers of the three APIs
// are put together from what their callers got.
import { spawnSync } from 'node:child_process'
import { describe, expect, it } from 'vitest'
import { KEY_VARIABLE, assembleAnswer, curlCommand } from '@/utils/replay'

/** The arguments curl would get, with the key variable set as a person would have it. */
function curlArgs(command: string, key: string): string[] {
  const script = `curl() { printf '%s\\0' "$@"; }\n${command}\n`
  const run = spawnSync('bash', ['-c', script], { env: { PATH: process.env.PATH, [KEY_VARIABLE]: key }, encoding: 'utf8' })
  expect(run.status, run.stderr).toBe(0)
  return run.stdout.split('\0').slice(0, -1)
}

describe('curlCommand', () => {
  const KEY = 'sk-local-0123456789'
  const cases = [
    { name: 'plain', baseUrl: 'http://127.0.0.1:8833/v1', target: '/v1/chat/completions', stream: false, request: '{"model":"echo"}' },
    {
      name: 'quotes, newlines and shell characters in the body; a path prefix and a query',
      baseUrl: 'http://127.0.0.1:9000/api/v1',
      target: '/api/v1/messages?beta=true&x=1',
      stream: true,
      request: `{"model":"m","messages":[{"role":"user","content":"it's \\"q\\"\\n$HOME \`id\` \\\\ 模型"}]}\n  \n`,
    },
  ]
  for (const c of cases) {
    it(c.name, () => {
      const command = curlCommand(c.baseUrl, c)
      // The key is never in the text, only the variable.
      expect(command).not.toContain(KEY)
      expect(command).toContain(`$${KEY_VARIABLE}`)
      const args = curlArgs(command, KEY)
      const origin = new URL(c.baseUrl).origin
      expect(args).toEqual([
        ...(c.stream ? ['-N'] : []),
        origin + c.target,
        '-H',
        `Authorization: Bearer ${KEY}`,
        '-H',
        'Content-Type: application/json',
        '--data-binary',
        c.request,
      ])
    })
  }
})

describe('assembleAnswer', () => {
  const sse = (...events: unknown[]) => events.map((e) => `data: ${typeof e === 'string' ? e : JSON.stringify(e)}\n\n`).join('')
  const cases: { name: string; answer: string; stream: boolean; want: string }[] = [
    {
      name: 'chat stream',
      stream: true,
      answer: sse({ choices: [{ delta: { role: 'assistant', content: 'Hel' } }] }, { choices: [{ delta: { content: 'lo' } }] }, { choices: [] }, '[DONE]'),
      want: 'Hello',
    },
    {
      name: 'responses stream',
      stream: true,
      answer:
        'event: response.created\ndata: {"type":"response.created"}\n\n' +
        'event: response.output_text.delta\ndata: {"type":"response.output_text.delta","delta":"Hi "}\n\n' +
        'event: response.output_text.delta\ndata: {"type":"response.output_text.delta","delta":"there"}\n\n',
      want: 'Hi there',
    },
    {
      name: 'messages stream',
      stream: true,
      answer:
        'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Bon"}}\n\n' +
        'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"jour"}}\n\n' +
        'event: message_stop\ndata: {"type":"message_stop"}\n\n',
      want: 'Bonjour',
    },
    {
      name: 'an error record after two pieces',
      stream: true,
      answer: sse({ choices: [{ delta: { content: 'a' } }] }, { choices: [{ delta: { content: 'b' } }] }) + '{"code":"E1","message":"gone"}',
      want: 'ab\n{"code":"E1","message":"gone"}',
    },
    { name: 'a stream refused before any event', stream: true, answer: 'model not found', want: 'model not found' },
    { name: 'whole chat answer', stream: false, answer: '{"choices":[{"message":{"role":"assistant","content":"pong"}}]}', want: 'pong' },
    {
      name: 'whole responses answer',
      stream: false,
      answer: '{"object":"response","output":[{"type":"message","content":[{"type":"output_text","text":"po"},{"type":"output_text","text":"ng"}]}]}',
      want: 'pong',
    },
    { name: 'whole messages answer', stream: false, answer: '{"type":"message","content":[{"type":"text","text":"pong"}]}', want: 'pong' },
    { name: 'embeddings stay as they came', stream: false, answer: '{"data":[{"embedding":[0.1]}]}', want: '{"data":[{"embedding":[0.1]}]}' },
    { name: 'a plain-text refusal', stream: false, answer: 'token validation failed', want: 'token validation failed' },
  ]
  it.each(cases)('$name', ({ answer, stream, want }) => {
    expect(assembleAnswer(answer, stream)).toBe(want)
  })
})
