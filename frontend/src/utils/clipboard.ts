// Clipboard writing with the message bar's feedback.
import { ElMessage } from 'element-plus'
import { useViewText } from '@/i18n'
import { failureText } from '@/utils/errors'

const { t } = useViewText()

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
    ElMessage({ message: t('common.copied'), type: 'success' })
    return true
  } catch (e) {
    console.warn(`pellorand: writing to the clipboard failed: ${failureText(e)}`)
    ElMessage({ message: t('common.copyFailed'), type: 'error' })
    return false
  }
}
