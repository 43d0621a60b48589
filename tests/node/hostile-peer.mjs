// A small WebSocket server that breaks the protocol on purpose. It answers the opening handshake
// like any gateway, waits until the client has sent a data frame (a request is then pending), and
// writes the bytes that `script(index, request)` gives for that connection, where `request` is the
// client's envelope (null when it is not JSON). It never reads what follows.
import net from 'node:net';
import { createHash } from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// One frame as a server would send it; `mask` sets the mask bit a server must never set.
export function frame(firstByte, payload, { mask = false } = {}) {
  let data = Buffer.from(payload);
  const len = data.length;
  let header;
  if (len < 126) {
    header = Buffer.from([firstByte, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header[1] = 126;
    header.writeUInt16BE(len, 2);
  } else {
    header = Buffer.alloc(10);
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(len), 2);
  }
  header[0] = firstByte;
  if (!mask) return Buffer.concat([header, data]);
  header[1] |= 0x80;
  const key = Buffer.from([1, 2, 3, 4]);
  data = Buffer.from(data.map((b, i) => b ^ key[i % 4]));
  return Buffer.concat([header, key, data]);
}

// A header announcing `length` payload bytes (64-bit form) with no payload behind it.
export function header64(firstByte, length) {
  const h = Buffer.alloc(10);
  h[0] = firstByte;
  h[1] = 127;
  h.writeBigUInt64BE(length, 2);
  return h;
}

// The payload of the first whole data frame (text, binary or continuation) from the client,
// unmasked; null while there is none.
function firstDataFrame(buf) {
  let at = 0;
  while (buf.length - at >= 2) {
    const opcode = buf[at] & 0x0f;
    let len = buf[at + 1] & 0x7f;
    let head = 2;
    if (len === 126) {
      if (buf.length - at < 4) return null;
      len = buf.readUInt16BE(at + 2);
      head = 4;
    } else if (len === 127) {
      if (buf.length - at < 10) return null;
      len = Number(buf.readBigUInt64BE(at + 2));
      head = 10;
    }
    const masked = (buf[at + 1] & 0x80) !== 0;
    const key = masked ? buf.subarray(at + head, at + head + 4) : null;
    if (masked) head += 4;
    if (buf.length - at < head + len) return null;
    if (opcode <= 2) {
      const payload = Buffer.from(buf.subarray(at + head, at + head + len));
      if (key) for (let i = 0; i < payload.length; i++) payload[i] ^= key[i % 4];
      return payload;
    }
    at += head + len;
  }
  return null;
}

export async function startHostilePeer(script) {
  const accepted = [];
  const sockets = new Set();
  const server = net.createServer((sock) => {
    const index = accepted.length;
    accepted.push(Date.now());
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    let buf = Buffer.alloc(0);
    let upgraded = false;
    let sent = false;
    sock.on('data', (chunk) => {
      if (sent) return;
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const key = /sec-websocket-key:\s*(\S+)/i.exec(buf.subarray(0, end).toString())?.[1] ?? '';
        const accept = createHash('sha1').update(key + GUID).digest('base64');
        sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        upgraded = true;
        buf = buf.subarray(end + 4);
      }
      const request = firstDataFrame(buf);
      if (request) {
        sent = true;
        let envelope = null;
        try {
          envelope = JSON.parse(request.toString('utf8'));
        } catch {}
        sock.write(script(index, envelope));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    accepted,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}
