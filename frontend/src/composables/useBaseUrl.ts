// The local API's address, for the views that show how to call it.
import { onMounted, ref, type Ref } from 'vue'
import { LocalApi } from '@/api/backend'

/** Where the local API listens when the backend cannot say (its configured port). */
const FALLBACK_BASE_URL = 'http://127.0.0.1:8833/v1'

/** The fallback until the mounted view hears the backend's answer; a backend that fails keeps it. */
export function useBaseUrl(): Readonly<Ref<string>> {
  const baseUrl = ref(FALLBACK_BASE_URL)
  onMounted(() => {
    LocalApi()
      .then((info) => {
        if (info?.base_url) baseUrl.value = info.base_url
      })
      .catch(() => {})
  })
  return baseUrl
}
