// Clipboard writing with the message bar's feedback.
import { ElMessage } from 'element-plus'

async function writeClipboard(text: string): Promise<void> {
  if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text)
    return
  }
  // Fallback for web views without the asynchronous clipboard API.
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  try {
    if (!document.execCommand('copy')) throw new Error('copy refused')
  } finally {
    document.body.removeChild(area)
  }
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await writeClipboard(text)
    ElMessage({ message: '复制成功', type: 'success' })
    return true
  } catch {
    ElMessage({ message: '复制失败', type: 'error' })
    return false
  }
}
