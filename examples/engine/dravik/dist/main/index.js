// Sample engine for the Dravik shell.
//
// The shell starts the engine and writes one line to its standard input:
//   {"dravikWs": "ws://127.0.0.1:<port>?token=<token>"}
// (run by hand, the URL may be given as the first argument instead). The engine
// connects to that URL, says "hello" with its process id, and from then on speaks the
// bridge protocol: every message is one JSON object whose "t" names its kind.
//
//   shell -> engine: req {id, cmd, p}      answer with resp {id, ok, result | err}
//                    ipc {id, channel, args, origin}   answer with iresp {id, ok, result | err}
//                    preq {id, scheme, url, method, headers}  answer with presq {id, ok, result | err}
//                    send {channel, args, origin}      no answer
//                    cb {id, event, args}, wincb {label, event, args}   no answer
//                    bye {reason}                      the shell turns this connection away
//   engine -> shell: hello {pid}, req {id, cmd, p}, event {channel, args, window?},
//                    cb {id: "app", event: "quit"}
//
// Demo channels answered over "ipc":
//   demo:echo        -> the arguments
//   demo:add         -> the sum of the numeric arguments
//   demo:fail        -> a failure (args[0] as the error value when given)
//   demo:sleep       -> "slept" after args[0] milliseconds
//   demo:emit        -> sends the event {channel, args, window?} given as args[0]
//   demo:request     -> sends the shell the request args[0] with parameters args[1]
//                       and answers {ok, result} or {ok, err}
//   demo:requestMany -> sends the shell every request of args[0] (a list of
//                       [method, params]) at once and answers their replies in the
//                       order they arrived: [{i, ok, result | err, raw}], raw being the
//                       reply's text as it came over the wire
//   demo:lastSend    -> the last "send" frame received
//   demo:sends       -> the "send" frames received so far (the last 100), oldest first
// Page channels of the user interface that the sample answers:
//   release:getAppVersion (ipc)  -> the engine's version
//   pi:terminal:input (send)     -> an echo terminal: the event "pi:terminal:output"
//                                   {id, data} goes back to the window that sent it
//   demo:misbehave   -> switches a misbehaviour on (args[0], see below)
// Scheme requests ("preq"): a path ending in ".png" answers a small PNG image,
// "/status/<n>" answers status n, anything else 404.
//
// Misbehaviours, for tests: the environment variable DRAVIK_ENGINE_MISBEHAVE holds a
// comma-separated list, and demo:misbehave switches one on at run time.
//   no-hello    never say hello           wrong-pid   say hello with another pid
//   silent      leave ipc and preq unanswered
//   garbage     send frames the shell must ignore before every answer
//   drop        drop the connection at once (no close handshake)
//   quit        ask the shell to quit
//   never-connect   read the bridge URL, then idle without connecting
//   children    start a child and a grandchild in a session of its own (both sleep),
//               printing "child-pid=<n>" and "grandchild-pid=<n>" on standard output
// DRAVIK_ENGINE_TOUR=1 drives the shell once it has said hello: a second window, an
// evaluation in it, a tab in it, then app.quit. It prints "tour: <json>" (what the
// shell answered) on standard error and each app notice as "app-cb: <event>".
// DRAVIK_ENGINE_TOUR=relaunch with DRAVIK_ENGINE_TOUR_MARK=<file>: while the file does
// not exist, creates it and asks for app.relaunch; once it exists, prints
// "tour: relaunched" and asks for app.quit.
//   page-probe  while connected, look into the main window's page every 250 ms: the
//               first look installs a listener there that keeps every "pi:event"
//               status event the page receives (it outlives this engine); each change
//               is printed as "page-probe=<json>" ({ready, events}) on standard output
// DRAVIK_ENGINE_SCRIPT=<file or FIFO>: once the shell has answered the hello, each line of
// the file is one JSON object {"method", "params"} sent to the shell as a req frame, one
// after the other (the next is sent once the answer of the previous one has come); the
// request of the n-th such line has the id 1000000 + n, so a test finds its answer by id.
// A line {"waitMs": n} pauses n milliseconds; blank lines are skipped. Every engine that
// starts reads the script from its beginning: a FIFO held open by the test drives one
// engine after another.
// DRAVIK_ENGINE_LOG=<file>: every resp, cb and wincb frame received is appended to the
// file as one JSON line, as it came.
// DRAVIK_ENGINE_FLOOD=<n> prints n lines on standard output before connecting;
// DRAVIK_ENGINE_BUSY_MS=<ms> busy-loops that long, 300 ms after connecting.
'use strict';

const readline = require('readline');
const WebSocket = require('ws');

const misbehaviour = new Set(
  (process.env.DRAVIK_ENGINE_MISBEHAVE || '').split(',').map((s) => s.trim()).filter(Boolean),
);

// A 1x1 PNG (one opaque teal pixel).
const DEMO_PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgaGgAAAGEAQFWjyAjAAAAAElFTkSuQmCC';

function log(line) {
  // Progress only: never frame payloads (they may carry user data).
  process.stderr.write(`[engine] ${line}\n`);
}

function bridgeUrl() {
  // By hand the URL may come as the first argument; the shell's own arguments follow
  // the entry script and are never taken for it.
  if (process.argv[2] && /^wss?:\/\//.test(process.argv[2])) return Promise.resolve(process.argv[2]);
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: process.stdin });
    const early = () => reject(new Error('standard input closed before the bridge URL'));
    rl.once('close', early);
    rl.once('line', (line) => {
      rl.off('close', early);
      rl.close();
      try {
        const url = JSON.parse(line).dravikWs;
        if (typeof url !== 'string') throw new Error('no dravikWs in the first line');
        resolve(url);
      } catch (e) {
        reject(e);
      }
    });
  });
}

class Engine {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.nextId = 1;
    this.pending = new Map(); // id of our own req -> resolve
    this.lastSend = null;
    this.sends = [];
    this.ws.on('open', () => this.onOpen());
    this.ws.on('message', (data, isBinary) => this.onMessage(data, isBinary));
    this.ws.on('close', (code) => {
      log(`connection closed (${code})`);
      process.exit(0);
    });
    this.ws.on('error', (e) => log(`connection error: ${e.message}`));
  }

  send(frame) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(frame));
  }

  // A request to the shell; resolves with the "resp" frame.
  request(cmd, p) {
    return this.requestWithId(this.nextId++, cmd, p);
  }

  requestWithId(id, cmd, p) {
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.send({ t: 'req', id, cmd, p });
    });
  }

  // Test hook: many requests in flight at once; replies listed as they arrive.
  requestMany(list) {
    const arrived = [];
    return Promise.all(
      list.map((item, i) => {
        const [cmd, p] = Array.isArray(item) ? item : [];
        const id = this.nextId++;
        return new Promise((resolve) => {
          this.pending.set(id, (r, raw) => {
            arrived.push(r.ok === true ? { i, ok: true, result: r.result, raw } : { i, ok: false, err: r.err, raw });
            resolve();
          });
          this.send({ t: 'req', id, cmd: String(cmd || ''), p: p === undefined ? null : p });
        });
      }),
    ).then(() => arrived);
  }

  onOpen() {
    log('connected');
    if (!misbehaviour.has('no-hello')) {
      this.send({ t: 'hello', pid: misbehaviour.has('wrong-pid') ? process.pid + 1 : process.pid });
    }
    // The first window request adopts the shell's main window; then business readiness:
    // the shell's dispatcher and the webviews both hear about it.
    this.request('win.create', {});
    const hello = this.request('sidecar.hello', { version: '0.1.0' });
    this.send({ t: 'event', channel: 'pi:ready', args: [] });
    if (process.env.DRAVIK_ENGINE_TOUR === '1') hello.then(() => runTour(this));
    if (process.env.DRAVIK_ENGINE_TOUR === 'relaunch') hello.then(() => runRelaunchTour(this));
    if (process.env.DRAVIK_ENGINE_SCRIPT) hello.then(() => runScript(this, process.env.DRAVIK_ENGINE_SCRIPT));
    if (misbehaviour.has('page-probe')) this.probePage();
  }

  // Test hook: what the main window's page has received on "pi:event", seen from the
  // page itself through the framework's event listener.
  probePage() {
    let last = '';
    const code = `(function () {
      var p = window.__engineProbe || (window.__engineProbe = { events: [], listening: false, ready: false });
      if (!p.listening && window.__MIREL__) {
        p.listening = true;
        window.__MIREL__.event.listen('dravik://event', function (e) {
          var d = e && e.payload;
          if (d && d.channel === 'pi:event' && Array.isArray(d.args) && d.args[0]) p.events.push(d.args[0].event);
        }).then(function () { p.ready = true; }, function () { p.listening = false; });
      }
      return JSON.stringify({ ready: p.ready, events: p.events });
    })()`;
    const look = async () => {
      if (this.ws.readyState !== WebSocket.OPEN) return;
      const r = await this.request('win.eval', { label: 'main', code });
      if (r.ok === true && typeof r.result === 'string' && r.result !== last) {
        last = r.result;
        process.stdout.write(`page-probe=${last}\n`);
      }
      setTimeout(look, 250);
    };
    look();
  }

  onMessage(data, isBinary) {
    if (isBinary) return;
    let f;
    try {
      f = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (f === null || typeof f !== 'object') return;
    if (frameLog && (f.t === 'resp' || f.t === 'cb' || f.t === 'wincb')) frameLog(data.toString('utf8'));
    switch (f.t) {
      case 'req':
        return this.answerReq(f);
      case 'resp': {
        const done = this.pending.get(f.id);
        this.pending.delete(f.id);
        if (done) done(f, data.toString('utf8'));
        return;
      }
      case 'ipc':
        return this.answerIpc(f);
      case 'preq':
        return this.answerPreq(f);
      case 'send':
        return this.onSend(f);
      case 'bye':
        log(`turned away: ${f.reason}`);
        return;
      case 'cb':
        if (f.id === 'app' && process.env.DRAVIK_ENGINE_TOUR === '1') log(`app-cb: ${f.event}`);
        return;
      default:
        return; // cb, wincb and anything new
    }
  }

  onSend(f) {
    this.lastSend = { channel: f.channel, args: f.args, origin: f.origin };
    this.sends.push(this.lastSend);
    if (this.sends.length > 100) this.sends.shift();
    if (f.channel === 'pi:terminal:input') {
      const p = (Array.isArray(f.args) && f.args[0]) || {};
      const frame = { t: 'event', channel: 'pi:terminal:output', args: [{ id: p.id, data: p.data }] };
      if (typeof f.origin === 'string') frame.window = f.origin;
      this.send(frame);
    }
  }

  answerReq(f) {
    if (f.cmd === 'sidecar.ping') {
      return this.send({ t: 'resp', id: f.id, ok: true, result: { pong: f.p && f.p.at } });
    }
    this.send({ t: 'resp', id: f.id, ok: false, err: `unknown engine method: ${f.cmd}` });
  }

  garbage() {
    this.ws.send(Buffer.from([1, 2, 3]), { binary: true });
    for (const text of ['not json', '[]', '{"t":"bye"}', '{"t":"wincb"}', '{"t":"nope"}', '{"t":7}']) this.ws.send(text);
  }

  misbehave(mode) {
    misbehaviour.add(mode);
    if (mode === 'drop') this.ws.terminate();
    if (mode === 'quit') this.send({ t: 'cb', id: 'app', event: 'quit', args: [] });
  }

  async answerIpc(f) {
    if (misbehaviour.has('silent')) return;
    const args = Array.isArray(f.args) ? f.args : [];
    const ok = (result) => this.reply({ t: 'iresp', id: f.id, ok: true, result });
    const fail = (err) => this.reply({ t: 'iresp', id: f.id, ok: false, err });
    switch (f.channel) {
      case 'demo:echo':
        return ok(args);
      case 'demo:add':
        return ok(args.reduce((s, x) => s + (typeof x === 'number' ? x : 0), 0));
      case 'demo:fail':
        return fail(args.length ? args[0] : { name: 'DemoError', message: 'demo failure' });
      case 'demo:sleep':
        await new Promise((r) => setTimeout(r, Number(args[0]) || 0));
        return ok('slept');
      case 'demo:emit': {
        const e = args[0] || {};
        const frame = { t: 'event', channel: String(e.channel || ''), args: e.args === undefined ? [] : e.args };
        if (typeof e.window === 'string') frame.window = e.window;
        this.send(frame);
        return ok(true);
      }
      case 'demo:request': {
        const r = await this.request(String(args[0] || ''), args[1] === undefined ? null : args[1]);
        return ok(r.ok === true ? { ok: true, result: r.result } : { ok: false, err: r.err });
      }
      case 'demo:requestMany':
        return ok(await this.requestMany(Array.isArray(args[0]) ? args[0] : []));
      case 'demo:lastSend':
        return ok(this.lastSend);
      case 'demo:sends':
        return ok(this.sends);
      case 'release:getAppVersion':
        return ok('0.1.0');
      case 'demo:misbehave':
        ok(true);
        return this.misbehave(String(args[0] || ''));
      default:
        return fail({ name: 'Error', message: `unknown channel: ${f.channel}` });
    }
  }

  answerPreq(f) {
    if (misbehaviour.has('silent')) return;
    let path = '';
    try {
      path = new URL(f.url).pathname;
    } catch {
      path = '';
    }
    let result;
    const status = /^\/status\/(\d+)$/.exec(path);
    if (path.endsWith('.png')) {
      result = { status: 200, mimeType: 'image/png', headers: { 'Cache-Control': 'no-store' }, bodyBase64: DEMO_PNG_BASE64 };
    } else if (status) {
      result = { status: Number(status[1]) };
    } else {
      result = { status: 404, mimeType: 'text/plain', bodyBase64: Buffer.from('not found').toString('base64') };
    }
    this.reply({ t: 'presq', id: f.id, ok: true, result });
  }

  reply(frame) {
    if (misbehaviour.has('garbage')) this.garbage();
    this.send(frame);
  }
}

// The tour of DRAVIK_ENGINE_TOUR: every step waits for the shell's answer; the page of
// the new window is awaited by polling its readiness (bounded).
async function runTour(engine) {
  const step = async (cmd, p) => {
    const r = await engine.request(cmd, p);
    if (r.ok !== true) throw new Error(`${cmd}: ${JSON.stringify(r.err)}`);
    return r.result;
  };
  const report = { pid: process.pid };
  try {
    const win = await step('win.create', { title: 'tour', width: 420, height: 320 });
    report.window = win;
    const deadline = Date.now() + 120000;
    for (;;) {
      // The window's own page, loaded (the empty document before it is "complete" too).
      // A load that replaces the page while the evaluation waits loses its outcome (a
      // time-out): only a settled answer ends the wait.
      const ready = await engine.request('win.evalAsync', {
        label: win.label,
        code: "location.protocol + ' ' + document.readyState",
        timeoutMs: 2000,
      });
      if (ready.ok === true && ready.result === 'mirel: complete') break;
      if (Date.now() > deadline) throw new Error('the new window never finished loading');
      await new Promise((r) => setTimeout(r, 50));
    }
    report.eval = await step('win.evalAsync', {
      label: win.label,
      code: 'new Promise((r) => setTimeout(() => r({ answer: 6 * 7, preload: typeof window.__dravikConsoleMirror }), 20))',
    });
    report.tab = await step('webview.create', {
      parent: win.label,
      label: 'docs',
      bounds: { x: 10, y: 10, width: 200, height: 120 },
    });
    report.tabPort = await step('webview.method', { label: report.tab.label, method: 'getCdpPort' });
    report.ok = true;
  } catch (e) {
    report.ok = false;
    report.error = e.message;
  }
  log(`tour: ${JSON.stringify(report)}`);
  await engine.request('app.quit', null);
}

async function runRelaunchTour(engine) {
  const fs = require('fs');
  const mark = process.env.DRAVIK_ENGINE_TOUR_MARK || '';
  if (mark && !fs.existsSync(mark)) {
    fs.writeFileSync(mark, String(process.pid));
    log(`tour: relaunch pid=${process.pid} args=${JSON.stringify(process.argv.slice(2))}`);
    await engine.request('app.relaunch', { args: ['--not-passed-on'] });
    return;
  }
  log(`tour: relaunched pid=${process.pid} args=${JSON.stringify(process.argv.slice(2))}`);
  await engine.request('app.quit', null);
}

// The frame log of DRAVIK_ENGINE_LOG: one line per frame, appended at once (a test reads
// the file while the engine runs, and a killed engine loses nothing it had received).
const frameLog = process.env.DRAVIK_ENGINE_LOG
  ? (text) => {
      try {
        require('fs').appendFileSync(process.env.DRAVIK_ENGINE_LOG, text.replace(/\n/g, ' ') + '\n');
      } catch (e) {
        log(`frame log: ${e.message}`);
      }
    }
  : null;

// The request script of DRAVIK_ENGINE_SCRIPT (see the top of this file).
async function runScript(engine, file) {
  const fs = require('fs');
  const rl = readline.createInterface({ input: fs.createReadStream(file), crlfDelay: Infinity });
  let n = 0;
  try {
    for await (const line of rl) {
      if (!line.trim()) continue;
      let step;
      try {
        step = JSON.parse(line);
      } catch {
        log(`script: not JSON: ${line.slice(0, 80)}`);
        continue;
      }
      if (step === null || typeof step !== 'object') continue;
      if (typeof step.waitMs === 'number') {
        await new Promise((r) => setTimeout(r, step.waitMs));
        continue;
      }
      n += 1;
      await engine.requestWithId(1000000 + n, String(step.method || ''), step.params === undefined ? null : step.params);
    }
  } catch (e) {
    log(`script: ${e.message}`);
  }
}

function startMisbehaviours() {
  const flood = Number(process.env.DRAVIK_ENGINE_FLOOD || 0);
  for (let i = 0; i < flood; i++) process.stdout.write(`flood line ${i}\n`);
  if (misbehaviour.has('children')) {
    const { spawn } = require('child_process');
    const child = spawn('sleep', ['1000'], { stdio: 'ignore' });
    const grandchild = spawn('setsid', ['sh', '-c', 'echo $$; exec sleep 1000'], { stdio: ['ignore', 'pipe', 'ignore'] });
    process.stdout.write(`child-pid=${child.pid}\n`);
    grandchild.stdout.once('data', (d) => process.stdout.write(`grandchild-pid=${String(d).trim()}\n`));
  }
}

function busyAfterConnect() {
  const ms = Number(process.env.DRAVIK_ENGINE_BUSY_MS || 0);
  if (ms > 0)
    setTimeout(() => {
      const end = Date.now() + ms;
      while (Date.now() < end);
    }, 300);
}

bridgeUrl().then(
  (url) => {
    startMisbehaviours();
    if (misbehaviour.has('never-connect')) return setInterval(() => {}, 1 << 30);
    const engine = new Engine(url);
    engine.ws.once('open', busyAfterConnect);
    return engine;
  },
  (e) => {
    log(`no bridge URL: ${e.message}`);
    process.exit(2);
  },
);
