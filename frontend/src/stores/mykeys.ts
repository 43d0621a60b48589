// Store `mykeys`: the user's API keys as MyKeyItem entries.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import type { MyKeyItem } from '@/api/types'
import { parseKeyLines, toKeyLine } from '@/utils/keys'

export const useMyKeysStore = defineStore('mykeys', () => {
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

  return { apiKeys, keysCount, toServerData, setApiKeys, addApiKey, hasKeyByName, convertToMyKeyItems }
})
