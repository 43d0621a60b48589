// Notification function and loading overlay.
import { ElLoading, ElNotification } from 'element-plus'
import { useViewText } from '@/i18n'

const { t } = useViewText()

export type ToastType = 'success' | 'warning' | 'info' | 'error'

/**
 * A pop-up in the top right corner, without title, with the message as plain text. Callers name
 * the style: failures "error", refusals "warning", successes "success"; a message without one is
 * neutral, never a success it may not be.
 */
export function showToast(message: string, type: ToastType = 'info', duration = 3000): void {
  ElNotification({
    message: String(message ?? ''),
    type,
    duration,
    position: 'top-right',
    dangerouslyUseHTMLString: false,
  })
}

/** A failure the person must hear of: the message (with its reason) stays until closed, and goes to the log. */
export function showFailure(message: string, cause: unknown): void {
  console.warn(`pellorand: ${message}`, cause)
  showToast(message, 'error', 0)
}

let overlay: { close: () => void } | null = null

export function openLoading(options: { text?: string } = {}): void {
  overlay = ElLoading.service({
    fullscreen: true,
    lock: true,
    text: options.text || t('common.loading'),
    background: 'rgba(0, 0, 0, 0.7)',
  })
}

export function closeLoading(): void {
  if (overlay) {
    overlay.close()
    overlay = null
  }
}
