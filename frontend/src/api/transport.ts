// The one transport module: the two axios clients of the remote services and
// their interceptors. Every caller receives the answer's JSON
// envelope, never the transport response.
import axios, { type AxiosError, type AxiosInstance, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios'
import { readSettings } from '@/config'
import { useLoginStore } from '@/stores/login'
import { failureText } from '@/utils/errors'
import { closeLoading, openLoading, showToast } from '@/utils/notify'

export const REQUEST_TIMEOUT_MS = 10_000

let pendingRequests = 0

/** Number of requests of either client that have started and not ended. */
export function getPendingRequests(): number {
  return pendingRequests
}

let unauthorizedHandler: () => void = () => {}

/** Registers what an answer with status 401 does after the token is removed (go to the route "Login"). */
export function setUnauthorizedHandler(fn: () => void): void {
  unauthorizedHandler = fn
}

function requestStarted(config: InternalAxiosRequestConfig): InternalAxiosRequestConfig {
  if (pendingRequests === 0) openLoading()
  pendingRequests += 1
  const login = useLoginStore()
  if (login.token !== '') config.headers.set('jwt', login.token)
  if (login.userId !== '') config.headers.set('id', login.userId)
  return config
}

function requestEnded(): void {
  pendingRequests -= 1
  if (pendingRequests <= 0) {
    pendingRequests = 0
    closeLoading()
  }
}

function failure(error: AxiosError): Promise<never> {
  requestEnded()
  if (error?.response?.status === 401) {
    const login = useLoginStore()
    // The login the refused call carried, which may be older than the page's own by now.
    const sent = error.config?.headers
    const id = Number(sent ? headerText(sent as AxiosResponse['headers'], 'id') : '')
    login.reportExpired({ id: Number.isFinite(id) ? id : 0, token: sent ? headerText(sent as AxiosResponse['headers'], 'jwt') : '' })
    login.clearToken()
    // The caller hears of the 401 itself; a navigation that fails is only logged.
    try {
      unauthorizedHandler()
    } catch (e) {
      console.warn(`pellorand: going to the login view after a 401 failed: ${failureText(e)}`)
    }
  }
  return Promise.reject(error)
}

function headerText(headers: AxiosResponse['headers'], name: string): string {
  const h = headers as any
  const v = typeof h?.get === 'function' ? h.get(name) : h?.[name]
  return v === undefined || v === null ? '' : String(v)
}

function createClient(baseURL: string, codeField: 'errcode' | 'code', readLoginHeaders: boolean): AxiosInstance {
  const client = axios.create({
    baseURL,
    timeout: REQUEST_TIMEOUT_MS,
    headers: { 'Content-Type': 'application/json' },
  })
  client.interceptors.request.use(requestStarted)
  client.interceptors.response.use((response: AxiosResponse) => {
    requestEnded()
    if (readLoginHeaders && String(response.config?.url ?? '').includes('/phoneLogin')) {
      const id = headerText(response.headers, 'id')
      const jwt = headerText(response.headers, 'jwt')
      const login = useLoginStore()
      if (id !== '') login.setUserId(id)
      if (jwt !== '') login.setToken(jwt)
    }
    const body = response.data
    const code = body && typeof body === 'object' ? (body as any)[codeField] : undefined
    // The service refused or failed the call: its own words, in the failure style.
    if (code !== 0) showToast(body?.errmsg ?? '', 'error')
    return body
  }, failure)
  return client
}

const settings = readSettings()

/** Client of the account service (envelope: errcode, errmsg, data). */
export const accountClient = createClient(settings.accountBaseUrl, 'errcode', true)
/** Client of the statistics service (envelope: code, errmsg, content). */
export const statsClient = createClient(settings.statsBaseUrl, 'code', false)
