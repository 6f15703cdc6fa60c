// Bridge round-trip benchmark, engine side (npm ws).
//
//   node bridge_roundtrip.js echo-server        a plain ws echo server on loopback (the
//                                               anchor); prints its URL, serves until stdin ends
//   node bridge_roundtrip.js client <url> <name>
//       sends {"t":"req","id":n,"cmd":"bench.echo","p":{"n":n}} frames and waits for the
//       answer carrying the same id (a "resp" from the shell, the frame itself from the
//       echo server); prints one JSON line per concurrency level with p50 and p99 in µs.
'use strict';

const WebSocket = require('ws');

const LEVELS = [1, 64];
const WARMUP = 2000;
const MEASURED = { 1: 20000, 64: 100000 };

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

async function client(url, name) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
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
  for (const c of LEVELS) {
    await run(c, WARMUP);
    const s = (await run(c, MEASURED[c])).sort((a, b) => a - b);
    process.stdout.write(JSON.stringify({ name, concurrency: c, n: s.length, p50: percentile(s, 50), p99: percentile(s, 99) }) + '\n');
  }
  ws.close();
}

const [mode, url, name] = process.argv.slice(2);
if (mode === 'echo-server') echoServer();
else if (mode === 'client') client(url, name || 'client').catch((e) => {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
});
else {
  process.stderr.write('usage: bridge_roundtrip.js echo-server | client <url> <name>\n');
  process.exit(2);
}
