// Independent DNS wire-format check for the multicast-DNS tests of net/: the dns-packet
// library that js-libp2p's mDNS discovery uses. One JSON line on standard input, one on
// standard output.
//   {"decode":"<hex>"}                               -> the decoded packet (TXT data as text)
//   {"encode":{"name","peerName","txt":[...],"ttl"}}  -> {"hex": a response like js-libp2p's}
import { createInterface } from 'node:readline'
import packet from 'dns-packet'

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  const cmd = JSON.parse(line)
  if (cmd.decode !== undefined) {
    const p = packet.decode(Buffer.from(cmd.decode, 'hex'))
    const records = (list) => list.map((r) => ({
      name: r.name,
      type: r.type,
      ttl: r.ttl,
      data: r.type === 'TXT' ? r.data.map((d) => d.toString()) : r.data
    }))
    process.stdout.write(JSON.stringify({
      type: p.type,
      questions: p.questions,
      answers: records(p.answers),
      additionals: records(p.additionals)
    }) + '\n')
  } else if (cmd.encode !== undefined) {
    const e = cmd.encode
    const instance = `${e.peerName}.${e.name}`
    const buf = packet.encode({
      type: 'response',
      flags: packet.AUTHORITATIVE_ANSWER,
      answers: [{ name: e.name, type: 'PTR', class: 'IN', ttl: e.ttl, data: instance }],
      additionals: [
        { name: instance, type: 'SRV', class: 'IN', ttl: e.ttl, data: { priority: 10, weight: 1, port: 4001, target: `${e.peerName}.local` } },
        { name: instance, type: 'TXT', class: 'IN', ttl: e.ttl, data: e.txt }
      ]
    })
    process.stdout.write(JSON.stringify({ hex: buf.toString('hex') }) + '\n')
  }
  process.exit(0)
})
