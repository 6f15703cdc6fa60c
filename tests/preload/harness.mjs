// Runs the real assembled preload script in a node vm context that stands in for one
// page: a stub __MIREL__ that records command calls and delivers shell events, a fake
// clock for the framework wait, and the window's load/pagehide events.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const table = JSON.parse(fs.readFileSync(path.join(repo, 'context', 'preload', 'channels.json'), 'utf8'));

// The script as the build assembled it (DRAVIK_PRELOAD_JS), or assembled here.
function loadScript() {
  const built = process.env.DRAVIK_PRELOAD_JS;
  if (built) return fs.readFileSync(built, 'utf8');
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'preload-')), 'preload.js');
  execFileSync('python3', [path.join(repo, 'tools', 'gen_preload.py'), '--out', out]);
  return fs.readFileSync(out, 'utf8');
}
export const SCRIPT = loadScript();

const ALLOWED_RE = /const ALLOWED = new Set\((\[[^\]]*\])\);/;
export function allowlistOf(script) {
  const m = ALLOWED_RE.exec(script);
  if (!m) throw new Error('no allowlist in the script');
  return JSON.parse(m[1]);
}
// The script with another allowlist, for the guard's refusals.
export function withAllowlist(script, list) {
  return script.replace(ALLOWED_RE, () => `const ALLOWED = new Set(${JSON.stringify(list)});`);
}
// The script with its internal objects published, for the emulation's own behaviour.
export function withInternals(script) {
  if (!script.includes('/*@INTERNALS@*/')) throw new Error('no internals marker');
  return script.replace('/*@INTERNALS@*/', 'globalThis.__internals = { ipc, guarded, contextBridge, webUtils };');
}

export const flush = () => new Promise((r) => setImmediate(r));

class Clock {
  constructor() {
    this.now = 0;
    this.timers = [];
    this.seq = 0;
  }
  setTimeout = (fn, ms) => {
    const t = { at: this.now + Math.max(0, Number(ms) || 0), fn, id: ++this.seq };
    this.timers.push(t);
    return t.id;
  };
  clearTimeout = (id) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await flush();
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const t = this.timers[0];
      if (!t || t.at > end) break;
      this.timers.shift();
      this.now = t.at;
      t.fn();
    }
    this.now = end;
    await flush();
  }
}

export class Page {
  // label: the window label the framework reports; framework: whether __MIREL__ is
  // there from the start; search: the page URL's query.
  constructor({ label = 'main', framework = true, search = '', script = SCRIPT, globals = {} } = {}) {
    this.clock = new Clock();
    this.calls = [];
    this.logs = [];
    this.handlers = [];
    this.winListeners = {};
    this.replies = {}; // command -> function(args) returning a value or a promise
    const log = (level) => (...a) => this.logs.push({ level, args: a });
    const sandbox = {
      console: { warn: log('warn'), error: log('error'), debug: log('debug'), log: log('log'), info: log('info') },
      setTimeout: this.clock.setTimeout,
      clearTimeout: this.clock.clearTimeout,
      Date: { now: () => this.clock.now },
      location: { search },
      URLSearchParams,
      atob,
      addEventListener: (type, fn) => (this.winListeners[type] ||= []).push(fn),
      ...globals,
    };
    this.ctx = vm.createContext(sandbox);
    vm.runInContext('globalThis.window = globalThis;', this.ctx);
    this.label = label;
    if (framework) this.installFramework();
    vm.runInContext(script, this.ctx, { filename: 'preload.js' });
  }

  installFramework() {
    const page = this;
    this.ctx.__MIREL__ = {
      core: {
        invoke(cmd, args) {
          page.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
          const r = page.replies[cmd];
          return r ? Promise.resolve().then(() => r(args)) : Promise.resolve(null);
        },
      },
      event: {
        listen(name, handler) {
          page.handlers.push({ name, handler });
          return Promise.resolve(() => {});
        },
      },
      metadata: { currentWindow: { label: this.label } },
    };
  }

  get g() {
    return this.ctx;
  }

  // The shell's event "dravik://event" with this payload.
  emit(payload) {
    for (const h of this.handlers) if (h.name === 'dravik://event') h.handler({ event: h.name, payload, id: 1 });
  }

  fire(type) {
    for (const fn of this.winListeners[type] || []) fn({ type });
  }

  sent(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  logged(level) {
    return this.logs.filter((l) => l.level === level).map((l) => l.args);
  }

  // Waits (on the fake clock) until the framework wait has finished and events flow.
  async settle() {
    await this.clock.advance(20);
  }
}

// Settles a promise into {ok, value} / {ok:false, error} without letting it reject.
export async function outcome(p) {
  try {
    return { ok: true, value: await p };
  } catch (e) {
    return { ok: false, error: e };
  }
}
