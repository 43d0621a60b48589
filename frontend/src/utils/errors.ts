// What the page does with a failure it catches: say why, to the person or at least to the log.

/** The reason a failure gives, as text for a person or a log line. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message
  if (e === undefined || e === null) return ''
  if (typeof e === 'string') return e
  try {
    return JSON.stringify(e) ?? String(e)
  } catch {
    return String(e)
  }
}

/**
 * A rejection handler for a step whose failure the page does not show (the described
 * behaviour, or a background step): the reason goes to the console with what failed.
 */
export function logFailure(what: string): (e: unknown) => void {
  return (e) => console.warn(`pellorand: ${what} failed: ${failureText(e)}`)
}
