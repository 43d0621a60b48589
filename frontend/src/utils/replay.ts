// A recorded call repeated: as a curl command for a terminal, and its answer made readable.
import { CODEX_KEY_VARIABLE, shellQuote } from '@/utils/snippets'

/** The variable the command reads the key from: the one the connection help has people export. */
export const KEY_VARIABLE = CODEX_KEY_VARIABLE

export interface RepeatableCall {
  /** Path and query as the caller sent them (the service's path prefix included). */
  target: string
  stream: boolean
  /** The caller's body. */
  request: string
}

/** The scheme, host and port of the local API's base URL, to which a call's target is appended. */
export function apiOrigin(baseUrl: string): string {
  try {
    return new URL(baseUrl).origin
  } catch {
    return baseUrl.replace(/^([a-z]+:\/\/[^/]+).*$/i, '$1')
  }
}

/**
 * A POSIX shell command that makes the call again against the local API. The key is read from
 * $PELLORAND_API_KEY, never written in: the command may be pasted anywhere. A stream is printed
 * as it comes (-N).
 */
export function curlCommand(baseUrl: string, call: RepeatableCall): string {
  return [
    `curl${call.stream ? ' -N' : ''} ${shellQuote(apiOrigin(baseUrl) + call.target)} \\`,
    `  -H "Authorization: Bearer $${KEY_VARIABLE}" \\`,
    `  -H 'Content-Type: application/json' \\`,
    `  --data-binary ${shellQuote(call.request)}`,
  ].join('\n')
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

function obj(v: unknown): Record<string, unknown> | undefined {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

/** The text one streamed event adds, in any of the three APIs; undefined for an event that adds none. */
function eventText(data: unknown): string | undefined {
  const event = obj(data)
  if (!event) return undefined
  if (Array.isArray(event.choices)) {
    const delta = obj(obj(event.choices[0])?.delta)
    return delta ? str(delta.content) : undefined
  }
  if (event.type === 'response.output_text.delta') return str(event.delta)
  if (event.type === 'content_block_delta') return str(obj(event.delta)?.text)
  return undefined
}

/** The text of a whole answer in any of the three APIs; undefined when it is none of them. */
function wholeText(data: unknown): string | undefined {
  const answer = obj(data)
  if (!answer) return undefined
  if (Array.isArray(answer.choices)) {
    const message = obj(obj(answer.choices[0])?.message)
    return message ? str(message.content) : undefined
  }
  if (answer.object === 'response' && Array.isArray(answer.output)) {
    return answer.output
      .flatMap((item) => (Array.isArray(obj(item)?.content) ? (obj(item)!.content as unknown[]) : []))
      .map((part) => (obj(part)?.type === 'output_text' ? str(obj(part)!.text) : ''))
      .join('')
  }
  if (answer.type === 'message' && Array.isArray(answer.content)) {
    return answer.content.map((block) => (obj(block)?.type === 'text' ? str(obj(block)!.text) : '')).join('')
  }
  return undefined
}

/**
 * What an answer says, for reading beside another: a stream's pieces put together (with whatever
 * followed its events, such as an error record), a whole answer's text, or the answer as it came
 * when it is neither (an error, embeddings).
 */
export function assembleAnswer(answer: string, stream: boolean): string {
  if (!stream) return wholeText(parse(answer)) ?? answer
  let text = ''
  let pieces = 0
  const rest: string[] = []
  for (const line of answer.split(/\r?\n/)) {
    if (line.startsWith('data:')) {
      const data = line.slice(5).trim()
      if (data === '[DONE]') continue
      const parsed = parse(data)
      // An API's own error event is part of what the caller got.
      if (obj(parsed)?.type === 'error') {
        rest.push(data)
        continue
      }
      const piece = eventText(parsed)
      if (piece !== undefined) {
        text += piece
        pieces += 1
      }
    } else if (line.trim() !== '' && !line.startsWith('event:') && !line.startsWith(':')) {
      rest.push(line)
    }
  }
  if (pieces === 0 && rest.length === 0) return answer
  return rest.length > 0 ? [text, ...rest].filter((s) => s !== '').join('\n') : text
}
