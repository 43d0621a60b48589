// Generates the page's own binary assets: public/favicon.ico (16x16 and 32x32,
// 32-bit BMP entries) and src/assets/comeon.gif (a small animated GIF).
// Run with `node scripts/make-assets.mjs`; the outputs are committed.
import { writeFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')

// ---------- icon: a rounded blue square with a white "P" ----------
const P_GLYPH = [
  '11110',
  '10001',
  '10001',
  '11110',
  '10000',
  '10000',
  '10000',
]

function iconPixels(size) {
  // returns RGBA rows, top to bottom
  const px = []
  const r = size / 5
  const scale = Math.floor(size / 10)
  const gw = 5 * scale
  const gh = 7 * scale
  const gx = Math.floor((size - gw) / 2)
  const gy = Math.floor((size - gh) / 2)
  for (let y = 0; y < size; y++) {
    const row = []
    for (let x = 0; x < size; x++) {
      // rounded corners
      const cx = x < r ? r - x : x > size - 1 - r ? x - (size - 1 - r) : 0
      const cy = y < r ? r - y : y > size - 1 - r ? y - (size - 1 - r) : 0
      const inside = cx * cx + cy * cy <= r * r
      let c = inside ? [0x40, 0x9e, 0xff, 255] : [0, 0, 0, 0]
      const lx = Math.floor((x - gx) / scale)
      const ly = Math.floor((y - gy) / scale)
      if (inside && lx >= 0 && lx < 5 && ly >= 0 && ly < 7 && P_GLYPH[ly][lx] === '1') c = [255, 255, 255, 255]
      row.push(c)
    }
    px.push(row)
  }
  return px
}

function bmpEntry(size) {
  const px = iconPixels(size)
  const header = Buffer.alloc(40)
  header.writeUInt32LE(40, 0)
  header.writeInt32LE(size, 4)
  header.writeInt32LE(size * 2, 8) // XOR + AND masks
  header.writeUInt16LE(1, 12)
  header.writeUInt16LE(32, 14)
  header.writeUInt32LE(0, 16)
  const xor = Buffer.alloc(size * size * 4)
  let o = 0
  for (let y = size - 1; y >= 0; y--) {
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = px[y][x]
      xor[o++] = b; xor[o++] = g; xor[o++] = r; xor[o++] = a
    }
  }
  const rowBytes = Math.ceil(size / 32) * 4
  const and = Buffer.alloc(rowBytes * size) // all zero: alpha channel decides
  return Buffer.concat([header, xor, and])
}

function ico(sizes) {
  const entries = sizes.map(bmpEntry)
  const head = Buffer.alloc(6 + 16 * sizes.length)
  head.writeUInt16LE(0, 0)
  head.writeUInt16LE(1, 2)
  head.writeUInt16LE(sizes.length, 4)
  let offset = head.length
  sizes.forEach((s, i) => {
    const e = 6 + 16 * i
    head[e] = s
    head[e + 1] = s
    head[e + 2] = 0
    head[e + 3] = 0
    head.writeUInt16LE(1, e + 4)
    head.writeUInt16LE(32, e + 6)
    head.writeUInt32LE(entries[i].length, e + 8)
    head.writeUInt32LE(offset, e + 12)
    offset += entries[i].length
  })
  return Buffer.concat([head, ...entries])
}

// ---------- animated GIF: a bouncing ball with a waving "!" ----------
// Encoder: 128-colour palette, LZW minimum code size 7, so every code is 8 bits
// wide; a clear code is sent every 126 pixels so the code width never grows.
function lzwUncompressed(indices) {
  const CLEAR = 128
  const EOI = 129
  const out = []
  for (let i = 0; i < indices.length; i += 126) {
    out.push(CLEAR)
    for (let j = i; j < Math.min(i + 126, indices.length); j++) out.push(indices[j])
  }
  out.push(EOI)
  const bytes = Buffer.from(out)
  const blocks = []
  for (let i = 0; i < bytes.length; i += 255) {
    const part = bytes.subarray(i, i + 255)
    blocks.push(Buffer.from([part.length]), part)
  }
  blocks.push(Buffer.from([0]))
  return Buffer.concat([Buffer.from([7]), ...blocks])
}

function gif(width, height, frames, palette, delayCs) {
  const parts = []
  parts.push(Buffer.from('GIF89a', 'ascii'))
  const lsd = Buffer.alloc(7)
  lsd.writeUInt16LE(width, 0)
  lsd.writeUInt16LE(height, 2)
  lsd[4] = 0x80 | (6 << 4) | 6 // global table, 7-bit colour resolution, 128 entries
  lsd[5] = 0
  lsd[6] = 0
  parts.push(lsd)
  const table = Buffer.alloc(128 * 3)
  palette.forEach(([r, g, b], i) => { table[i * 3] = r; table[i * 3 + 1] = g; table[i * 3 + 2] = b })
  parts.push(table)
  // NETSCAPE2.0 loop forever
  parts.push(Buffer.from([0x21, 0xff, 0x0b]), Buffer.from('NETSCAPE2.0', 'ascii'), Buffer.from([3, 1, 0, 0, 0]))
  for (const frame of frames) {
    const gce = Buffer.from([0x21, 0xf9, 4, 0x04, delayCs & 0xff, delayCs >> 8, 0, 0])
    const desc = Buffer.alloc(10)
    desc[0] = 0x2c
    desc.writeUInt16LE(0, 1)
    desc.writeUInt16LE(0, 3)
    desc.writeUInt16LE(width, 5)
    desc.writeUInt16LE(height, 7)
    desc[9] = 0
    parts.push(gce, desc, lzwUncompressed(frame))
  }
  parts.push(Buffer.from([0x3b]))
  return Buffer.concat(parts)
}

function comeonGif() {
  const W = 80
  const H = 48
  const palette = [
    [255, 255, 255], // 0 background
    [64, 158, 255], // 1 blue ball
    [230, 162, 60], // 2 amber shadow
    [48, 49, 51], // 3 dark text
    [103, 194, 58], // 4 green floor
  ]
  const frames = []
  const N = 10
  for (let f = 0; f < N; f++) {
    const px = new Array(W * H).fill(0)
    const t = f / N
    const bounce = Math.abs(Math.sin(Math.PI * t))
    const cy = Math.round(35 - bounce * 22)
    const cx = Math.round(14 + t * 48)
    const rad = 7
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        if (y >= 43) px[y * W + x] = 4
        const dx = x - cx
        const dy = y - cy
        if (dx * dx + dy * dy <= rad * rad) px[y * W + x] = 1
        const sx = (x - cx) / (rad * (1 - bounce * 0.5))
        const sy = (y - 42) / 1.5
        if (y < 43 && sx * sx + sy * sy <= 1 && !(dx * dx + dy * dy <= rad * rad)) px[y * W + x] = 2
      }
    }
    // a "!" that blinks on every other frame
    if (f % 2 === 0) {
      for (let y = 6; y < 22; y++) for (let x = 71; x < 75; x++) px[y * W + x] = 3
      for (let y = 25; y < 29; y++) for (let x = 71; x < 75; x++) px[y * W + x] = 3
    }
    frames.push(px)
  }
  return gif(W, H, frames, palette, 8)
}

mkdirSync(join(root, 'public'), { recursive: true })
mkdirSync(join(root, 'src/assets'), { recursive: true })
writeFileSync(join(root, 'public/favicon.ico'), ico([16, 32]))
writeFileSync(join(root, 'src/assets/comeon.gif'), comeonGif())
console.log('wrote public/favicon.ico and src/assets/comeon.gif')
