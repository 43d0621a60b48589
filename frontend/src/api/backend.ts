// The one module through which the page reaches the bound methods of the
// application object `App`. Inside the native window the shell publishes them as
// asynchronous functions at window.pellorand.api.App.<Method>(...args); when the
// program serves the page to an ordinary browser instead, the same methods are
// called over HTTP on the page's own origin. Callers never see which one is used.
import { readPageSecret } from '@/config'
import { useViewText } from '@/i18n'
import type {
  AutostartInfo,
  ClearResult,
  ConnectionTestResult,
  ExportFormat,
  ExportResult,
  LocalApiInfo,
  Model,
  ModelNameRule,
  RecentCallResult,
  RerunResult,
  RequestPage,
  RequestQuery,
  RequestSummaryResult,
  SummaryRange,
  UserInfo,
} from './types'

export const BACKEND_MISSING_MESSAGE =
  'pellorand backend not available: window.pellorand.api.App is missing (the page is not running inside the pellorand window)'

/** Path prefix of the bound methods on the page's own origin (browser mode). */
export const BRIDGE_PATH = '/bridge/App/'
/** The header that carries the page's secret with each call (browser mode). */
export const PAGE_SECRET_HEADER = 'X-Pellorand-Page'

export class BackendUnavailableError extends Error {
  constructor(method: string) {
    super(`${BACKEND_MISSING_MESSAGE}; cannot call ${method}`)
    this.name = 'BackendUnavailableError'
  }
}

/**
 * A call over HTTP that pellorand did not take because it is not there for this page: nothing
 * answers ("unreachable": it stopped), or it answers that this page's session is gone
 * ("sessionEnded": it was started anew and has not opened this page again yet).
 */
export class ProgramAbsentError extends Error {
  constructor(
    message: string,
    readonly contact: 'unreachable' | 'sessionEnded',
  ) {
    super(message)
    this.name = 'ProgramAbsentError'
  }
}

/** What one call over HTTP learnt about pellorand. */
export type ProgramContact = 'answered' | ProgramAbsentError['contact']

let contactListener: (contact: ProgramContact) => void = () => {}

/** Registers who hears, after every call over HTTP, whether pellorand was there. */
export function onProgramContact(fn: (contact: ProgramContact) => void): void {
  contactListener = fn
}

const { t } = useViewText()

type BoundApp = Record<string, (...args: unknown[]) => Promise<unknown>>

function boundApp(): BoundApp | undefined {
  return typeof window !== 'undefined' ? window.pellorand?.api?.App : undefined
}

let warned = false

function callBound<T>(app: BoundApp, method: string, args: unknown[]): Promise<T> {
  const fn = app[method]
  if (typeof fn !== 'function') {
    // An older program may lack a method that this page knows.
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

/** The answer's JSON body, or undefined when it has none: the caller then reports the status. */
async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json()
  } catch {
    return undefined
  }
}

async function callHttp<T>(method: string, args: unknown[]): Promise<T> {
  let response: Response
  try {
    const secret = readPageSecret()
    response = await fetch(BRIDGE_PATH + method, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(secret ? { [PAGE_SECRET_HEADER]: secret } : {}) },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    })
  } catch (e) {
    console.warn(`pellorand: ${method} could not reach the program`, e)
    contactListener('unreachable')
    throw new ProgramAbsentError(t('backend.notRunning'), 'unreachable')
  }
  const body = (await readJson(response)) as { result?: unknown; error?: unknown } | undefined
  const sessionEnded = response.status === 401 || response.status === 403
  contactListener(sessionEnded ? 'sessionEnded' : 'answered')
  if (response.status === 200) {
    if (body === undefined || typeof body !== 'object' || body === null) {
      throw new Error(t('backend.badAnswer', { method }))
    }
    // A method without a result may leave "result" out: it is null then, as in the window.
    return (body.result ?? null) as T
  }
  const reason = body && typeof body === 'object' && typeof body.error === 'string' && body.error !== ''
    ? body.error
    : t('backend.httpStatus', { method, status: response.status })
  throw sessionEnded ? new ProgramAbsentError(reason, 'sessionEnded') : new Error(reason)
}

/** Whether the page reaches pellorand over HTTP (in a browser) rather than inside its window. */
export function overHttp(): boolean {
  return !boundApp()
}

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  const app = boundApp()
  return app ? callBound<T>(app, method, args) : callHttp<T>(method, args)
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
/** The login last handed to pellorand, which it keeps across its restarts; null when none. */
export function KeptSession(): Promise<UserInfo | null> {
  return call<UserInfo | null>('KeptSession')
}
/** Tells pellorand that the account service refused this login: it has expired. */
export function LoginExpired(userInfo: UserInfo): Promise<void> {
  return call<void>('LoginExpired', userInfo)
}
/** The page's language, which pellorand's tray icon and notices speak. */
export function SetLanguage(locale: string): Promise<void> {
  return call<void>('SetLanguage', locale)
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
/** The records the filters select, written by pellorand to a new file in the Downloads folder. */
export function ExportRequests(query: RequestQuery | null, format: ExportFormat): Promise<ExportResult> {
  return call<ExportResult>('ExportRequests', query, format)
}
/** The bodies pellorand still keeps in memory of a recorded call. */
export function RecentCall(id: number): Promise<RecentCallResult> {
  return call<RecentCallResult>('RecentCall', id)
}
/** Sends a recorded call's request again through the local API with the original's key, which stays in pellorand. */
export function RerunRequest(id: number): Promise<RerunResult> {
  return call<RerunResult>('RerunRequest', id)
}
/** Where the local API really listens, as a client's base URL. */
export function LocalApi(): Promise<LocalApiInfo> {
  return call<LocalApiInfo>('LocalApi')
}
/** One small real whole chat completion through the local API; it lands in the history like any call. */
export function TestConnection(key: string, model: string): Promise<ConnectionTestResult> {
  return call<ConnectionTestResult>('TestConnection', key, model)
}

/** The model names for the person's tools, in the order they are tried. */
export function ListModelNames(): Promise<ModelNameRule[]> {
  return call<ModelNameRule[]>('ListModelNames')
}
/** Checks, saves and applies a whole new list; answers the list as it now stands. */
export function SetModelNames(rules: ModelNameRule[]): Promise<ModelNameRule[]> {
  return call<ModelNameRule[]>('SetModelNames', rules)
}

/** Whether the person's session starts pellorand. */
export function GetAutostart(): Promise<AutostartInfo> {
  return call<AutostartInfo>('GetAutostart')
}
/** Starts pellorand with the session, or no longer; answers how it now stands. */
export function SetAutostart(on: boolean): Promise<AutostartInfo> {
  return call<AutostartInfo>('SetAutostart', on)
}

/** For tests: forget that the missing-method warning was shown. */
export function _resetBackendWarning(): void {
  warned = false
}
