import { computed, createApp, reactive, watch } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import elementEn from 'element-plus/es/locale/lang/en'
import elementZhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import * as ElementPlusIconsVue from '@element-plus/icons-vue'
import VChart from 'vue-echarts'
import { use } from 'echarts/core'
import { CanvasRenderer } from 'echarts/renderers'
import { BarChart, LineChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TitleComponent, TooltipComponent } from 'echarts/components'

import App from './App.vue'
import router from './router'
import i18n, { documentLanguage, viewLocale } from './i18n'
import { setUnauthorizedHandler } from './api/transport'
import { logFailure } from './utils/errors'
import { useLoginStore } from './stores/login'
import { reportLanguage } from './composables/useProgramLanguage'
import './styles/global.css'

use([CanvasRenderer, LineChart, BarChart, TitleComponent, TooltipComponent, LegendComponent, GridComponent])

reportLanguage()

// A 401 from either remote service: the transport removes the token (and tells pellorand the login
// expired), then the page goes to "Login".
setUnauthorizedHandler(() => {
  router.push({ name: 'Login' }).catch(logFailure('opening the login view'))
})

watch(viewLocale, (locale) => { document.documentElement.lang = documentLanguage(locale) }, { immediate: true })

const app = createApp(App)
app.use(createPinia())
for (const [name, component] of Object.entries(ElementPlusIconsVue)) {
  app.component(name, component)
}
// Before the router's first navigation, whose guard decides on the login.
useLoginStore()
  .adoptKeptSession()
  .finally(() => {
    app.use(router)
    app.use(i18n)
    // The library's own texts (pager, empty tables, boxes) in the page's language, following a
    // change of it: the library reads its settings through this reactive object.
    app.use(ElementPlus, reactive({ locale: computed(() => (viewLocale.value === 'en' ? elementEn : elementZhCn)) }))
    app.component('v-chart', VChart)
    app.mount('#app')
  })
