// Store `mykeys`: the user's API keys as MyKeyItem entries, and the restore procedure
// that fills it from the account service and hands the enabled keys to the backend.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getApiKeys, saveApiKeys } from '@/api/account'
import { AddKeys, DelKey, ListKeys } from '@/api/backend'
import type { MyKeyItem } from '@/api/types'
import { useViewText } from '@/i18n'
import { failureText } from '@/utils/errors'
import { showToast } from '@/utils/notify'
import { parseKeyLines, toKeyLine } from '@/utils/keys'

export const useMyKeysStore = defineStore('mykeys', () => {
  const { t } = useViewText()
  const apiKeys = ref<MyKeyItem[]>([])

  const keysCount = computed(() => apiKeys.value.length)
  const toServerData = computed(() => apiKeys.value.map(toKeyLine))

  function setApiKeys(list: MyKeyItem[]): void {
    apiKeys.value = list
  }

  function addApiKey(item: MyKeyItem): void {
    if (String(item?.name ?? '').trim() === '') return
    if (apiKeys.value.some((k) => k.apiKey === item.apiKey)) return
    apiKeys.value.push(item)
  }

  function hasKeyByName(name: string): boolean {
    return apiKeys.value.some((k) => k.name === name)
  }

  function convertToMyKeyItems(lines: readonly unknown[]): MyKeyItem[] {
    return parseKeyLines(lines)
  }

  let restoring: Promise<void> | null = null

  /** Makes sure the store holds the user's keys and the backend knows every enabled one. */
  function restoreKeys(): Promise<void> {
    if (keysCount.value !== 0) return Promise.resolve()
    // Two views mounted together share one run instead of fetching twice.
    if (restoring) return restoring
    restoring = (async () => {
      const res = await getApiKeys()
      const lines = res?.data?.api_keys
      if (!Array.isArray(lines)) return
      const items = convertToMyKeyItems(lines)
      setApiKeys(items)
      // A key the backend did not take is shown disabled: the table must not promise a key
      // that the local API refuses. The account service keeps it enabled, so the next start
      // tries again.
      const refused: string[] = []
      let reason = ''
      for (const item of items) {
        if (item.status === '0') continue
        try {
          await AddKeys([item.apiKey])
        } catch (e) {
          item.status = '0'
          refused.push(item.name)
          reason = failureText(e)
          console.warn(`pellorand: the backend did not take the key "${item.name}"`, e)
        }
      }
      if (refused.length > 0) showToast(t('keys.restoreFailed', { names: refused.join(', '), reason }), 'warning', 0)
    })().finally(() => {
      restoring = null
    })
    return restoring
  }

  /**
   * Switches a key on or off: the whole list is saved to the account service first, and
   * only a saved change reaches the backend. Resolves false when the save did not succeed
   * (the status is back as it was; a refusal was shown by the account client, a transport
   * failure goes to the log); rejects when the backend did not take an enabled key
   * (the key is off again, here and on the account service). Disabling does not wait for the backend: `onDelKeyFailed`
   * hears if it refuses.
   */
  async function setKeyEnabled(item: MyKeyItem, on: boolean, onDelKeyFailed: (e: unknown) => void): Promise<boolean> {
    const previous = item.status
    item.status = on ? '1' : '0'
    let ok = false
    try {
      const res = await saveApiKeys(toServerData.value)
      ok = res?.errcode === 0
    } catch (e) {
      console.warn(`pellorand: saving the keys failed: ${failureText(e)}`)
    }
    if (!ok) {
      item.status = previous
      return false
    }
    if (on) {
      try {
        const held = (await ListKeys()) ?? []
        if (!held.includes(item.apiKey)) await AddKeys([item.apiKey])
      } catch (e) {
        // The backend does not hold the key: it is off, and the account service must say so too.
        item.status = previous
        await saveApiKeys(toServerData.value).catch((saveError) =>
          console.warn(`pellorand: the key "${item.name}" stays enabled on the account service`, saveError),
        )
        throw e
      }
    } else {
      DelKey(item.apiKey).catch(onDelKeyFailed)
    }
    return true
  }

  return {
    apiKeys,
    keysCount,
    toServerData,
    setApiKeys,
    addApiKey,
    hasKeyByName,
    convertToMyKeyItems,
    restoreKeys,
    setKeyEnabled,
  }
})
