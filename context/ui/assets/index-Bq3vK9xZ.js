// Entry module of the stand-in front-end. It chooses the view by the page URL, talks
// to the shell only through the preload globals, and records on window.__standin what
// has loaded, for the end-to-end checks.
import { h, render } from './vendor-react-Dk2pR7sA.js';

const standin = (window.__standin = {
  module: true,
  view: null,
  chunk: false,
  diagrams: false,
  worker: null,
  png: false,
  ready: false,
});

// Opened without the shell: an inert replacement for the preload interface. Calls
// resolve to nothing; subscriptions (on...) only hear what __zoVuvuEmit feeds them.
if (!window.ziZodu) {
  const listeners = new Map();
  const api = (path) =>
    new Proxy(function () {}, {
      get(_t, prop) {
        if (typeof prop !== 'string' || prop === 'then') return undefined;
        return api(path ? path + '.' + prop : prop);
      },
      apply(_t, _this, args) {
        const name = path.slice(path.lastIndexOf('.') + 1);
        if (/^on[A-Z]/.test(name) && typeof args[0] === 'function') {
          const cb = args[0];
          if (!listeners.has(path)) listeners.set(path, new Set());
          listeners.get(path).add(cb);
          return () => listeners.get(path).delete(cb);
        }
        return Promise.resolve(undefined);
      },
    });
  window.ziZodu = api('');
  window.__zoVuvuEmit = (path, ...args) => {
    for (const cb of listeners.get(path) || []) {
      try {
        cb(...args);
      } catch (e) {
        console.error(e);
      }
    }
  };
}

function reportError(text) {
  try {
    Promise.resolve(window.ziZodu.diagnostics.reportError('renderer-error', String(text))).catch(() => {});
  } catch (e) {
    // nothing to report to
  }
}
window.addEventListener('error', (e) => reportError((e.error && e.error.stack) || e.message));
window.addEventListener('unhandledrejection', (e) => reportError((e.reason && e.reason.stack) || e.reason));

const ZERO_WIDTH_TITLE = '\u200B';
const root = document.getElementById('root');

function transparentPage() {
  document.documentElement.style.background = 'transparent';
  document.body.style.background = 'transparent';
}

// Mounted: the style sheets take over the background, and the shell learns the theme.
function settleTheme() {
  const html = document.documentElement;
  html.style.removeProperty('background-color');
  const theme = html.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  try {
    if (window.duVuroz && typeof window.duVuroz.setTheme === 'function')
      Promise.resolve(window.duVuroz.setTheme(theme)).catch(() => {});
  } catch (e) {
    // the shell is not there
  }
}

function startWorker() {
  return new Promise((resolve) => {
    try {
      const w = new Worker(new URL('./echo.worker-Gw8cL3nY.mjs', import.meta.url), { type: 'module' });
      w.onmessage = (e) => {
        standin.worker = e.data;
        w.terminate();
        resolve();
      };
      w.onerror = () => {
        standin.worker = 'error';
        w.terminate();
        resolve();
      };
      w.postMessage('ping');
    } catch (e) {
      standin.worker = 'error';
      resolve();
    }
  });
}

async function main() {
  const q = new URLSearchParams(window.location.search);
  if (q.get('companion') === '1' || q.get('bubble') === '1') {
    standin.view = q.get('companion') === '1' ? 'companion' : 'bubble';
    transparentPage();
    document.title = ZERO_WIDTH_TITLE;
    render(h('div', { className: 'standin-float' }, standin.view), root);
    return;
  }
  const thread = q.get('cw-thread');
  if (thread) {
    standin.view = 'thread';
    render(h('div', { className: 'standin-thread' }, 'thread ', thread), root);
    settleTheme();
    return;
  }
  if (q.get('tray-render') === '1') {
    standin.view = 'tray-render';
    transparentPage();
    render(h('div', { className: 'standin-float' }, 'tray'), root);
    return;
  }

  standin.view = 'app';
  const prefs = Promise.resolve()
    .then(() => window.ziZodu.uiPrefs.get())
    .catch(() => null);
  await Promise.race([prefs, new Promise((r) => setTimeout(r, 200))]);
  const { mount } = await import('./App-Ef5hJ1uQ.js');
  standin.chunk = true;
  const mounted = mount(root, standin);
  settleTheme();
  await Promise.all([mounted, startWorker()]);
}

main()
  .catch((e) => reportError((e && e.stack) || e))
  .finally(() => {
    standin.ready = true;
    // A mark the end-to-end test finds on a screenshot: green when the entry module,
    // the code-split chunks, the module worker and the icon all loaded, red otherwise.
    if (standin.view === 'app') {
      const ok = standin.chunk && standin.diagrams && standin.worker === 'pong' && standin.png;
      const mark = document.createElement('div');
      mark.id = 'standin-mark';
      mark.style.cssText =
        'position:fixed;left:0;top:0;width:48px;height:48px;background:' + (ok ? '#00c853' : '#d50000');
      document.body.appendChild(mark);
    }
  });
