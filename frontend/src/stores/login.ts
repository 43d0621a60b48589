// Store `login`: the login state, kept in the web view's local storage so that it
// survives a restart (the token, in a browser, only in the tab's session storage, and
// taken back from pellorand by a new tab), and handed to the backend with `Login` / `Logout`.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { KeptSession, Login, LoginExpired, Logout } from '@/api/backend'
import type { UserInfo } from '@/api/types'
import { readSettings } from '@/config'

export const TOKEN_KEY = 'pl_admin_token'
export const USER_ID_KEY = 'pl_user_id'
export const MODEL_TYPE_KEY = 'pl_model_type'
export const IS_ADMIN_KEY = 'pl_is_admin'

// In a browser the page's origin (127.0.0.1 and its port) belongs to whatever serves that port,
// also after the program has ended: the account token lives only as long as the tab then, in its
// session storage. The window's own origin is the program's alone.
function tokenStorage(): Storage {
  return readSettings().mode === 'browser' ? sessionStorage : localStorage
}

function read(key: string, storage: () => Storage = () => localStorage): string {
  try {
    return storage().getItem(key) ?? ''
  } catch (e) {
    console.warn(`pellorand: local storage cannot be read (${key}); starting logged out`, e)
    return ''
  }
}

export const useLoginStore = defineStore('login', () => {
  /** The login token, read from local storage when the page starts. */
  const token = ref<string>(read(TOKEN_KEY, tokenStorage))
  // A token an earlier version left at the shared origin goes.
  if (readSettings().mode === 'browser') {
    try {
      localStorage.removeItem(TOKEN_KEY)
    } catch {
      // Storage that cannot be written holds nothing to remove.
    }
  }
  /** The user id as decimal text, read from local storage when the page starts. */
  const userId = ref<string>(read(USER_ID_KEY))
  /** True when token and user id are both non-empty after trimming white space. */
  const isLoggedIn = computed(() => token.value.trim() !== '' && userId.value.trim() !== '')
  /** The user id as the number the remote services and the backend expect (0 when empty). */
  const userIdNumber = computed(() => {
    const text = userId.value.trim()
    if (text === '') return 0
    const n = Number(text)
    return Number.isFinite(n) ? n : 0
  })

  function setToken(text: string): void {
    tokenStorage().setItem(TOKEN_KEY, text)
    token.value = text
  }
  function clearToken(): void {
    tokenStorage().removeItem(TOKEN_KEY)
    token.value = ''
  }
  function setUserId(text: string): void {
    localStorage.setItem(USER_ID_KEY, text)
    userId.value = text
  }
  function clearUserId(): void {
    localStorage.removeItem(USER_ID_KEY)
    userId.value = ''
  }
  function setIsAdmin(value: unknown): void {
    localStorage.setItem(IS_ADMIN_KEY, String(value))
  }
  function setModelType(value: unknown): void {
    localStorage.setItem(MODEL_TYPE_KEY, String(value))
  }
  function getModelType(): string {
    return localStorage.getItem(MODEL_TYPE_KEY) ?? '0'
  }

  function userInfo(): UserInfo {
    return { id: userIdNumber.value, token: token.value }
  }
  async function pushLogin(): Promise<void> {
    await Login(userInfo())
  }
  async function pushLogout(): Promise<void> {
    await Logout()
  }
  /**
   * The account service refused the login `refused` carried (status 401): pellorand hears of it,
   * so that its tray says so and it stops sending calls with it. Not awaited: the page goes to
   * the login view whatever the program answers.
   */
  function reportExpired(refused: UserInfo): void {
    if (refused.token.trim() === '' || !refused.id) return
    LoginExpired(refused).catch((e) => console.warn('pellorand: the program did not hear that the login expired', e))
  }
  /**
   * A tab that starts without a token of its own (a browser tab the program opened after a
   * restart) takes the login that pellorand kept; a tab it does not answer stays logged out.
   */
  async function adoptKeptSession(): Promise<void> {
    if (readSettings().mode !== 'browser' || isLoggedIn.value) return
    let kept: UserInfo | null = null
    try {
      kept = await KeptSession()
    } catch (e) {
      console.warn('pellorand: no kept login to take over', e)
    }
    if (!kept || kept.token.trim() === '' || !kept.id) return
    setToken(kept.token)
    setUserId(String(kept.id))
  }

  return {
    token,
    userId,
    isLoggedIn,
    userIdNumber,
    setToken,
    clearToken,
    setUserId,
    clearUserId,
    setIsAdmin,
    setModelType,
    getModelType,
    userInfo,
    pushLogin,
    pushLogout,
    reportExpired,
    adoptKeptSession,
  }
})
