// The one module through which the page reaches the bound methods of the
// application object `App`. The native shell publishes
// them as asynchronous functions at window.pellorand.api.App.<Method>(...args).
import type {
  ClearResult,
  ConnectionTestResult,
  LocalApiInfo,
  Model,
  RequestPage,
  RequestQuery,
  RequestSummaryResult,
  SummaryRange,
  UserInfo,
} from './types'

export const BACKEND_MISSING_MESSAGE =
  'pellorand backend not available: window.pellorand.api.App is missing (the page is not running inside the pellorand window)'

export class BackendUnavailableError extends Error {
  constructor(method: string) {
    super(`${BACKEND_MISSING_MESSAGE}; cannot call ${method}`)
    this.name = 'BackendUnavailableError'
  }
}

let warned = false

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  const app = typeof window !== 'undefined' ? window.pellorand?.api?.App : undefined
  const fn = app?.[method]
  if (typeof fn !== 'function') {
    if (!warned) {
      warned = true
      console.warn(BACKEND_MISSING_MESSAGE)
    }
    return Promise.reject(new BackendUnavailableError(method))
  }
  try {
    return Promise.resolve(fn(...args) as Promise<T>)
  } catch (e) {
    return Promise.reject(e)
  }
}

/** List of the catalogue's models; the backend answers null when it is empty. */
export function ListModels(): Promise<Model[] | null> {
  return call<Model[] | null>('ListModels')
}
export function AddModel(model: Model): Promise<void> {
  return call<void>('AddModel', model)
}
/** Arguments in this order: the model's id, then its name. */
export function DeleteModel(id: string, name: string): Promise<void> {
  return call<void>('DeleteModel', id, name)
}
export function Login(userInfo: UserInfo): Promise<void> {
  return call<void>('Login', userInfo)
}
export function Logout(): Promise<void> {
  return call<void>('Logout')
}
export function ListKeys(): Promise<string[] | null> {
  return call<string[] | null>('ListKeys')
}
export function AddKeys(keys: string[]): Promise<void> {
  return call<void>('AddKeys', keys)
}
export function DelKey(key: string): Promise<void> {
  return call<void>('DelKey', key)
}

export function ListRequests(query: RequestQuery | null): Promise<RequestPage> {
  return call<RequestPage>('ListRequests', query)
}
export function RequestSummary(range: SummaryRange | null): Promise<RequestSummaryResult> {
  return call<RequestSummaryResult>('RequestSummary', range)
}
export function ClearRequests(): Promise<ClearResult> {
  return call<ClearResult>('ClearRequests')
}
/** Where the local API really listens, as a client's base URL. */
export function LocalApi(): Promise<LocalApiInfo> {
  return call<LocalApiInfo>('LocalApi')
}
/** One small real whole chat completion through the local API; it lands in the history like any call. */
export function TestConnection(key: string, model: string): Promise<ConnectionTestResult> {
  return call<ConnectionTestResult>('TestConnection', key, model)
}

/** For tests: forget that the missing-backend warning was printed. */
export function _resetBackendWarning(): void {
  warned = false
}
