import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import { usePolling } from '@/composables/usePolling'

let visibility: DocumentVisibilityState = 'visible'

function setVisibility(state: DocumentVisibilityState) {
  visibility = state
  document.dispatchEvent(new Event('visibilitychange'))
}

/** A task whose runs end only when the test says so. */
function controlledTask() {
  const ends: Array<() => void> = []
  const task = vi.fn(() => new Promise<void>((resolve) => ends.push(resolve)))
  const finish = async () => {
    ends.shift()?.()
    await Promise.resolve()
    await Promise.resolve()
  }
  return { task, finish }
}

beforeEach(() => {
  vi.useFakeTimers()
  visibility = 'visible'
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('usePolling', () => {
  it('runs at once and every interval; a tick while a run is out is skipped', async () => {
    const { task, finish } = controlledTask()
    const p = usePolling(task, 2000)
    p.start()
    expect(task).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(2000)
    vi.advanceTimersByTime(2000)
    expect(task).toHaveBeenCalledTimes(1) // the first run is still out: both ticks skipped
    await finish()
    vi.advanceTimersByTime(2000)
    expect(task).toHaveBeenCalledTimes(2)
    await finish()
    vi.advanceTimersByTime(1999)
    expect(task).toHaveBeenCalledTimes(2)
    vi.advanceTimersByTime(1)
    expect(task).toHaveBeenCalledTimes(3)
    p.stop()
  })

  it('stops while hidden and runs at once when shown again', async () => {
    const { task, finish } = controlledTask()
    const p = usePolling(task, 2000)
    p.start()
    await finish()
    setVisibility('hidden')
    vi.advanceTimersByTime(20_000)
    expect(task).toHaveBeenCalledTimes(1)
    setVisibility('visible')
    expect(task).toHaveBeenCalledTimes(2)
    await finish()
    vi.advanceTimersByTime(2000)
    expect(task).toHaveBeenCalledTimes(3)
    p.stop()
  })

  it('started while hidden, it waits for the window to show', () => {
    const { task } = controlledTask()
    visibility = 'hidden'
    const p = usePolling(task, 2000)
    p.start()
    vi.advanceTimersByTime(10_000)
    expect(task).not.toHaveBeenCalled()
    setVisibility('visible')
    expect(task).toHaveBeenCalledTimes(1)
    p.stop()
  })

  it('a trigger during a run queues exactly one more run right after it', async () => {
    const { task, finish } = controlledTask()
    const p = usePolling(task, 2000)
    p.start()
    p.trigger()
    p.trigger()
    expect(task).toHaveBeenCalledTimes(1)
    await finish()
    expect(task).toHaveBeenCalledTimes(2)
    await finish()
    expect(task).toHaveBeenCalledTimes(2)
    p.stop()
  })

  it('a failing run does not stop the polling', async () => {
    const task = vi.fn().mockRejectedValueOnce(new Error('boom')).mockResolvedValue(undefined)
    const p = usePolling(task, 2000)
    p.start()
    await Promise.resolve()
    await Promise.resolve()
    vi.advanceTimersByTime(2000)
    expect(task).toHaveBeenCalledTimes(2)
    p.stop()
  })

  it('follows the component: starts on mount, and after unmount nothing runs, not even on a visibility change', async () => {
    const task = vi.fn().mockResolvedValue(undefined)
    const Comp = defineComponent({
      setup() {
        usePolling(task, 2000)
        return () => h('div')
      },
    })
    const app = createApp(Comp)
    app.mount(document.createElement('div'))
    expect(task).toHaveBeenCalledTimes(1)
    await Promise.resolve()
    await Promise.resolve()
    vi.advanceTimersByTime(2000)
    expect(task).toHaveBeenCalledTimes(2)
    app.unmount()
    vi.advanceTimersByTime(10_000)
    setVisibility('hidden')
    setVisibility('visible')
    expect(task).toHaveBeenCalledTimes(2)
  })
})
