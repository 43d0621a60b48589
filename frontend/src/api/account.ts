// Calls of the account service. All are POST with a JSON body.
import { accountClient } from './transport'
import type { AccountEnvelope, MarketRow, SelectedModelRow } from './types'

function post<T = any>(path: string, body: unknown): Promise<AccountEnvelope<T>> {
  return accountClient.post(path, body) as unknown as Promise<AccountEnvelope<T>>
}

export const nowSeconds = (): string => String(Math.floor(Date.now() / 1000))

export function graphCode(t: string) {
  return post<{ code: string }>('/system/graphCode', { t })
}

export function phoneCode(body: { graph_code: string; phone: string; t: string }) {
  return post<unknown>('/system/phoneCode', { ...body, regType: 'phone' })
}

export function phoneLogin(body: { phone: string; phone_code: string; t: string; invite_code: string }) {
  return post<{ user_info: { is_admin: unknown; is_private: unknown } }>('/system/phoneLogin', body)
}

export function queryMarket(body: { skip: number; limit: number; sort: string }) {
  return post<[MarketRow[], { total_count: number }[]]>('/system/query', body)
}

export function getSelectedModels(body: { skip: number; limit: number; sort: string }) {
  return post<[SelectedModelRow[], ...unknown[]]>('/user/userGetSelectLLMInfo', body)
}

export function saveSelectedModels(userId: number, modelIds: string[]) {
  return post<unknown>('/user/userSaveLLMInfo', {
    user_id: userId,
    select_models: [{ node_id: '', model_ids: modelIds }],
  })
}

export function setPrivateModel(userId: number, enable: number) {
  return post<unknown>('/user/userSetPrivateModel', { user_id: userId, enable })
}

export function getApiKeys() {
  return post<{ api_keys?: string[] }>('/user/userGetApiKeys', {})
}

export function saveApiKeys(apiKeys: string[]) {
  return post<unknown>('/user/userSaveApiKeys', { api_keys: apiKeys })
}
