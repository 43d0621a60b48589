import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { useCountdown } from '@/composables/useCountdown'

describe('useCountdown', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('starts at 60, counts down each second and stops at 0', () => {
    const c = useCountdown(60)
    expect(c.count.value).toBe(60)
    expect(c.isCounting.value).toBe(false)
    c.start()
    expect(c.isCounting.value).toBe(true)
    expect(c.count.value).toBe(60)
    vi.advanceTimersByTime(1000)
    expect(c.count.value).toBe(59)
    vi.advanceTimersByTime(58_000)
    expect(c.count.value).toBe(1)
    expect(c.isCounting.value).toBe(true)
    vi.advanceTimersByTime(1000)
    expect(c.count.value).toBe(0)
    expect(c.isCounting.value).toBe(false)
    vi.advanceTimersByTime(5000)
    expect(c.count.value).toBe(0)
  })

  it('start while counting does nothing; a new start resets to 60', () => {
    const c = useCountdown(60)
    c.start()
    vi.advanceTimersByTime(3000)
    c.start()
    expect(c.count.value).toBe(57)
    vi.advanceTimersByTime(1000)
    expect(c.count.value).toBe(56)
    c.stop()
    expect(c.isCounting.value).toBe(false)
    vi.advanceTimersByTime(3000)
    expect(c.count.value).toBe(56)
    c.start()
    expect(c.count.value).toBe(60)
  })

  it('stops when the component is removed', () => {
    let c!: ReturnType<typeof useCountdown>
    const Comp = defineComponent({
      setup() {
        c = useCountdown(60)
        return () => h('div')
      },
    })
    const el = document.createElement('div')
    const app = createApp(Comp)
    app.mount(el)
    c.start()
    vi.advanceTimersByTime(2000)
    expect(c.count.value).toBe(58)
    app.unmount()
    expect(c.isCounting.value).toBe(false)
    vi.advanceTimersByTime(5000)
    expect(c.count.value).toBe(58)
  })
})
