// Runs the browser tests with node's test runner against the built dist/.
// Builds first when dist/ is missing (or when --build is given).
import { spawnSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync, mkdtempSync, rmSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { tmpdir } from 'node:os'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const root = join(here, '..', '..')
const expected = [
  'index.html',
  'favicon.ico',
  'assets/index.js',
  'assets/index.css',
  'assets/Captcha.js',
  'assets/Captcha.css',
  'assets/AboutView.js',
  'assets/AboutView.css',
  'assets/comeon.gif',
]

if (!existsSync('/usr/bin/chromium')) {
  console.error('browser tests: /usr/bin/chromium is missing (install Debian\'s "chromium" package)')
  console.log('0 passed, 1 failed')
  process.exit(1)
}

const wantBuild = process.argv.includes('--build') || !expected.every((f) => existsSync(join(root, 'dist', f)))
if (wantBuild) {
  console.log('browser tests: building dist/ first')
  const b = spawnSync('npm', ['run', 'build'], { cwd: root, stdio: 'inherit' })
  if (b.status !== 0) {
    console.log('0 passed, 1 failed')
    process.exit(1)
  }
}

const only = process.argv.slice(2).filter((a) => !a.startsWith('--'))
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => join(here, f))

const tmp = mkdtempSync(join(tmpdir(), 'pellorand-tap-'))
const tap = join(tmp, 'result.tap')
const r = spawnSync(
  process.execPath,
  [
    '--test',
    '--test-concurrency=1',
    '--test-reporter=tap',
    '--test-reporter-destination=stdout',
    '--test-reporter=tap',
    `--test-reporter-destination=${tap}`,
    ...files,
  ],
  { cwd: root, stdio: 'inherit', env: { ...process.env, FORCE_COLOR: '0' } },
)
let passed = 0
let failed = 0
try {
  const text = readFileSync(tap, 'utf8')
  passed = Number(/^# pass (\d+)/m.exec(text)?.[1] ?? 0)
  failed = Number(/^# fail (\d+)/m.exec(text)?.[1] ?? 0)
} catch {
  failed = Math.max(failed, 1)
}
rmSync(tmp, { recursive: true, force: true })
const ok = r.status === 0 && failed === 0 && passed > 0
console.log(`\nbrowser: ${passed} passed, ${ok ? failed : Math.max(failed, 1)} failed`)
process.exit(ok ? 0 : 1)
