// The failure texts pellorand gives for a call (its request history, a connection test) keep their
// exact wording, which is what its log and its callers see; the common ones get a short
// explanation in the page's language.

const GATEWAY_DOWN = [
  'connection not available',
  'timeout waiting for agent connection',
  'agent client not connected',
  'gateway connection lost',
]

/** Which failure texts are explained, and the text key of each explanation; the first match counts. */
export const FAILURE_EXPLANATIONS: { matches: (text: string) => boolean; key: string }[] = [
  { matches: (s) => s === 'model not found', key: 'failure.modelNotFound' },
  { matches: (s) => s === 'model is required', key: 'failure.noModel' },
  { matches: (s) => s === 'token validation failed', key: 'failure.noKey' },
  // The program's own words for a call while no user is logged in.
  { matches: (s) => s === '用户未登录', key: 'failure.notLoggedIn' },
  { matches: (s) => s.startsWith('caller too slow'), key: 'failure.callerSlow' },
  // Also inside a gateway's error record ("Internal: gateway connection lost").
  { matches: (s) => GATEWAY_DOWN.some((g) => s.includes(g)), key: 'failure.gatewayDown' },
  { matches: (s) => s === 'timeout', key: 'failure.timeout' },
]

/** The text key of the explanation for a failure text, or "" when it has none. */
export function failureExplanation(text: string): string {
  const s = String(text ?? '').trim()
  return FAILURE_EXPLANATIONS.find((e) => e.matches(s))?.key ?? ''
}
