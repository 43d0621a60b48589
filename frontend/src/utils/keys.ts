// Key lines, key texts and key names.
import type { MyKeyItem } from '@/api/types'

/** Parses key lines "name|apiKey|status|createTime". */
export function parseKeyLines(lines: readonly unknown[], nowSeconds: string = String(Math.floor(Date.now() / 1000))): MyKeyItem[] {
  const items: MyKeyItem[] = []
  for (const line of lines) {
    const parts = String(line ?? '').split('|')
    if (parts.length < 4) continue
    items.push({
      name: parts[0],
      apiKey: parts[1],
      status: parts[2] === '1' ? '1' : '0',
      createTime: parts[3] === '' ? nowSeconds : parts[3],
    })
  }
  return items
}

/** Forms one key line from an item. */
export function toKeyLine(item: MyKeyItem): string {
  return [item.name, item.apiKey, item.status, item.createTime].join('|')
}

const KEY_ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789'
export const API_KEY_PATTERN = /^sk-[a-z0-9]{32}$/

type RandomSource = { getRandomValues(array: Uint8Array): unknown }

/**
 * A 35-character key: "sk-" then 32 symbols drawn independently and uniformly
 * from a-z0-9 with a cryptographically secure source (rejection sampling keeps
 * the draw uniform: bytes 252..255 are discarded, 252 = 7 * 36).
 */
export function generateApiKey(source: RandomSource = globalThis.crypto): string {
  if (!source || typeof source.getRandomValues !== 'function') {
    throw new Error('no cryptographically secure random source (crypto.getRandomValues) available')
  }
  let out = 'sk-'
  const buf = new Uint8Array(64)
  while (out.length < 35) {
    source.getRandomValues(buf)
    for (let i = 0; i < buf.length && out.length < 35; i++) {
      const b = buf[i]
      if (b < 252) out += KEY_ALPHABET[b % 36]
    }
  }
  return out
}

export function isValidApiKey(key: string): boolean {
  return API_KEY_PATTERN.test(key)
}

/** First 8 characters, 16 asterisks, last 8 characters; keys of 8 or fewer characters whole. */
export function maskApiKey(key: string): string {
  const k = String(key ?? '')
  if (k.length <= 8) return k
  return k.slice(0, 8) + '*'.repeat(16) + k.slice(-8)
}

/** 1 to 20 characters, each a CJK unified ideograph U+4E00..U+9FA5, an ASCII letter or digit. */
export const KEY_NAME_PATTERN = /^[\u4e00-\u9fa5A-Za-z0-9]{1,20}$/

export function isValidKeyName(name: string): boolean {
  return KEY_NAME_PATTERN.test(String(name ?? ''))
}

/** The prompt's rule: 1 to 20 characters, any characters but line breaks. */
export const KEY_NAME_LENGTH_PATTERN = /^.{1,20}$/u

/** Validates a whole key item: name, key, status and dates. */
export function isValidKeyItem(item: MyKeyItem): boolean {
  return (
    isValidKeyName(item.name) &&
    isValidApiKey(item.apiKey) &&
    (item.status === '1' || item.status === '0') &&
    /^\d+$/.test(item.createTime)
  )
}

/**
 * The masked form under which the program's log and request history name a client key:
 * its first 4 and last 4 characters around "****"; keys shorter than 12 characters show as
 * "****" alone. Must stay in step with the native side, since the page matches the two.
 */
export function historyMaskedKey(key: string): string {
  const k = String(key ?? '')
  if (k === '') return ''
  if (k.length < 12) return '****'
  return k.slice(0, 4) + '****' + k.slice(-4)
}

/** The name of the one stored key whose masked form this is, or "" when none or several match. */
export function keyNameForMasked(masked: string, items: readonly MyKeyItem[]): string {
  if (masked === '' || masked === '****') return ''
  const hits = items.filter((i) => historyMaskedKey(i.apiKey) === masked)
  return hits.length === 1 ? hits[0].name : ''
}
