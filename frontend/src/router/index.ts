import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import HomeView from '@/views/home/HomeView.vue'
import LoginView from '@/views/login/LoginView.vue'
import MyModel from '@/views/model/MyModel.vue'
import ModelMarket from '@/views/model/ModelMarket.vue'
import MyKey from '@/views/key/MyKey.vue'
import RequestsView from '@/views/requests/RequestsView.vue'
import { routeGuard } from './guard'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'HomeView', component: HomeView },
  { path: '/login', name: 'Login', component: LoginView },
  { path: '/mymodel', name: 'MyModel', component: MyModel },
  { path: '/mykey', name: 'MyKey', component: MyKey },
  { path: '/requests', name: 'Requests', component: RequestsView },
  { path: '/modelmarket', name: 'ModelMarket', component: ModelMarket },
  { path: '/about', name: 'about', component: () => import('@/views/about/AboutView.vue') },
]

const router = createRouter({
  history: createWebHashHistory(),
  routes,
})

router.beforeEach((to) => routeGuard(to))

export default router
