// Runs a task now and then every `intervalMs` while its view is mounted and the
// window is visible, one run at a time.
import { getCurrentInstance, onBeforeUnmount, onMounted } from 'vue'

export interface Poller {
  start(): void
  stop(): void
  /** Runs the task at once (the filters changed); a run in progress is followed by one more. */
  trigger(): void
}

export function usePolling(task: () => Promise<unknown>, intervalMs: number, doc: Document = document): Poller {
  let active = false
  let inFlight = false
  let again = false
  let timer: ReturnType<typeof setInterval> | null = null

  async function run(): Promise<void> {
    inFlight = true
    try {
      await task()
    } catch {
      /* the task shows its own failures; the next tick tries again */
    } finally {
      inFlight = false
    }
    if (again && active) {
      again = false
      void run()
    }
  }

  // A tick while a run is still out is skipped: a slow answer must not pile up calls.
  function tick(): void {
    if (active && !inFlight) void run()
  }

  function trigger(): void {
    if (!active) return
    if (inFlight) again = true
    else void run()
  }

  function startTimer(): void {
    if (timer === null) timer = setInterval(tick, intervalMs)
  }

  function stopTimer(): void {
    if (timer !== null) {
      clearInterval(timer)
      timer = null
    }
  }

  // Hidden windows ask nothing; on return the view is brought up to date at once.
  function onVisibility(): void {
    if (!active) return
    if (doc.visibilityState === 'hidden') {
      stopTimer()
    } else {
      trigger()
      startTimer()
    }
  }

  function start(): void {
    if (active) return
    active = true
    doc.addEventListener('visibilitychange', onVisibility)
    if (doc.visibilityState !== 'hidden') {
      trigger()
      startTimer()
    }
  }

  function stop(): void {
    active = false
    again = false
    stopTimer()
    doc.removeEventListener('visibilitychange', onVisibility)
  }

  if (getCurrentInstance()) {
    onMounted(start)
    onBeforeUnmount(stop)
  }

  return { start, stop, trigger }
}
