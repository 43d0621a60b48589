// Store `localApi`: where the local API listens and whether it does, as the backend says.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { LocalApi } from '@/api/backend'

/** Where the local API listens when the backend cannot say (its configured port). */
export const FALLBACK_BASE_URL = 'http://127.0.0.1:8833/v1'

export const useLocalApiStore = defineStore('localApi', () => {
  const baseUrl = ref(FALLBACK_BASE_URL)
  /** A backend that does not say counts as listening: older programs only answer when they do. */
  const listening = ref(true)
  /** Why the local API is not running ("" while it is, or when the backend gives no reason). */
  const error = ref('')

  /** Asks the backend again; a failed call keeps what was known and says why in the console. */
  async function refresh(): Promise<void> {
    let info
    try {
      info = await LocalApi()
    } catch (e) {
      console.warn('pellorand: the local API\'s address could not be read; showing the default', e)
      return
    }
    if (typeof info?.base_url === 'string' && info.base_url !== '') baseUrl.value = info.base_url
    listening.value = info?.listening !== false
    error.value = listening.value ? '' : String(info?.error ?? '')
  }

  return { baseUrl, listening, error, refresh }
})
