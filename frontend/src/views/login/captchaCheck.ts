/** The captcha entry matches the shown text when both are equal in lower case. */
export function captchaMatches(shown: string, entry: string): boolean {
  return String(shown).toLowerCase() === String(entry).toLowerCase()
}
