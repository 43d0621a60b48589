// Login state kept in the web view's local storage.
import { computed, ref } from 'vue'
import { Login, Logout } from '@/api/backend'

export const TOKEN_KEY = 'pl_admin_token'
export const USER_ID_KEY = 'pl_user_id'
export const MODEL_TYPE_KEY = 'pl_model_type'
export const IS_ADMIN_KEY = 'pl_is_admin'

function read(key: string): string {
  try {
    return localStorage.getItem(key) ?? ''
  } catch {
    return ''
  }
}

/** The login token, read once from local storage when the script loads. */
export const token = ref<string>(read(TOKEN_KEY))
/** The user id as decimal text, read once from local storage when the script loads. */
export const userId = ref<string>(read(USER_ID_KEY))
/** True when token and user id are both non-empty after trimming white space. */
export const isLoggedIn = computed(() => token.value.trim() !== '' && userId.value.trim() !== '')

export function setToken(text: string): void {
  localStorage.setItem(TOKEN_KEY, text)
  token.value = text
}
export function clearToken(): void {
  localStorage.removeItem(TOKEN_KEY)
  token.value = ''
}
export function setUserId(text: string): void {
  localStorage.setItem(USER_ID_KEY, text)
  userId.value = text
}
export function clearUserId(): void {
  localStorage.removeItem(USER_ID_KEY)
  userId.value = ''
}
export function setIsAdmin(value: unknown): void {
  localStorage.setItem(IS_ADMIN_KEY, String(value))
}
export function setModelType(value: unknown): void {
  localStorage.setItem(MODEL_TYPE_KEY, String(value))
}
export function getModelType(): string {
  const v = localStorage.getItem(MODEL_TYPE_KEY)
  return v === null ? '0' : v
}

/** The user id as the number the remote services and the backend expect (0 when empty). */
export function userIdNumber(): number {
  const text = userId.value.trim()
  if (text === '') return 0
  const n = Number(text)
  return Number.isFinite(n) ? n : 0
}

export function buildUserInfo(): { id: number; token: string } {
  return { id: userIdNumber(), token: token.value }
}

export async function pushLogin(): Promise<void> {
  await Login(buildUserInfo())
}
export async function pushLogout(): Promise<void> {
  await Logout()
}
