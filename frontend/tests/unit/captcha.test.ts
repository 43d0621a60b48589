import { describe, expect, it } from 'vitest'
import { captchaMatches } from '@/views/login/captchaCheck'

describe('captcha check', () => {
  it('ignores letter case only', () => {
    expect(captchaMatches('Xy1z', 'xY1Z')).toBe(true)
    expect(captchaMatches('Xy1z', 'Xy1')).toBe(false)
    expect(captchaMatches('Xy1z', ' Xy1z')).toBe(false)
  })
})
