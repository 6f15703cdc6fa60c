// The runs view: resolve a tool, dispatch a run, watch its events stream, answer its
// approval and abort it, all through ipc_invoke's runtime channels and the
// "dravik://event" channel "runtime:event". What happened is kept in window.__runsView
// for whoever drives the page: the last events (a bounded log; the store holds them
// all), the output's length and its shown tail. The page shows only the output's tail,
// changed once a frame, so a run of any size costs the page the same per event.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const MAX_EVENTS = 500; // kept in view.events and shown in the log
  const MAX_LOG_LINE = 300; // characters of one log line
  const MAX_SHOWN = 16 * 1024; // characters of output the page shows (its tail)
  const view = (window.__runsView = {
    runId: null, state: null, events: [], eventCount: 0, errors: [], outputLength: 0, approval: null,
  });
  const mirel = window.__MIREL__;
  const commandId = () => 'ui-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);

  function invoke(channel, arg) {
    return mirel.core.invoke('ipc_invoke', { channel: channel, args: [arg] });
  }
  function fail(e) {
    const text = e && e.name ? e.name + ': ' + e.message : String(e);
    view.errors.push(text);
    log('error ' + text);
  }
  function log(line) {
    const el = $('events');
    if (line.length > MAX_LOG_LINE) line = line.slice(0, MAX_LOG_LINE) + '…';
    const row = document.createElement('div');
    row.textContent = line;
    el.appendChild(row);
    while (el.childNodes.length > MAX_EVENTS) el.removeChild(el.firstChild);
    frameSoon();
  }
  // The page changes the output and scrolls once a frame, never once an event: a batch of
  // events would otherwise lay out the page as many times, and every change of the output
  // lays out all of its shown text.
  let framePending = false;
  let pending = []; // output that came since the last frame: pieces of its tail
  let pendingHead = 0; // pending's first piece still wanted
  let pendingLength = 0; // characters in pending from pendingHead on
  function frameSoon() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      if (pendingLength) {
        // One text node holds the shown tail: laying it out costs what it shows, so the
        // page shows a few screens of the newest output, not all of it.
        const added = pending.length - pendingHead === 1 ? pending[pendingHead] : pending.slice(pendingHead).join('');
        pending = [];
        pendingHead = 0;
        pendingLength = 0;
        const node = outputNode();
        node.data = tail(added.length >= MAX_SHOWN ? added : node.data + added);
      }
      for (const id of ['events', 'output']) {
        const el = $(id);
        el.scrollTop = el.scrollHeight;
      }
    });
  }
  // The last MAX_SHOWN characters, not starting inside a surrogate pair.
  function tail(text) {
    if (text.length <= MAX_SHOWN) return text;
    const cut = text.length - MAX_SHOWN;
    const c = text.charCodeAt(cut);
    return text.slice(c >= 0xdc00 && c <= 0xdfff ? cut + 1 : cut);
  }
  function outputNode() {
    const el = $('output');
    if (!el.firstChild) el.appendChild(document.createTextNode(''));
    return el.firstChild;
  }
  function appendOutput(text) {
    view.outputLength += text.length;
    // Pieces that can no longer reach the shown tail are dropped as more come.
    pending.push(text);
    pendingLength += text.length;
    while (pendingLength - pending[pendingHead].length >= MAX_SHOWN) pendingLength -= pending[pendingHead++].length;
    if (pendingHead > 64 && pendingHead * 2 > pending.length) {
      pending = pending.slice(pendingHead);
      pendingHead = 0;
    }
    frameSoon();
  }
  function clearOutput() {
    view.outputLength = 0;
    pending = [];
    pendingHead = 0;
    pendingLength = 0;
    outputNode().data = '';
  }
  function setState(s) {
    view.state = s;
    const el = $('state');
    el.textContent = s;
    el.className = s;
    const live = s === 'queued' || s === 'starting' || s === 'running';
    $('abort').disabled = !live;
    document.title = 'runs:' + s;
    // A square a screenshot can find: green once a run completed, red when it did not.
    const mark = $('mark');
    mark.style.background = s === 'completed' ? '#00c853' : live ? 'transparent' : '#d50000';
    if (!live) $('prompt').focus();
  }

  function onEvent(msg) {
    const p = msg && msg.payload;
    if (!p || p.channel !== 'runtime:event') return;
    const ev = p.args && p.args[0];
    if (!ev) return;
    if (ev.lagged !== undefined) {
      log('lagged ' + ev.lagged);
      return;
    }
    if (!view.runId || ev.streamId !== 'run:' + view.runId) return;
    view.events.push(ev);
    view.eventCount++;
    if (view.events.length > MAX_EVENTS) view.events.splice(0, view.events.length - MAX_EVENTS);
    const pl = ev.payload || {};
    log(ev.seq + ' ' + ev.type + ' ' + (ev.type === 'output.delta' ? (pl.text || '').length + ' chars' : JSON.stringify(pl)));
    switch (ev.type) {
      case 'run.state_changed':
        setState(pl.state);
        break;
      case 'output.delta':
        appendOutput(pl.text || '');
        break;
      case 'approval.requested':
        view.approval = pl.approvalId;
        $('approval-summary').textContent = pl.summary || pl.approvalId;
        $('approval').style.display = 'block';
        $('allow').focus();
        break;
      case 'approval.settled':
        hideApproval();
        break;
    }
  }
  function hideApproval() {
    view.approval = null;
    $('approval').style.display = 'none';
  }

  async function send() {
    const tool = $('tool').value;
    try {
      const resolved = await invoke('runtime:resolveCli', { name: tool });
      if (!resolved.ok) throw { name: 'ResolveError', message: resolved.error };
      const arg = {
        commandId: commandId(),
        threadId: 'ui-thread',
        sessionId: 'ui-' + tool,
        prompt: $('prompt').value,
        driver: tool,
        executable: resolved.executable,
        argPrefix: resolved.argPrefix,
        cwd: $('cwd').value || '.',
      };
      if ($('trust').checked) arg.env = { GEMINI_CLI_TRUST_WORKSPACE: 'true' };
      view.events = [];
      view.eventCount = 0;
      clearOutput();
      hideApproval();
      const receipt = await invoke('runtime:dispatch', arg);
      view.runId = receipt.targetRunId;
      $('run').textContent = view.runId;
      // Events that came before this page knew the run id are in the store.
      const past = await invoke('runtime:observe', { runId: view.runId, afterSeq: 0, limit: 1000 });
      const seen = new Set(view.events.map((e) => e.seq));
      for (const ev of past) if (!seen.has(ev.seq)) onEvent({ payload: { channel: 'runtime:event', args: [ev] } });
    } catch (e) {
      fail(e);
    }
  }
  function abort() {
    if (!view.runId) return;
    invoke('runtime:abort', { commandId: commandId(), runId: view.runId }).catch(fail);
  }
  function answer(allow) {
    if (!view.runId || !view.approval) return;
    invoke('runtime:approvalResponse', {
      commandId: commandId(), runId: view.runId, approvalId: view.approval, allow: allow,
    }).then(hideApproval, fail);
  }

  $('send').addEventListener('click', send);
  $('prompt').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      send();
    }
  });
  $('abort').addEventListener('click', abort);
  $('allow').addEventListener('click', () => answer(true));
  $('deny').addEventListener('click', () => answer(false));
  if (!mirel) {
    fail('__MIREL__ missing');
    return;
  }
  mirel.event.listen('dravik://event', onEvent).then(() => {
    view.listening = true;
    // A driver may preset the form through the query: ?tool=codex&cwd=/x&prompt=hi&go=1
    const q = new URLSearchParams(location.search);
    if (q.get('tool')) $('tool').value = q.get('tool');
    if (q.get('cwd')) $('cwd').value = q.get('cwd');
    if (q.get('prompt')) $('prompt').value = q.get('prompt');
    if (q.get('go') === '1') send();
  }, fail);
})();
