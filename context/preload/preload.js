// The page side of the shell's IPC for the web user interface. Runs at document start
// in the top frame of the main window and of the engine's windows, before the page's
// own scripts. The user interface was written against a renderer IPC object, a context
// bridge and file utilities; this script gives it the same over the shell's commands
// ipc_invoke and ipc_send and the event "dravik://event", adds an allowlist guard, and
// exposes the page API objects. Everything here lives as long as the document.
//
// Built by tools/gen_preload.py: API and ALLOWED come from context/preload/channels.json.
(function () {
  'use strict';
  const G = typeof window !== 'undefined' ? window : globalThis;
  const API = /*@API@*/null;
  const ALLOWED = new Set(/*@ALLOWED@*/[]);
  // Taken now, before any page script could replace them.
  const setHas = Set.prototype.has;
  const EVENT = 'dravik://event';
  const WAIT_STEP_MS = 15;
  const WAIT_LIMIT_MS = 15000;
  const WAIT_ERROR = '[renderer-shim] __MIREL__ 未就绪(15s)';

  // ---- the framework's page interface ---------------------------------------------

  function frameworkNow() {
    const m = G.__MIREL__;
    return m && m.core && typeof m.core.invoke === 'function' ? m : null;
  }

  // One wait per page; its outcome, success or failure, holds for the page's life.
  let waiter = null;
  let framework = null;
  function waitFramework() {
    if (waiter) return waiter;
    waiter = new Promise((resolve, reject) => {
      const began = Date.now();
      const check = () => {
        const m = frameworkNow();
        if (m) {
          framework = m;
          resolve(m);
        } else if (Date.now() - began > WAIT_LIMIT_MS) {
          reject(new Error(WAIT_ERROR));
        } else {
          setTimeout(check, WAIT_STEP_MS);
        }
      };
      check();
    });
    waiter.catch(() => {});
    return waiter;
  }

  // Runs fn with the framework: at once when it is known (so a message sent while the
  // page is being hidden still leaves in this turn), else after the wait.
  function withFramework(fn) {
    if (framework) {
      try {
        return Promise.resolve(fn(framework));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return waitFramework().then(fn);
  }

  function command(m, name, args) {
    return new Promise((resolve, reject) => {
      Promise.resolve(m.core.invoke(name, args)).then(resolve, reject);
    });
  }

  function currentLabel() {
    try {
      const m = G.__MIREL__;
      const label = m && m.metadata && m.metadata.currentWindow && m.metadata.currentWindow.label;
      return typeof label === 'string' ? label : '';
    } catch (e) {
      return '';
    }
  }

  function textOf(v) {
    try {
      const t = JSON.stringify(v);
      if (typeof t === 'string') return t;
    } catch (e) {
      // fall through
    }
    return String(v);
  }

  // A rejection of ipc_invoke as the page sees it.
  function mapInvokeError(e) {
    if (typeof e === 'string') return new Error(e);
    if (e !== null && typeof e === 'object') {
      const err = new Error(e.message !== undefined && e.message !== null ? String(e.message) : textOf(e));
      err.name = e.name !== undefined && e.name !== null ? String(e.name) : 'Error';
      return err;
    }
    return e;
  }

  // ---- the emulated renderer IPC object --------------------------------------------

  const listeners = new Map(); // channel -> Set of listener functions, in order
  let subscribed = false;

  function eventObject() {
    return {
      sender: {
        send(channel, ...args) {
          ipc.send(channel, ...args).catch(() => {});
        },
        isDestroyed() {
          return false;
        },
      },
      senderId: 1,
      frameId: 0,
      process: { pid: 0, type: 'renderer' },
      reply() {},
    };
  }

  function dispatch(channel, args) {
    const set = listeners.get(channel);
    if (!set || set.size === 0) return;
    for (const fn of Array.from(set)) {
      try {
        fn(eventObject(), ...args);
      } catch (e) {
        console.error('[renderer-shim] 监听器异常', channel, e);
      }
    }
  }

  function onShellEvent(ev) {
    const p = ev ? ev.payload : undefined;
    let channel = '';
    let args = [];
    let target;
    if (p !== null && typeof p === 'object') {
      if (typeof p.channel === 'string') channel = p.channel;
      if (Array.isArray(p.args)) args = p.args;
      else if (p.args !== undefined && p.args !== null) args = [p.args];
      target = p.target;
    }
    if (typeof target === 'string' && target !== '' && target !== currentLabel()) return;
    dispatch(channel, args);
  }

  function ensureSubscription() {
    waitFramework().then((m) => {
      if (subscribed) return;
      subscribed = true;
      new Promise((resolve) => resolve(m.event.listen(EVENT, onShellEvent))).catch((e) => {
        // Left open so that the next listener tries again.
        subscribed = false;
        console.warn('[renderer-shim] 订阅 ' + EVENT + ' 失败', e);
      });
    }, () => {});
  }

  const ipc = {
    invoke(channel, ...args) {
      return withFramework((m) => command(m, 'ipc_invoke', { channel, args }).catch((e) => {
        throw mapInvokeError(e);
      }));
    },
    send(channel, ...args) {
      return withFramework((m) => command(m, 'ipc_send', { channel, args }).then(
        () => undefined,
        (e) => {
          console.warn(`[renderer-shim] ipc_send(${String(channel)}) 失败`, e);
        },
      ));
    },
    on(channel, listener) {
      let set = listeners.get(channel);
      if (!set) listeners.set(channel, (set = new Set()));
      set.add(listener);
      ensureSubscription();
      return Promise.resolve(ipc);
    },
    once(channel, listener) {
      const wrapper = (...a) => {
        ipc.removeListener(channel, wrapper);
        return listener(...a);
      };
      return ipc.on(channel, wrapper);
    },
    removeListener(channel, listener) {
      const set = listeners.get(channel);
      if (set) {
        set.delete(listener);
        if (set.size === 0) listeners.delete(channel);
      }
      return ipc;
    },
    removeAllListeners(channel) {
      if (channel === undefined) listeners.clear();
      else listeners.delete(channel);
      return ipc;
    },
    sendSync(channel) {
      console.warn(`[renderer-shim] sendSync 不支持: ${String(channel)}(Mirel IPC 无同步语义)`);
      return undefined;
    },
    postMessage(channel, message, transfer) {
      return ipc.send(channel, message);
    },
    getMaxListeners() {
      return 0;
    },
    setMaxListeners() {},
    eventNames() {
      return Array.from(listeners.keys());
    },
    listenerCount(channel) {
      const set = listeners.get(channel);
      return set ? set.size : 0;
    },
  };

  // ---- the guarded channel layer ---------------------------------------------------

  function isAllowed(channel) {
    return typeof channel === 'string' && setHas.call(ALLOWED, channel);
  }

  function refusal(verb, channel) {
    console.warn(`[preload] 已拒绝非白名单 IPC ${verb}: ${String(channel)}`);
    const e = new Error(`IPC channel not allowed: ${String(channel)}`);
    e.channel = channel;
    return e;
  }

  const guarded = {
    invoke(channel, ...args) {
      if (!isAllowed(channel)) return Promise.reject(refusal('invoke', channel));
      return ipc.invoke(channel, ...args);
    },
    send(channel, ...args) {
      if (!isAllowed(channel)) throw refusal('send', channel);
      return ipc.send(channel, ...args);
    },
    on: (channel, listener) => ipc.on(channel, listener),
    once: (channel, listener) => ipc.once(channel, listener),
    removeListener: (channel, listener) => ipc.removeListener(channel, listener),
  };

  // ---- context bridge and file utilities -------------------------------------------

  const contextBridge = {
    exposeInMainWorld(key, api) {
      const d = Object.getOwnPropertyDescriptor(G, key);
      if (d && d.writable === false) return;
      try {
        Object.defineProperty(G, key, { value: api, writable: false, configurable: true });
      } catch (e) {
        try {
          G[key] = api;
        } catch (e2) {
          // the property cannot take a value: nothing is exposed under this name
        }
      }
    },
  };

  const webUtils = {
    getPathForFile(file) {
      const name = file ? file.name : undefined;
      if (typeof name !== 'string' || name === '') return '';
      const paths = Array.isArray(G.__dravikDropPaths) ? G.__dravikDropPaths : [];
      for (const p of paths) {
        if (typeof p !== 'string') continue;
        const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
        if (p.slice(cut + 1) === name) return p;
      }
      return '';
    },
  };

  // ---- the methods of the table ----------------------------------------------------

  function argsOf(form, a) {
    if (form === undefined || form === 'value') return a[0] === undefined ? [] : [a[0]];
    if (form === 'none') return [];
    if (form === 'one') return [a[0]];
    if (form === 'bool') return [Boolean(a[0])];
    if (form === 'text') return [a[0] === undefined || a[0] === null ? '' : String(a[0])];
    if (form.positional) return form.positional.map((_, i) => a[i]);
    const o = {};
    form.fields.forEach((n, i) => {
      o[n] = a[i];
    });
    return [o];
  }

  function toArrayBuffer(p) {
    const tag = Object.prototype.toString.call(p);
    if (tag === '[object ArrayBuffer]') return p;
    if (ArrayBuffer.isView(p)) {
      const copy = new Uint8Array(p.byteLength);
      copy.set(new Uint8Array(p.buffer, p.byteOffset, p.byteLength));
      return copy.buffer;
    }
    if (typeof p === 'string') {
      try {
        const bin = atob(p);
        const out = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
        return out.buffer;
      } catch (e) {
        return new ArrayBuffer(0);
      }
    }
    if (p !== null && typeof p === 'object' && Array.isArray(p.data) && p.data.every((n) => typeof n === 'number')) {
      return Uint8Array.from(p.data).buffer;
    }
    return new ArrayBuffer(0);
  }

  // listen(io, channel, callback, pick): registers one listener; returns its remover.
  function listen(io, channel, callback, pick) {
    const l = (_event, ...a) => pick(callback, a);
    io.on(channel, l);
    return () => {
      io.removeListener(channel, l);
    };
  }

  // m: [path, guarded, [kind, channel, ...], args, special], each kind its first letter:
  // i(nvoke), s(end), l(isten). Indexed reads only: this runs for every method of the
  // table at every page load.
  function makeMethod(io, m) {
    const ch = m[2];
    const kind = ch[0];
    const channel = ch[1];
    const args = m[3] === null ? undefined : m[3];
    switch (m[4]) {
      case 'mcpStatus':
        return (cb) => listen(io, channel, cb, (f, a) => {
          const ev = a[0] && a[0].event;
          if (ev && ev.type === 'mcp:status') f(ev);
        });
      case 'reviewLoop':
        return (cb) => listen(io, channel, cb, (f, a) => f(a[0] === undefined ? null : a[0]));
      case 'terminalOutput':
        return (cb) => listen(io, channel, cb, (f, a) => f(a[0] && a[0].id, a[0] && a[0].data));
      case 'terminalExit':
        return (cb) => listen(io, channel, cb, (f, a) => f(a[0] && a[0].id, a[0] && a[0].exitCode));
      case 'streamFrame':
        return (cb) => listen(io, channel, cb, (f, a) => f(toArrayBuffer(a[0])));
      case 'ptt': {
        const down = ch[1];
        const up = ch[3];
        const trigger = ch[5];
        return (cb) => {
          const removers = [
            listen(io, down, cb, (f) => f('down')),
            listen(io, up, cb, (f) => f('up')),
            listen(io, trigger, cb, (f) => {
              f('down');
              f('up');
            }),
          ];
          return () => removers.forEach((r) => r());
        };
      }
      case 'track': {
        const changed = ch[3];
        return (cb) => {
          io.invoke(channel).catch(() => {});
          return listen(io, changed, cb, (f, a) => f(a[0]));
        };
      }
      case 'optionalHostId':
        return (hostId) => io.invoke(channel, hostId === undefined || hostId === null ? {} : { hostId });
      default:
        break;
    }
    if (kind === 'i') return (...a) => io.invoke(channel, ...argsOf(args, a));
    if (kind === 's') return (...a) => io.send(channel, ...argsOf(args, a));
    if (args === 'none') return (cb) => listen(io, channel, cb, (f) => f());
    return (cb) => listen(io, channel, cb, (f, a) => f(a[0]));
  }

  function build(name) {
    const obj = {};
    const members = API[name];
    for (let i = 0; i < members.length; i++) {
      const m = members[i];
      const path = m[0];
      const io = m[1] ? guarded : ipc;
      if (path.indexOf('.') < 0) {
        obj[path] = makeMethod(io, m);
        continue;
      }
      const parts = path.split('.');
      let at = obj;
      for (let j = 0; j < parts.length - 1; j++) {
        const k = parts[j];
        if (!Object.prototype.hasOwnProperty.call(at, k)) at[k] = {};
        at = at[k];
      }
      at[parts[parts.length - 1]] = makeMethod(io, m);
    }
    return obj;
  }

  // ---- the script's own listeners --------------------------------------------------

  let ready = false;
  const readyQueue = [];

  ipc.on('pi:debug', (_event, payload) => {
    if (G.__DRAVIK_MODEL_DEBUG_LOG !== true) return;
    try {
      const phase = payload !== null && typeof payload === 'object' && payload.phase !== undefined && payload.phase !== null
        ? payload.phase : 'info';
      const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
      if (phase === 'error') console.warn('[model]', text);
      else console.debug('[model]', text);
    } catch (e) {
      // a message that cannot be written is dropped
    }
  });

  ipc.on('pi:ready', () => {
    ready = true;
    for (const cb of readyQueue.splice(0)) {
      try {
        cb();
      } catch (e) {
        console.error('[renderer-shim] 监听器异常', 'pi:ready', e);
      }
    }
  });

  // ---- the page API objects --------------------------------------------------------

  const ziZodu = build('ziZodu');
  ziZodu.onReady = (callback) => {
    if (ready) {
      callback();
      return () => {};
    }
    readyQueue.push(callback);
    return () => {
      const i = readyQueue.indexOf(callback);
      if (i >= 0) readyQueue.splice(i, 1);
    };
  };
  ziZodu.mediaLocalUrl = (filePath) =>
    'ra-rezed://local/' + encodeURIComponent(filePath === undefined || filePath === null ? '' : String(filePath));
  ziZodu.attachments.resolvePath = (file) => {
    try {
      return webUtils.getPathForFile(file);
    } catch (e) {
      return '';
    }
  };

  const duVuroz = build('duVuroz');
  const queryFlag = (name) => {
    try {
      return new URLSearchParams(G.location.search).get(name) === '1';
    } catch (e) {
      return false;
    }
  };
  Object.defineProperty(duVuroz, 'isSplash', { get: () => queryFlag('splash'), enumerable: true });
  Object.defineProperty(duVuroz, 'isCompanion', { get: () => queryFlag('companion'), enumerable: true });

  const daVuv = build('daVuv');
  daVuv.pathForFiles = (files) =>
    Array.from(files || []).map((f) => {
      try {
        return webUtils.getPathForFile(f);
      } catch (e) {
        return '';
      }
    }).filter((p) => p !== '');

  const reDurido = build('reDurido');
  const ziZoduRemoteDev = build('ziZoduRemoteDev');
  const ziZoduCliAgents = build('ziZoduCliAgents');

  /*@INTERNALS@*/
  contextBridge.exposeInMainWorld('ziZodu', ziZodu);
  contextBridge.exposeInMainWorld('duVuroz', duVuroz);
  contextBridge.exposeInMainWorld('daVuv', daVuv);
  contextBridge.exposeInMainWorld('reDurido', reDurido);
  contextBridge.exposeInMainWorld('ziZoduRemoteDev', ziZoduRemoteDev);
  contextBridge.exposeInMainWorld('ziZoduCliAgents', ziZoduCliAgents);

  // ---- lifecycle messages to the engine --------------------------------------------

  const lifecycle = (channel) => () => {
    try {
      guarded.send(channel).catch(() => {});
    } catch (e) {
      // dropped
    }
  };
  if (typeof G.addEventListener === 'function') {
    G.addEventListener('load', lifecycle('pi:rendererLoaded'));
    G.addEventListener('pagehide', lifecycle('pi:rendererPageHidden'));
  }
})();
