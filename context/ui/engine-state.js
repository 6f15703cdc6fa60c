// The engine's state on the main page, from the "dravik://event" events the shell
// already sends: the engine's "pi:ready" (connected) and the supervisor's "pi:event"
// (down, recovering, recovered, given up, frozen). Kept in window.__engineState for
// whoever drives the page.
(function () {
  'use strict';
  const state = (window.__engineState = { state: 'starting', text: '引擎启动中', history: [] });
  function show(name, text) {
    state.state = name;
    state.text = text;
    state.history.push(name);
    const el = document.getElementById('engine-state');
    if (el) {
      el.textContent = text;
      el.dataset.state = name;
    }
  }
  function onEvent(msg) {
    const p = msg && msg.payload;
    if (!p) return;
    if (p.channel === 'pi:ready') return show('connected', '引擎已连接');
    if (p.channel !== 'pi:event') return;
    const ev = p.args && p.args[0] && p.args[0].event;
    if (!ev || typeof ev.type !== 'string') return;
    switch (ev.type) {
      case 'engine_down':
        if (ev.autoRecovery) return show('down', '引擎已退出: ' + (ev.reason || '') + ',即将自动恢复');
        return show('given-up', '引擎已停止: ' + (ev.reason || '') + '。自动恢复已用尽,请重启应用');
      case 'engine_recovering':
        return show('recovering', '引擎恢复中(第 ' + ev.attempt + ' 次)');
      case 'engine_recovered':
        return show('recovered', '引擎已恢复');
      case 'sidecar_frozen':
        return show('frozen', '引擎无响应');
      case 'sidecar_unfrozen':
        return show('connected', '引擎已恢复响应');
    }
  }
  function start() {
    const el = document.createElement('div');
    el.id = 'engine-state';
    el.style.cssText = 'position:fixed;right:8px;top:0;padding:4px 8px;color:#9ecbff;font:12px sans-serif';
    document.body.appendChild(el);
    show(state.state, state.text);
    state.history.pop();
  }
  const mirel = window.__MIREL__;
  if (mirel && mirel.event) mirel.event.listen('dravik://event', onEvent);
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
})();
