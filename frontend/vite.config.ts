/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'

// The native shell embeds dist/ and expects fixed file names (spec Part 1.1/9.1):
// index.html, favicon.ico, assets/index.{js,css}, assets/Captcha.{js,css},
// assets/AboutView.{js,css}, assets/comeon.gif. No hashes, no extra chunks.
const LAZY_CHUNKS = ['Captcha', 'AboutView']

export default defineConfig({
  plugins: [vue()],
  base: '/',
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: (chunk) => {
          if (LAZY_CHUNKS.includes(chunk.name)) return `assets/${chunk.name}.js`
          if (chunk.name === 'index') return 'assets/index.js'
          throw new Error(`unexpected extra chunk "${chunk.name}"; the embedded tree allows only ${LAZY_CHUNKS.join(', ')}`)
        },
        assetFileNames: 'assets/[name][extname]',
        // Only the two lazy views' own modules go to their chunks; every other
        // module (libraries included) stays in the entry chunk "index".
        manualChunks(id) {
          if (/[\\/]src[\\/]views[\\/]login[\\/]Captcha\.vue/.test(id)) return 'Captcha'
          if (/[\\/]src[\\/]views[\\/]about[\\/]/.test(id)) return 'AboutView'
          return 'index'
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'tests/unit/**/*.test.ts'],
  },
})
