// Notification function and loading overlay.
import { ElLoading, ElNotification } from 'element-plus'

export type ToastType = 'success' | 'warning' | 'info' | 'error'

/** A pop-up in the top right corner, without title, with the message as plain text. */
export function showToast(message: string, type: ToastType = 'success', duration = 3000): void {
  ElNotification({
    message: String(message ?? ''),
    type,
    duration,
    position: 'top-right',
    dangerouslyUseHTMLString: false,
  })
}

let overlay: { close: () => void } | null = null

export function openLoading(options: { text?: string } = {}): void {
  overlay = ElLoading.service({
    fullscreen: true,
    lock: true,
    text: options.text || '加载中...',
    background: 'rgba(0, 0, 0, 0.7)',
  })
}

export function closeLoading(): void {
  if (overlay) {
    overlay.close()
    overlay = null
  }
}
