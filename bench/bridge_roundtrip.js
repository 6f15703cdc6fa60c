// Bridge round-trip benchmark, engine side (npm ws).
//
//   node bridge_roundtrip.js echo-server        a plain ws echo server on loopback (the
//                                               anchor); prints its URL, serves until stdin ends
//   node bridge_roundtrip.js compare <echo url> <shell url> [rounds]
//       sends {"t":"req","id":n,"cmd":"bench.echo","p":{"n":n}} frames and waits for the
//       answer carrying the same id (a "resp" from the shell, the frame itself from the
//       echo server), both sides interleaved round by round; prints one JSON line per
//       round and concurrency level with each side's p50 and p99 in µs.
'use strict';

const WebSocket = require('ws');

const LEVELS = [1, 64];
const WARMUP = 2000;
const MEASURED = { 1: 5000, 64: 25000 }; // per round and side

function echoServer() {
  const wss = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false }, () => {
    process.stdout.write(`ws://127.0.0.1:${wss.address().port}\n`);
  });
  wss.on('connection', (ws) => ws.on('message', (data) => ws.send(data.toString('utf8'))));
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function connect(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false, handshakeTimeout: 10000 });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const waiting = new Map();
  ws.on('message', (data) => {
    const f = JSON.parse(data.toString('utf8'));
    const done = waiting.get(f.id);
    if (done) {
      waiting.delete(f.id);
      done();
    }
  });
  let nextId = 1;
  const roundTrip = () =>
    new Promise((resolve) => {
      const id = nextId++;
      const start = process.hrtime.bigint();
      waiting.set(id, () => resolve(Number(process.hrtime.bigint() - start) / 1000));
      ws.send(JSON.stringify({ t: 'req', id, cmd: 'bench.echo', p: { n: id } }));
    });
  const run = async (concurrency, total) => {
    const samples = [];
    let left = total;
    const worker = async () => {
      while (left > 0) {
        left--;
        samples.push(await roundTrip());
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
    return samples;
  };
  return { ws, run };
}

// Both sides on their own connection, measured round by round, the side that goes
// first alternating, so load that comes and goes falls on both alike.
async function compare(echoUrl, shellUrl, rounds) {
  const sides = { echo: await connect(echoUrl), shell: await connect(shellUrl) };
  for (const c of LEVELS) for (const s of Object.values(sides)) await s.run(c, WARMUP);
  for (let r = 0; r < rounds; ++r) {
    const order = r % 2 === 0 ? ['echo', 'shell'] : ['shell', 'echo'];
    for (const c of LEVELS) {
      const out = { round: r, concurrency: c };
      for (const name of order) {
        const s = (await sides[name].run(c, MEASURED[c])).sort((a, b) => a - b);
        out[name] = { n: s.length, p50: percentile(s, 50), p99: percentile(s, 99) };
      }
      process.stdout.write(JSON.stringify(out) + '\n');
    }
  }
  for (const s of Object.values(sides)) s.ws.close();
}

const [mode, echoUrl, shellUrl, rounds] = process.argv.slice(2);
if (mode === 'echo-server') echoServer();
else if (mode === 'compare' && shellUrl) compare(echoUrl, shellUrl, Math.max(1, Number(rounds) || 5)).catch((e) => {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
});
else {
  process.stderr.write('usage: bridge_roundtrip.js echo-server | compare <echo url> <shell url> [rounds]\n');
  process.exit(2);
}
