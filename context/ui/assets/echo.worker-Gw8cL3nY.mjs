// Module worker: answers "ping" with "pong". import.meta only parses in a module
// script, so a worker started as a classic script fails instead.
const url = import.meta.url;

self.onmessage = (e) => {
  self.postMessage(e.data === 'ping' && url ? 'pong' : 'error');
};
