// The page scripts of the shell's windows (console mirror, context-menu guard) run in
// node's vm against a stand-in window with a virtual clock: rate window, queue cap,
// disabling after three failures, origin gate, and the guard's editable test.
'use strict';
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const root = process.argv[2];
function extract(file, name) {
  const text = fs.readFileSync(`${root}/${file}`, 'utf8');
  const at = text.indexOf(`${name} = R"JS(`);
  assert(at >= 0, `${name} not found in ${file}`);
  const start = at + `${name} = R"JS(`.length;
  return text.slice(start, text.indexOf(')JS"', start));
}
const MIRROR = extract('src/handlers/window_scripts.hpp', 'CONSOLE_MIRROR_SCRIPT');
const GUARD = extract('src/windows/ctx_menu_guard.hpp', 'CTX_MENU_GUARD_SCRIPT');

// A window with a virtual clock; `invoke` answers as `answer(level, text)` says.
function page({ protocol = 'mirel:', hostname = 'localhost', bridge = true, answer = () => true } = {}) {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  const calls = [];
  const listeners = {};
  const console = { warn() {}, error() {}, log() {} };
  const w = {
    location: { protocol, hostname },
    console,
    Date: { now: () => now },
    JSON,
    String,
    Error,
    setTimeout: (fn, ms) => (timers.set(++seq, { at: now + ms, fn, every: 0 }), seq),
    setInterval: (fn, ms) => (timers.set(++seq, { at: now + ms, fn, every: ms }), seq),
    clearInterval: (id) => timers.delete(id),
    clearTimeout: (id) => timers.delete(id),
    addEventListener: (type, fn) => ((listeners[type] = listeners[type] || []).push(fn)),
  };
  const api = {
    core: {
      invoke: (cmd, args) => {
        calls.push([cmd, args.level, args.text]);
        return answer(args.level, args.text) ? Promise.resolve(null) : Promise.reject(new Error('no'));
      },
    },
  };
  if (bridge) w.__MIREL__ = api;
  w.window = w;
  const ctx = vm.createContext(w);
  return {
    w,
    calls,
    listeners,
    run: (code) => vm.runInContext(code, ctx),
    bridgeAppears: () => (w.__MIREL__ = api),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        now = next[1].at;
        if (next[1].every) next[1].at += next[1].every;
        else timers.delete(next[0]);
        next[1].fn();
        await new Promise((r) => setImmediate(r));
      }
      now = end;
      await new Promise((r) => setImmediate(r));
    },
  };
}

async function main() {
  // Rate window: 20 errors in one window → the first, then one summary of 19; the next
  // window's first error goes out in full.
  {
    const p = page();
    p.run(MIRROR);
    for (let i = 0; i < 20; i++) p.w.console.error('boom', i);
    assert.deepStrictEqual(p.calls, [['renderer_console', 'error', 'boom 0']]);
    await p.advance(1000);
    assert.deepStrictEqual(p.calls[1], ['renderer_console', 'error', '[console-mirror] 限频:窗内另有 19 条 error 未转发(首条已记录)']);
    p.w.console.error('again');
    p.w.console.warn(new Error('w'));
    assert.deepStrictEqual(p.calls.slice(2).map((c) => c.slice(1, 2)), [['error'], ['warning']]);
    assert.match(p.calls[3][2], /^Error: w/);
    p.run(MIRROR); // a second run installs nothing more
    p.w.console.error('x');
    await p.advance(1000);
  }
  // The queue before the command bridge exists: first texts and summaries in order, sent once the bridge appears within 10 s; never after.
  {
    const p = page({ bridge: false });
    p.run(MIRROR);
    for (let i = 0; i < 3; i++) p.w.console.error('early', i);
    p.w.console.warn('w0');
    await p.advance(1000);
    p.bridgeAppears();
    await p.advance(100);
    assert.deepStrictEqual(p.calls.map((c) => c[2]), ['early 0', 'w0', '[console-mirror] 限频:窗内另有 2 条 error 未转发(首条已记录)']);
  }
  {
    const p = page({ bridge: false });
    p.run(MIRROR);
    for (let i = 0; i < 60; i++) {
      p.w.console.error('e', i);
      await p.advance(1000);
    }
    p.bridgeAppears();
    await p.advance(100);
    assert.strictEqual(p.calls.length, 0, 'nothing after the 10 s poll ended');
  }
  // Three rejected calls in a row disable the mirror; a fulfilled one resets the count.
  {
    const results = [false, false, true, false, false, false, true];
    const p = page({ answer: () => results.shift() });
    p.run(MIRROR);
    for (let i = 0; i < 8; i++) {
      p.w.console.error('n', i);
      await p.advance(1000);
    }
    assert.strictEqual(p.calls.length, 6, `calls: ${p.calls.length}`);
  }
  // Origin gate: only the app scheme and loopback http(s).
  for (const [protocol, hostname, on] of [
    ['mirel:', 'localhost', true],
    ['http:', '127.0.0.1', true],
    ['https:', 'localhost', true],
    ['https:', 'example.com', false],
    ['http:', '[::1]', false],
    ['file:', '', false],
    ['mirel:', 'other', false],
  ]) {
    const p = page({ protocol, hostname });
    p.run(MIRROR);
    p.w.console.error('x');
    p.listeners.error && p.listeners.error[0]({ message: 'm', filename: 'f.js', lineno: 3 });
    assert.strictEqual(p.calls.length > 0, on, `${protocol}//${hostname}`);
  }
  // Uncaught errors and rejections.
  {
    const p = page();
    p.run(MIRROR);
    p.listeners.error[0]({ message: 'bad', filename: 'a.js', lineno: 7 });
    await p.advance(1000);
    p.listeners.unhandledrejection[0]({ reason: { message: 'nope' } });
    assert.deepStrictEqual(p.calls.map((c) => c[2]), ['bad @a.js:7', 'unhandledrejection: nope']);
  }
  // Context-menu guard: editable targets keep the native menu, others lose it unless
  // the page's renderer said it is ready.
  {
    const p = page();
    p.run(GUARD);
    p.run(GUARD);
    assert.strictEqual(p.listeners.contextmenu.length, 1);
    const menu = (target) => {
      let prevented = false;
      p.listeners.contextmenu[0]({ target, preventDefault: () => (prevented = true) });
      return !prevented;
    };
    const el = (tag, extra = {}) => ({ nodeType: 1, tagName: tag, closest: () => null, ...extra });
    assert.strictEqual(menu(el('INPUT')), true);
    assert.strictEqual(menu(el('DIV', { isContentEditable: true })), true);
    assert.strictEqual(menu(el('SPAN', { closest: () => ({}) })), true);
    assert.strictEqual(menu(el('DIV', { closest: () => { throw new Error('x'); } })), false);
    assert.strictEqual(menu(el('DIV')), false);
    assert.strictEqual(menu({ nodeType: 3 }), false);
    p.w.__dravikCtxMenuReady = true;
    assert.strictEqual(menu(el('DIV')), true);
  }
  console.log('ok: console mirror and context-menu guard in vm');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
