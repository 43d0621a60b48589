/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'
import { readdirSync, statSync } from 'node:fs'
import { join, relative, sep } from 'node:path'

// The native shell embeds dist/ and expects fixed file names:
// index.html, favicon.ico, assets/index.{js,css}, assets/Captcha.{js,css},
// assets/AboutView.{js,css}, assets/comeon.gif. No hashes, no extra chunks.
const LAZY_CHUNKS = ['Captcha', 'AboutView']
export const EXPECTED_DIST_FILES = [
  'assets/AboutView.css',
  'assets/AboutView.js',
  'assets/Captcha.css',
  'assets/Captcha.js',
  'assets/comeon.gif',
  'assets/index.css',
  'assets/index.js',
  'favicon.ico',
  'index.html',
]

function listFiles(dir: string, root = dir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name)
    return statSync(full).isDirectory() ? listFiles(full, root) : [relative(root, full).split(sep).join('/')]
  })
}

/** Fails the build when dist/ holds anything but the nine files the native shell embeds. */
function checkDistFiles() {
  let outDir = 'dist'
  return {
    name: 'pellorand-check-dist-files',
    apply: 'build' as const,
    configResolved(config: { root: string; build: { outDir: string } }) {
      outDir = join(config.root, config.build.outDir)
    },
    closeBundle() {
      const files = listFiles(outDir).sort()
      const want = [...EXPECTED_DIST_FILES].sort()
      if (JSON.stringify(files) !== JSON.stringify(want)) {
        throw new Error(`dist/ must hold exactly ${want.join(', ')}; it holds ${files.join(', ')}`)
      }
    },
  }
}

export default defineConfig({
  plugins: [vue(), checkDistFiles()],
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
