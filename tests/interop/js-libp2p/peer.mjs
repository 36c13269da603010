// An independent libp2p peer (js-libp2p over TCP and WebSocket, Noise and Yamux, with the
// identify and ping services and its connection monitor) for the interoperability tests of net/. It is started by the C++ tests as a child process and talks to them through
// JSON lines: commands on standard input, events on standard output. It listens on 127.0.0.1
// unless told otherwise and exits when its standard input closes.
//
//   node peer.mjs --seed <64 hex digits>        the Ed25519 identity seed
//                 [--listen <addr>,<addr>...]   listen addresses (a test's network namespace)
//                 [--mdns <interval ms>]        multicast-DNS discovery (only ever run inside
//                                               a network namespace the test made)
//
// Test protocol "/kitewharf/interop/1.0.0": one request and one response per stream, each a
// 4-byte big-endian length followed by that many bytes. The response body is
// SHA-256(request body) followed by the request body.
//
// Commands:
//   {"cmd":"dial","addr":"<multiaddr>","sizes":[n,...]}   dial, send one request of each size
//                                                          concurrently, report "dial-result"
//   {"cmd":"dial-unknown","addr":"<multiaddr>","protocol":"<id>"}  open a stream on a protocol
//                                                          and report "unknown-result"
//   {"cmd":"ping","addr":"<multiaddr>","count":n}          ping n times, report "ping-result"
// Events: "ready" {peerId, addrs}, "connection" {peer, direction, addr}, "connection-closed" {peer},
//         "served" {peer, bytes},
//         "serve-error" {error}, "dial-result" {ok, remotePeer, responses, error},
//         "unknown-result" {ok, error}, "ping-result" {ok, rtts, error},
//         "identified" {peer, protocols, agentVersion, protocolVersion, listenAddrs, observedAddr},
//         "discovered" {peer, addrs} (multicast DNS).

import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

// Node 20 lacks Promise.withResolvers (ES2024), which some of libp2p's helper packages call.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const PROTOCOL = '/kitewharf/interop/1.0.0'
const MAX_MESSAGE = 16 * 1024 * 1024

// The test may stop reading before this peer has stopped (events of closing connections).
process.stdout.on('error', () => {})

function emit (event) {
  process.stdout.write(JSON.stringify(event) + '\n')
}

function argument (name) {
  const i = process.argv.indexOf(name)
  return i >= 0 ? process.argv[i + 1] : undefined
}

function frame (body) {
  const out = new Uint8Array(4 + body.length)
  new DataView(out.buffer).setUint32(0, body.length, false)
  out.set(body, 4)
  return out
}

// Reads one length-prefixed message from a stream source.
async function readFrame (source) {
  const chunks = []
  let have = 0
  let want = -1
  for await (const chunk of source) {
    const bytes = chunk.subarray()
    chunks.push(bytes)
    have += bytes.length
    if (want < 0 && have >= 4) {
      const head = concat(chunks, have)
      want = new DataView(head.buffer, head.byteOffset, 4).getUint32(0, false)
      if (want > MAX_MESSAGE) throw new Error(`message too large: ${want}`)
    }
    if (want >= 0 && have >= 4 + want) break
  }
  if (want < 0 || have < 4 + want) throw new Error('stream ended inside a message')
  return concat(chunks, have).subarray(4, 4 + want)
}

function concat (chunks, total) {
  const out = new Uint8Array(total)
  let at = 0
  for (const c of chunks) {
    out.set(c, at)
    at += c.length
  }
  return out
}

function answer (body) {
  const digest = createHash('sha256').update(body).digest()
  const out = new Uint8Array(32 + body.length)
  out.set(digest, 0)
  out.set(body, 32)
  return out
}

// The request body of a given size: a pattern both sides can recompute.
function pattern (size) {
  const out = new Uint8Array(size)
  for (let i = 0; i < size; i++) out[i] = (i * 31 + size) & 0xff
  return out
}

function sameBytes (a, b) {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

const seedHex = argument('--seed')
if (seedHex === undefined || !/^[0-9a-f]{64}$/.test(seedHex)) {
  process.stderr.write('usage: node peer.mjs --seed <64 hex digits>\n')
  process.exit(2)
}

const listen = (argument('--listen') ?? '/ip4/127.0.0.1/tcp/0,/ip4/127.0.0.1/tcp/0/ws').split(',')
const mdnsInterval = argument('--mdns')

const privateKey = await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(seedHex, 'hex')))
const node = await createLibp2p({
  privateKey,
  addresses: { listen },
  transports: [tcp(), webSockets()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // The connection monitor's pings and a test's own ping commands can overlap on one
  // connection: allow a few outbound ping streams at once instead of the default one.
  services: { identify: identify(), ping: ping({ maxOutboundStreams: 4 }) },
  peerDiscovery: mdnsInterval === undefined ? [] : [mdns({ interval: Number(mdnsInterval) })],
  // The monitor pings every connection; a short interval makes it run within a test.
  connectionMonitor: { enabled: true, pingInterval: 1000 }
})

node.addEventListener('connection:open', (evt) => {
  emit({
    event: 'connection',
    peer: evt.detail.remotePeer.toString(),
    direction: evt.detail.direction,
    addr: evt.detail.remoteAddr.toString()
  })
})

node.addEventListener('connection:close', (evt) => {
  emit({ event: 'connection-closed', peer: evt.detail.remotePeer.toString() })
})

node.addEventListener('peer:discovery', (evt) => {
  emit({
    event: 'discovered',
    peer: evt.detail.id.toString(),
    addrs: evt.detail.multiaddrs.map((a) => a.toString())
  })
})

node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  emit({
    event: 'identified',
    peer: r.peerId.toString(),
    protocols: r.protocols,
    agentVersion: r.agentVersion,
    protocolVersion: r.protocolVersion,
    listenAddrs: r.listenAddrs.map((a) => a.toString()),
    observedAddr: r.observedAddr?.toString()
  })
})

await node.handle(PROTOCOL, async ({ stream, connection }) => {
  try {
    const body = await readFrame(stream.source)
    await stream.sink([frame(answer(body))])
    emit({ event: 'served', peer: connection.remotePeer.toString(), bytes: body.length })
  } catch (err) {
    emit({ event: 'serve-error', error: String(err) })
    stream.abort(err)
  }
}, { maxInboundStreams: 256, maxOutboundStreams: 256 })

async function request (connection, size) {
  const stream = await connection.newStream(PROTOCOL, { maxOutboundStreams: 256 })
  const body = pattern(size)
  await stream.sink([frame(body)])
  const response = await readFrame(stream.source)
  await stream.close()
  return { size, ok: sameBytes(response, answer(body)) }
}

async function run (command) {
  if (command.cmd === 'dial') {
    try {
      const connection = await node.dial(multiaddr(command.addr))
      const responses = await Promise.all(command.sizes.map((size) => request(connection, size)))
      emit({ event: 'dial-result', ok: true, remotePeer: connection.remotePeer.toString(), responses })
    } catch (err) {
      emit({ event: 'dial-result', ok: false, error: String(err) })
    }
  } else if (command.cmd === 'dial-unknown') {
    try {
      const connection = await node.dial(multiaddr(command.addr))
      const stream = await connection.newStream(command.protocol)
      await stream.close()
      emit({ event: 'unknown-result', ok: true })
    } catch (err) {
      emit({ event: 'unknown-result', ok: false, error: `${err.name}: ${err.message}` })
    }
  } else if (command.cmd === 'ping') {
    try {
      const rtts = []
      for (let i = 0; i < command.count; i++) rtts.push(await node.services.ping.ping(multiaddr(command.addr)))
      emit({ event: 'ping-result', ok: true, rtts })
    } catch (err) {
      emit({ event: 'ping-result', ok: false, error: `${err.name}: ${err.message}` })
    }
  }
}

emit({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (line.trim() !== '') run(JSON.parse(line))
})
lines.on('close', async () => {
  await node.stop()
  process.exit(0)
})
