// The engine of the launch benchmark: the sample engine's start-up path (the ws module
// loaded, the bridge URL read from the first stdin line, a connection, hello) with
// nothing else, reporting its own monotonic instants in one request right after hello.
// process.hrtime is CLOCK_MONOTONIC, the clock the benchmark's side reads too.
'use strict';
const start = process.hrtime.bigint();
const readline = require('readline');
const WebSocket = require('ws');

const rl = readline.createInterface({ input: process.stdin });
rl.once('line', (text) => {
  rl.close();
  const line = process.hrtime.bigint();
  const url = JSON.parse(text).dravikWs;
  const connect = process.hrtime.bigint();
  const ws = new WebSocket(url);
  ws.on('open', () => {
    const open = process.hrtime.bigint();
    ws.send(JSON.stringify({ t: 'hello', pid: process.pid }));
    const p = { start: String(start), line: String(line), connect: String(connect), open: String(open) };
    ws.send(JSON.stringify({ t: 'req', id: 1, cmd: 'bench.times', p }));
  });
  ws.on('close', () => process.exit(0));
  ws.on('error', () => {});
});
