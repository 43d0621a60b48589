// Store `captcha`: the captcha text and the time stamp under which it was fetched.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { graphCode, nowSeconds } from '@/api/account'

export const useCaptchaStore = defineStore('captcha', () => {
  const text = ref('')
  const timestamp = ref('')

  async function fetchCaptcha() {
    timestamp.value = nowSeconds()
    const res = await graphCode(timestamp.value)
    if (res?.errcode === 0) text.value = String(res.data?.code ?? '')
    return res
  }

  return { text, timestamp, fetchCaptcha }
})
