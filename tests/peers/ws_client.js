// A scripted WebSocket client (npm ws) for the bridge tests.
//
//   node ws_client.js <url>
//
// Reads commands from standard input, one JSON object per line:
//   {"send": "<text>"}           send a text message
//   {"sendBinary": "<base64>"}   send a binary message
//   {"sendRaw": "<text>", "times": n}   send the text n times (bursts)
//   {"sendTextBytes": "<base64>"}   send the bytes as a text message, unchecked
//   {"sendSize": n}              send a text message of n bytes
//   {"close": true}              close handshake (no status code)
//   {"terminate": true}          drop the socket
// Writes what happens to standard output, one JSON object per line:
//   {"ev":"open"}  {"ev":"msg","data":"<text>"}  {"ev":"bin"}
//   {"ev":"close","code":n}  {"ev":"error","message":"..."}
//   {"ev":"unexpected-response","status":n}
// It exits after the close, or when standard input ends.
'use strict';

const readline = require('readline');
const WebSocket = require('ws');

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const ws = new WebSocket(process.argv[2], { perMessageDeflate: false });

ws.on('open', () => out({ ev: 'open' }));
ws.on('message', (data, isBinary) => {
  if (isBinary) out({ ev: 'bin' });
  else out({ ev: 'msg', data: data.toString('utf8') });
});
ws.on('unexpected-response', (req, res) => {
  out({ ev: 'unexpected-response', status: res.statusCode });
  req.destroy();
});
ws.on('error', (e) => out({ ev: 'error', message: e.message }));
ws.on('close', (code) => {
  out({ ev: 'close', code });
  process.exit(0);
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch {
    return;
  }
  if (ws.readyState !== WebSocket.OPEN) {
    if (c.terminate) ws.terminate();
    return;
  }
  if (typeof c.send === 'string') ws.send(c.send);
  if (typeof c.sendBinary === 'string') ws.send(Buffer.from(c.sendBinary, 'base64'), { binary: true });
  if (typeof c.sendTextBytes === 'string') ws.send(Buffer.from(c.sendTextBytes, 'base64'), { binary: false });
  if (typeof c.sendSize === 'number') ws.send(Buffer.alloc(c.sendSize, 0x61), { binary: false });
  if (typeof c.sendRaw === 'string') for (let i = 0; i < (c.times || 1); i++) ws.send(c.sendRaw);
  if (c.close) ws.close();
  if (c.terminate) ws.terminate();
});
rl.on('close', () => {
  if (ws.readyState === WebSocket.OPEN) ws.close();
  else if (ws.readyState === WebSocket.CONNECTING) ws.terminate();
});
