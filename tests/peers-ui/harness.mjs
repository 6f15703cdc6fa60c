// Drives the shell's own pages (context/ui) in headless Chromium, with the scripts the
// shell and the framework put into their windows.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const uiDir = path.join(repo, 'context', 'ui');

// The context-menu guard exactly as the shell compiles it in.
export function guardScript() {
  const src = fs.readFileSync(path.join(repo, 'src', 'windows', 'ctx_menu_guard.hpp'), 'utf8');
  const m = src.match(/CTX_MENU_GUARD_SCRIPT = R"JS\(([\s\S]*?)\)JS";/);
  if (!m) throw new Error('CTX_MENU_GUARD_SCRIPT not found in src/windows/ctx_menu_guard.hpp');
  return m[1];
}

// The splash window's init script for a theme value (a JSON value, as the shell writes it).
export function splashInitScript(theme) {
  return 'window.__dravikTheme = ' + JSON.stringify(theme) + ';\n' + guardScript();
}

// The notification window's init script, "<" written as \u003c.
export function notificationInitScript(data) {
  return 'window.__dravikNotification=' + JSON.stringify(data).replace(/</g, '\\u003c') + ';';
}

// What the shell evaluates to hand a status record to the splash.
export function bootScript(record) {
  return 'window.__dravikBoot && window.__dravikBoot(' + JSON.stringify(record) + ');';
}
export const leaveScript = 'window.__dravikLeave && window.__dravikLeave();';

// The framework's real page global, wrapped the way the backend installs it, over a
// stand-in for the webview's message port: every command the page sends is recorded
// and stays pending until the test settles it.
const portStub = `
  window.__calls = [];
  window.webkit = { messageHandlers: { mirel: { postMessage: function (text) {
    return new Promise(function (resolve, reject) {
      window.__calls.push({ msg: JSON.parse(text), resolve: resolve, reject: reject });
    });
  } } } };
`;
function mirelScript(label) {
  const api = fs.readFileSync(path.join(repo, 'mirel', 'js', 'global_api.js'), 'utf8');
  return `(function () { var __mirelMeta = ${JSON.stringify({ windowLabel: label, webviewLabel: label, token: 't' })};\n${api}\n})();`;
}

export class Browser {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dravik-ui-'));
    this.ctx = await chromium.launchPersistentContext(this.dir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 480, height: 300 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 300_000,
    });
    // Every wait of a page (a click, a condition, a navigation) waits for its condition;
    // this bound only ends a hung run, well beyond what a busy machine needs.
    this.ctx.setDefaultTimeout(120_000);
    this.ctx.setDefaultNavigationTimeout(120_000);
  }

  async stop() {
    if (this.ctx) await this.ctx.close();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Opens a page of context/ui. init: init scripts in order; mirel: install the stub.
  async open(file, { init = [], mirel = true, colorScheme = 'light', reducedMotion = 'no-preference',
    size } = {}) {
    const page = await this.ctx.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    if (size) await page.setViewportSize(size);
    await page.emulateMedia({ colorScheme, reducedMotion });
    for (const s of init) await page.addInitScript(s);
    if (mirel) {
      await page.addInitScript(portStub);
      await page.addInitScript(mirelScript(file.replace(/\.html$/, '')));
    }
    await page.goto(pathToFileURL(path.join(uiDir, file)).href);
    return page;
  }
}

// Runs a script text the way the shell's evaluation does: as a global script.
export async function evalScript(page, script) {
  await page.evaluate((s) => { (0, eval)(s); }, script);
}

export async function calls(page) {
  return page.evaluate(() => (window.__calls || []).map((c) => ({ cmd: c.msg.cmd, args: c.msg.args })));
}

// how: 'resolve' (value), 'reject' (the shell's error value) or 'reject-error' (the
// message port itself fails with an Error of that message).
export async function settle(page, index, how, value) {
  await page.evaluate(([i, h, v]) => {
    const c = window.__calls[i];
    if (h === 'resolve') c.resolve(JSON.stringify({ ok: true, value: v }));
    else if (h === 'reject') c.resolve(JSON.stringify({ ok: false, error: v }));
    else c.reject(new Error(v));
  }, [index, how, value]);
}

export async function splashState(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const actions = el('actions');
    return {
      status: el('status').textContent,
      pct: el('pct').textContent,
      hint: el('hint').textContent,
      indet: el('bar').classList.contains('indet'),
      fill: el('bar').querySelector('.fill').style.width,
      error: document.body.classList.contains('error'),
      actions: actions.getClientRects().length > 0,
    };
  });
}
