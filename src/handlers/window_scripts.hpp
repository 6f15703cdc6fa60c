// The console mirror: the initialisation script of the engine's windows that reports
// console warnings, errors, uncaught errors and unhandled rejections of the
// application's own pages to the shell (renderer_console), rate-limited per level.
#pragma once

#include <string_view>

namespace dravik::handlers {

// Installs itself once per page, and only on loopback http(s) pages or mirel: pages on localhost.
// Up to 50 messages wait while the bridge is polled for every 50 ms, for about 10 seconds. Text is
// cut to 4000 characters, and three failed deliveries with no success between them switch the
// mirror off. Within a second the first message of a level goes out and the rest are counted: five
// quick warnings give the first and a note of 4 more. The original console function still runs,
// and an error while mirroring does not reach the page's call.
inline constexpr std::string_view CONSOLE_MIRROR_SCRIPT = R"JS((function () {
  if (window.__dravikConsoleMirror) return;
  window.__dravikConsoleMirror = 1;
  var enabled = false;
  try {
    var l = window.location;
    var host = l.hostname;
    if ((l.protocol === 'http:' || l.protocol === 'https:') && (host === '127.0.0.1' || host === 'localhost')) enabled = true;
    if (l.protocol === 'mirel:' && host === 'localhost') enabled = true;
  } catch (e) {}
  if (!enabled) return;
  var MIRROR_WINDOW_MS = 1000;
  var queue = [];
  var failures = 0;
  function api() { var m = window.__MIREL__; return m && m.core && typeof m.core.invoke === 'function' ? m : null; }
  function deliver(level, text) {
    if (!enabled) return;
    var m = api();
    if (!m) { if (queue.length < 50) queue.push([level, text]); return; }
    try {
      m.core.invoke('renderer_console', { level: level, text: String(text).slice(0, 4000) })
        .then(function () { failures = 0; }, function () { if (++failures >= 3) enabled = false; });
    } catch (e) { if (++failures >= 3) enabled = false; }
  }
  var started = Date.now();
  var poll = setInterval(function () {
    if (api()) {
      clearInterval(poll);
      var q = queue; queue = [];
      for (var i = 0; i < q.length; i++) deliver(q[i][0], q[i][1]);
    } else if (Date.now() - started >= 10000) {
      clearInterval(poll);
    }
  }, 50);
  var windows = {};
  function send(level, text) {
    var st = windows[level];
    if (st) { st.held++; return; }
    windows[level] = { held: 0 };
    deliver(level, text);
    setTimeout(function () {
      var n = windows[level].held;
      delete windows[level];
      if (n > 0) deliver(level, '[console-mirror] 限频:窗内另有 ' + n + ' 条 ' + level + ' 未转发(首条已记录)');
    }, MIRROR_WINDOW_MS);
  }
  function describe(a) {
    if (typeof a === 'string') return a;
    if (a instanceof Error) return (a.name || 'Error') + ': ' + a.message + (a.stack ? '\n' + a.stack : '');
    if (a && typeof a === 'object' && typeof a.stack === 'string') return (a.name || 'Error') + ': ' + a.message + '\n' + a.stack;
    try { return JSON.stringify(a); } catch (e) { return String(a); }
  }
  function join(args) { var out = []; for (var i = 0; i < args.length; i++) out.push(describe(args[i])); return out.join(' '); }
  ['warn', 'error'].forEach(function (name) {
    var orig = console[name];
    var level = name === 'warn' ? 'warning' : 'error';
    console[name] = function () {
      try { send(level, join(arguments)); } catch (e) {}
      return orig.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (ev) {
    send('error', (ev.message || 'error') + ' @' + (ev.filename || '') + ':' + (ev.lineno || 0));
  });
  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason;
    send('error', 'unhandledrejection: ' + (r && r.stack ? r.stack : r && r.message ? r.message : String(r)));
  });
})();
)JS";

}  // namespace dravik::handlers
