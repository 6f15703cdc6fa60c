// A small page of the stand-in front-end that talks to the engine only through the page
// API objects: one request (the app version), one fire-and-forget message (terminal
// input) and one subscription (terminal output, echoed by the engine). What happened is
// kept in window.__ipcDemo for whoever drives the page.
(function () {
  'use strict';
  const state = (window.__ipcDemo = { errors: [] });
  const show = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };
  const api = window.ziZodu;
  if (!api) {
    state.errors.push('ziZodu missing');
    return;
  }
  api.onTerminalOutput((id, data) => {
    if (id !== 'demo') return;
    state.output = data;
    show('terminal', data);
  });
  api.releaseGetAppVersion().then(
    (v) => {
      state.version = v;
      show('version', String(v));
      // The subscription is in place: the echo can come back.
      return api.terminal.input({ id: 'demo', data: 'echo ' + v });
    },
    (e) => {
      state.errors.push(e.name + ': ' + e.message);
    },
  );
})();
