// Runs the entry page's first-frame scripts (theme-boot.js, boot-title.js) against a
// small fake window, once per case, and prints what each left on the page.
//
//   node assets_boot_harness.js <cases.json>
//
// A case: {script, search, storage: {key: value} | "throws" | "missing",
//          prefersDark: true | false | "missing"}.
// The result: {dataTheme, background, title}, null where a script set nothing.
'use strict';
const fs = require('fs');
const vm = require('vm');

function runCase(c) {
  const attributes = {};
  const style = {};
  const document = {
    title: 'Dravik',
    documentElement: {
      setAttribute(name, value) {
        attributes[name] = String(value);
      },
      style,
    },
  };
  const window = {
    location: { search: c.search || '' },
    document,
    URLSearchParams,
  };
  if (c.storage === 'throws') {
    Object.defineProperty(window, 'localStorage', {
      get() {
        throw new Error('SecurityError: storage is disabled');
      },
    });
  } else if (c.storage !== 'missing') {
    const items = Object.assign({}, c.storage || {});
    window.localStorage = { getItem: (k) => (Object.prototype.hasOwnProperty.call(items, k) ? items[k] : null) };
  }
  if (c.prefersDark !== 'missing') {
    window.matchMedia = (q) => ({ matches: q === '(prefers-color-scheme: dark)' && c.prefersDark === true, media: q });
  }
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(fs.readFileSync(c.script, 'utf8'), context, { filename: c.script });
  return {
    dataTheme: attributes['data-theme'] ?? null,
    background: style.backgroundColor ?? null,
    title: document.title,
  };
}

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(cases.map(runCase)));
