// __MIREL__: the page side of the desktop framework. Installed at document start in
// the top frame of every webview with local content. The backend puts this script
// inside a function that defines __mirelMeta = {windowLabel, webviewLabel, token}.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__MIREL__')) return;
  var meta = (typeof __mirelMeta === 'object' && __mirelMeta) || {};
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirel;
  // Captured now, before any page script runs, so a page cannot reroute its calls.
  var post = port && typeof port.postMessage === 'function' ? port.postMessage.bind(port) : null;
  var parse = JSON.parse, stringify = JSON.stringify;

  // One id per document: the shell keeps listeners per document, so a reloaded page
  // never receives the events its previous document listened to. It only has to differ
  // between documents (the token, not this, guards the channel), so it takes no crypto
  // source: the page's first use of one costs a few milliseconds at every load.
  var doc = String(Math.random()).slice(2) + '-' + Date.now().toString(36);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!post) {
        reject('The shell command channel is not available in this page');
        return;
      }
      var text;
      try {
        text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, doc: doc, token: String(meta.token || '') });
      } catch (e) {
        reject(String((e && e.message) || e));
        return;
      }
      post(text).then(function (reply) {
        var env;
        try {
          env = typeof reply === 'string' ? parse(reply) : reply;
        } catch (e) {
          reject('Malformed reply from the shell');
          return;
        }
        if (env && env.ok === true) resolve(env.value === undefined ? null : env.value);
        else reject(env && 'error' in env ? env.error : 'Malformed reply from the shell');
      }, function (e) {
        reject((e && e.message) || String(e));
      });
    });
  }

  // Listeners by id; a plain record, so that delivery leans on nothing a page can replace.
  var handlers = Object.create(null);
  var nextId = 1;

  function unlisten(event, id) {
    delete handlers[id];
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  // Resolves with the function that removes the listener.
  function listen(event, handler) {
    var id = nextId++;
    handlers[id] = { event: event, handler: handler };
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    }, function (e) {
      delete handlers[id];
      throw e;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }

  // The shell calls deliver with a JSON list of messages {event, payload, ids, doc}, in order.
  function deliver(list) {
    var msgs = parse(list);
    for (var i = 0; i < msgs.length; i++) dispatch(msgs[i]);
  }
  function dispatch(msg) {
    if (!msg || msg.doc !== doc || !Array.isArray(msg.ids)) return;
    for (var i = 0; i < msg.ids.length; i++) {
      var id = msg.ids[i], h = handlers[id];
      if (!h || h.event !== msg.event) continue;
      try {
        h.handler({ event: msg.event, payload: msg.payload, id: id });
      } catch (e) {
        console.error(e);
      }
    }
  }

  var currentWindow = Object.freeze({ label: String(meta.windowLabel || '') });
  var currentWebview = Object.freeze({ label: String(meta.webviewLabel || meta.windowLabel || '') });
  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo }),
    metadata: Object.freeze({ currentWindow: currentWindow, currentWebview: currentWebview }),
    window: Object.freeze({ getCurrentWindow: function () { return currentWindow; } }),
    webview: Object.freeze({ getCurrentWebview: function () { return currentWebview; } }),
    webviewWindow: Object.freeze({ getCurrentWebviewWindow: function () { return currentWebview; } }),
    __deliver: deliver
  });
  Object.defineProperty(window, '__MIREL__', { value: api, writable: false, configurable: false, enumerable: false });
})();
