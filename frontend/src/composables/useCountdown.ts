// Countdown of the code button.
import { getCurrentInstance, onUnmounted, ref } from 'vue'

export function useCountdown(seconds = 60) {
  const count = ref(seconds)
  const isCounting = ref(false)
  let timer: ReturnType<typeof setInterval> | null = null

  function stop(): void {
    if (timer !== null) {
      clearInterval(timer)
      timer = null
    }
    isCounting.value = false
  }

  function start(): void {
    if (isCounting.value) return
    isCounting.value = true
    count.value = seconds
    timer = setInterval(() => {
      count.value -= 1
      if (count.value <= 0) stop()
    }, 1000)
  }

  if (getCurrentInstance()) onUnmounted(stop)

  return { count, isCounting, start, stop }
}
