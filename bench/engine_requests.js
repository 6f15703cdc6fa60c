// Engine-request benchmark, engine side (npm ws): round trips of several kinds of
// request, interleaved round by round so that machine load hits all alike:
//   raw       "bench.echo", answered by the bridge without the dispatch table (the anchor)
//   noop      "app.hide" through the dispatch table
//   eval      "win.evalAsync" of the constant 42
// and against a real WebKitGTK window (mode gtk):
//   evaluate  a plain evaluate_javascript of 42 in a bare window (anchor)
//   callAsync a plain call_async_javascript_function of "return 42" there (anchor)
//   settle1ms "win.evalAsync" of a promise that settles after 1 ms
// at concurrency 1 and 64 (gtk: 1 and 16). Stops starting rounds after a time budget.
// Prints one JSON line per kind and concurrency with p50 and p99 in µs and each round's
// own p50.
//   node engine_requests.js <url> [budget seconds] [headless|gtk]
'use strict';

const WebSocket = require('ws');

const MODE = process.argv[4] || 'headless';
const KINDS = {
  raw: { cmd: 'bench.echo', p: (n) => ({ n }) },
  noop: { cmd: 'app.hide', p: () => ({}) },
  eval: { cmd: 'win.evalAsync', p: () => ({ code: '42' }) },
};
if (MODE === 'gtk') {
  KINDS.evaluate = { cmd: 'bench.evaluate', p: () => ({}) };
  KINDS.callAsync = { cmd: 'bench.callAsync', p: () => ({}) };
  KINDS.settle1ms = { cmd: 'win.evalAsync', p: () => ({ code: 'new Promise((r) => setTimeout(() => r(1), 1))' }) };
}
const LEVELS = MODE === 'gtk' ? [1, 16] : [1, 64];
const PER_ROUND = MODE === 'gtk' ? { 1: 200, 16: 800 } : { 1: 500, 64: 4000 };
const ROUNDS = 8;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main(url, budgetSeconds) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const waiting = new Map();
  ws.on('message', (data) => {
    const f = JSON.parse(data.toString('utf8'));
    if (f.t !== 'resp') return;
    const done = waiting.get(f.id);
    if (done) {
      waiting.delete(f.id);
      done(f);
    }
  });
  let nextId = 1;
  const call = (cmd, p) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      ws.send(JSON.stringify({ t: 'req', id, cmd, p }));
    });
  // The shell's own page must have loaded before its evaluations count.
  for (const until = Date.now() + 60000; Date.now() < until; ) {
    const f = await call('win.eval', { code: 'document.readyState' });
    if (f.ok && f.result === 'complete') break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const roundTrip = (kind) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      const start = process.hrtime.bigint();
      waiting.set(id, (f) => {
        if (!f.ok) reject(new Error(`${kind.cmd}: ${f.err}`));
        else resolve(Number(process.hrtime.bigint() - start) / 1000);
      });
      ws.send(JSON.stringify({ t: 'req', id, cmd: kind.cmd, p: kind.p(id) }));
    });
  const run = async (kind, concurrency, total, into) => {
    let left = total;
    const worker = async () => {
      while (left > 0) {
        left--;
        const us = await roundTrip(kind);
        if (into) into.push(us);
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
  };
  const samples = {};
  const roundP50 = {};
  for (const k of Object.keys(KINDS)) {
    for (const c of LEVELS) {
      samples[`${k}/${c}`] = [];
      roundP50[`${k}/${c}`] = [];
    }
  }
  for (const k of Object.keys(KINDS)) for (const c of LEVELS) await run(KINDS[k], c, 200, null);  // warm-up
  const deadline = Date.now() + budgetSeconds * 1000;
  for (let round = 0; round < ROUNDS && Date.now() < deadline; round++) {
    for (const c of LEVELS) {
      for (const k of Object.keys(KINDS)) {
        const round = [];
        await run(KINDS[k], c, PER_ROUND[c], round);
        samples[`${k}/${c}`].push(...round);
        roundP50[`${k}/${c}`].push(percentile(round.sort((a, b) => a - b), 50));
      }
    }
  }
  for (const c of LEVELS) {
    for (const k of Object.keys(KINDS)) {
      const s = samples[`${k}/${c}`].sort((a, b) => a - b);
      const row = { kind: k, concurrency: c, n: s.length, p50: percentile(s, 50), p99: percentile(s, 99) };
      row.rounds = roundP50[`${k}/${c}`];
      process.stdout.write(JSON.stringify(row) + '\n');
    }
  }
  ws.close();
}

const [url, budget] = process.argv.slice(2);
if (!url) {
  process.stderr.write('usage: engine_requests.js <url> [budget seconds]\n');
  process.exit(2);
}
main(url, Number(budget) || 60).then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`${e.message}\n`);
    process.exit(1);
  },
);
