// The splash and the fallback notification card in a real browser engine.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  Browser, bootScript, calls, evalScript, leaveScript, notificationInitScript, settle,
  splashInitScript, splashState,
} from './harness.mjs';

const browser = new Browser();
before(async () => { await browser.start(); });
after(async () => { await browser.stop(); });

const ACTIONS = ['retry', 'packs', 'logs', 'exit'];
const errorRecord = (hint) => ({
  actions: ACTIONS, done: 0, hint, label: '启动失败', phase: 'error', stage: 'error', total: 0,
});
const retryRecord = (n, after, hint) => ({
  actions: ACTIONS, countdown: n, done: 0, hint, label: `${n} 秒后自动重试`, phase: 'retry',
  retryAfter: after, stage: 'retry', total: 0,
});

async function splash(opts = {}) {
  const { theme = 'dark', ...rest } = opts;
  return browser.open('splash.html', { init: [splashInitScript(theme)], ...rest });
}
const boot = (page, record) => evalScript(page, bootScript(record));
const noErrors = (page) => assert.deepEqual(page.errors, []);

describe('splash theme', () => {
  it('takes "light" or "dark" from the init script, else follows the system', async () => {
    const cases = [
      { theme: 'dark', scheme: 'light', want: 'dark', canvas: 'rgb(28, 29, 33)' },
      { theme: 'light', scheme: 'dark', want: 'light', canvas: 'rgb(255, 255, 255)' },
      { theme: 'Dark', scheme: 'light', want: 'light', canvas: 'rgb(255, 255, 255)' },
      { theme: 'system', scheme: 'dark', want: 'dark', canvas: 'rgb(28, 29, 33)' },
      { theme: null, scheme: 'dark', want: 'dark', canvas: 'rgb(28, 29, 33)' },
      { theme: 1, scheme: 'light', want: 'light', canvas: 'rgb(255, 255, 255)' },
    ];
    for (const c of cases) {
      const page = await splash({ theme: c.theme, colorScheme: c.scheme });
      const got = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        canvas: getComputedStyle(document.documentElement).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(got, { theme: c.want, canvas: c.canvas, body: c.canvas }, JSON.stringify(c));
      noErrors(page);
      await page.close();
    }
  });
});

describe('splash status records', () => {
  it('starts with the preparing text, an indeterminate bar and the word', async () => {
    const page = await splash();
    assert.deepEqual(await splashState(page), {
      status: '正在准备…', pct: '', hint: '', indet: true, fill: '', error: false, actions: false,
    });
    const word = await page.evaluate(() => [...document.querySelectorAll('#word span')]
      .map((s) => [s.textContent, s.style.animationDelay]));
    assert.deepEqual(word, [['D', '560ms'], ['r', '605ms'], ['a', '650ms'], ['v', '695ms'],
      ['i', '740ms'], ['k', '785ms']]);
    noErrors(page);
    await page.close();
  });

  it('shows stage names, percentages and remaining megabytes', async () => {
    const page = await splash();
    // Applied in order on one page: a record without a label or a hint leaves those lines.
    const steps = [
      [{ phase: 'prepare', stage: 'prepare', label: '正在准备运行环境…', hint: '', done: 0, total: 0 },
        { status: '准备 · 正在准备运行环境…', pct: '', hint: '', indet: true, fill: '' }],
      [{ phase: 'download', stage: 'download-node', label: '正在下载运行环境(node)…', hint: 'https://packs.example/node.tar.xz', done: 0, total: 15728640 },
        { status: '下载 node · 正在下载运行环境(node)…', pct: '0% · 剩 15 MB', hint: 'https://packs.example/node.tar.xz', indet: false, fill: '0%' }],
      [{ phase: 'download', stage: 'download', label: '正在下载运行环境…', hint: '', done: 33030144, total: 36700160 },
        { status: '下载运行环境 · 正在下载运行环境…', pct: '90% · 剩 3.5 MB', hint: '', indet: false, fill: '90%' }],
      [{ phase: 'download', stage: 'download-app', label: '正在下载运行环境(app)…', done: 0, total: 10485760 },
        { status: '下载应用 · 正在下载运行环境(app)…', pct: '0% · 剩 10 MB', hint: '', indet: false, fill: '0%' }],
      [{ phase: 'download', stage: 'download', done: 1, total: 3 },
        { status: '下载应用 · 正在下载运行环境(app)…', pct: '33% · 剩 0.0 MB', hint: '', indet: false, fill: '33%' }],
      [{ phase: 'download', stage: 'download', label: '下载完成', done: 200, total: 100 },
        { status: '下载运行环境 · 下载完成', pct: '100% · 剩 0.0 MB', hint: '', indet: false, fill: '100%' }],
      [{ phase: 'verify', stage: 'verify', label: '正在校验运行环境…', hint: 'x', done: 0, total: 0 },
        { status: '校验 · 正在校验运行环境…', pct: '', hint: 'x', indet: true, fill: '' }],
      [{ phase: 'extract', stage: 'unpack', label: '正在解压运行环境(app)…', hint: null },
        { status: '正在解压运行环境(app)…', pct: '', hint: '', indet: true, fill: '' }],
      [{ phase: 'extract', stage: 'toString', label: '原型上的键不算阶段', hint: 'y' },
        { status: '原型上的键不算阶段', pct: '', hint: 'y', indet: true, fill: '' }],
      [{ phase: 'extract', stage: 'extract', label: '正在解压运行环境(node)…', hint: '' },
        { status: '解压 · 正在解压运行环境(node)…', pct: '', hint: '', indet: true, fill: '' }],
      [{ phase: 'ready', stage: 'launch', label: '运行环境就绪，正在启动…', done: 0, total: 0, hint: '' },
        { status: '启动 · 运行环境就绪，正在启动…', pct: '', hint: '', indet: true, fill: '' }],
    ];
    for (const [record, want] of steps) {
      await boot(page, record);
      assert.deepEqual(await splashState(page), { ...want, error: false, actions: false }, JSON.stringify(record));
    }
    noErrors(page);
    await page.close();
  });

  it('ignores a call without a record', async () => {
    const page = await splash();
    await boot(page, { phase: 'download', stage: 'download', label: 'a', hint: 'h', done: 5, total: 10 });
    const before = await splashState(page);
    await evalScript(page, 'window.__dravikBoot && window.__dravikBoot();');
    await evalScript(page, bootScript(null));
    assert.deepEqual(await splashState(page), before);
    noErrors(page);
    await page.close();
  });
});

describe('splash failure state', () => {
  it('keeps the failure style and row through the countdown; the next progress clears them', async () => {
    const page = await splash();
    const failure = '下载失败: 连接被拒绝 (os error 111)';

    // A sender that offers actions outside a failure gets no row.
    await boot(page, { phase: 'download', stage: 'download', label: 'x', done: 0, total: 0, actions: ACTIONS });
    assert.equal((await splashState(page)).actions, false);

    await boot(page, errorRecord(failure));
    assert.deepEqual(await splashState(page), {
      status: '启动失败', pct: '', hint: failure, indet: false, fill: '', error: true, actions: true,
    });
    const look = await page.evaluate(() => {
      const bar = document.getElementById('bar');
      const fill = bar.querySelector('.fill');
      return {
        fillWidth: fill.getBoundingClientRect().width, barWidth: bar.getBoundingClientRect().width,
        fillColor: getComputedStyle(fill).backgroundColor,
        statusColor: getComputedStyle(document.getElementById('status')).color,
      };
    });
    assert.equal(look.fillWidth, look.barWidth);
    assert.equal(look.fillColor, 'rgb(240, 114, 114)');
    assert.equal(look.statusColor, 'rgb(240, 114, 114)');

    for (const n of [30, 29, 1]) {
      await boot(page, retryRecord(n, 30, failure));
      assert.deepEqual(await splashState(page), {
        status: `重试 · ${n} 秒后自动重试`, pct: '', hint: failure, indet: true, fill: '', error: true, actions: true,
      });
    }
    // The bar stays full and red during the countdown.
    assert.equal(await page.evaluate(() => {
      const bar = document.getElementById('bar');
      return bar.querySelector('.fill').getBoundingClientRect().width === bar.getBoundingClientRect().width;
    }), true);

    await boot(page, { phase: 'prepare', stage: 'prepare', label: '正在准备运行环境…', hint: '', done: 0, total: 0 });
    assert.deepEqual(await splashState(page), {
      status: '准备 · 正在准备运行环境…', pct: '', hint: '', indet: true, fill: '', error: false, actions: false,
    });
    noErrors(page);
    await page.close();
  });

  it('lays a long failure text out without covering the row, the word or the footer', async () => {
    const page = await splash({ reducedMotion: 'reduce' });
    const long = '下载失败: 无法连接到 https://packs.example/runtime-node-20.tar.xz (os error 111) '.repeat(4);
    await boot(page, errorRecord(long));
    await boot(page, retryRecord(30, 30, long));
    const boxes = await page.evaluate(() => Object.fromEntries(
      ['#actions', '#hint', '.tagline', '.foot', '#act-retry'].map((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [sel, { top: r.top, bottom: r.bottom, height: r.height }];
      })));
    const apart = (a, b) => boxes[a].bottom <= boxes[b].top;
    assert.ok(apart('.tagline', '#actions'), JSON.stringify(boxes));
    assert.ok(apart('#actions', '#hint'), JSON.stringify(boxes));
    assert.ok(apart('#hint', '.foot'), JSON.stringify(boxes));
    assert.ok(boxes['#hint'].height > 0 && boxes['#act-retry'].height > 0);
    noErrors(page);
    await page.close();
  });

  it('shows the label alone in the error phase and "启动失败" without one', async () => {
    const page = await splash();
    await boot(page, { phase: 'error', stage: 'download', label: '网络不可用', done: 0, total: 0 });
    let s = await splashState(page);
    assert.equal(s.status, '网络不可用');
    assert.equal(s.error, true);
    assert.equal(s.actions, false, 'no row for a sender that offers no actions');
    await boot(page, { phase: 'error' });
    s = await splashState(page);
    assert.equal(s.status, '启动失败');
    // A retry record without actions keeps a row that was offered before.
    await boot(page, errorRecord('e'));
    await boot(page, { phase: 'retry', stage: 'retry', label: '3 秒后自动重试' });
    assert.equal((await splashState(page)).actions, true);
    noErrors(page);
    await page.close();
  });
});

describe('splash actions', () => {
  it('each button invokes its command with no arguments', async () => {
    const page = await splash();
    await boot(page, errorRecord('e'));
    const table = [
      ['#act-retry', 'splash_retry'], ['#act-packs', 'splash_pick_packs'],
      ['#act-logs', 'splash_open_logs'], ['#act-exit', 'splash_exit'], ['#minimize', 'splash_minimize'],
    ];
    for (const [i, [sel, cmd]] of table.entries()) {
      await page.click(sel);
      const got = await calls(page);
      assert.deepEqual(got[i], { cmd, args: {} });
      await settle(page, i, 'resolve', null);
      await page.waitForFunction((s) => !document.querySelector(s).disabled, sel);
    }
    assert.equal((await calls(page)).length, table.length);
    noErrors(page);
    await page.close();
  });

  it('runs one command at a time; minimise stays outside the lock', async () => {
    const page = await splash();
    await boot(page, errorRecord('e'));
    await page.click('#act-retry');
    assert.equal((await splashState(page)).status, '正在重试…');
    assert.equal(await page.isDisabled('#act-retry'), true);
    // Pending: the other buttons do nothing, even when clicked.
    await page.click('#act-packs');
    await page.click('#act-exit');
    await page.click('#minimize');
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ['splash_retry', 'splash_minimize']);
    await settle(page, 0, 'resolve', null);
    await page.waitForFunction(() => !document.getElementById('act-retry').disabled);
    await page.click('#act-packs');
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ['splash_retry', 'splash_minimize', 'splash_pick_packs']);
    noErrors(page);
    await page.close();
  });

  it('shows a rejection in the hint line and frees the button', async () => {
    const page = await splash();
    await boot(page, errorRecord('e'));
    const cases = [
      ['reject', '日志目录不可用', '日志目录不可用'],
      ['reject', { name: 'Error', message: '写入 runtime-source.json 失败: 权限不足' }, '写入 runtime-source.json 失败: 权限不足'],
      ['reject-error', 'boom', 'boom'],
    ];
    for (const [i, [how, value, shown]] of cases.entries()) {
      await page.click('#act-logs');
      await settle(page, i, how, value);
      await page.waitForFunction(() => !document.getElementById('act-logs').disabled);
      const s = await splashState(page);
      assert.equal(s.hint, shown);
      assert.equal(s.error, true, 'the splash stays as it was');
      assert.equal(s.actions, true);
    }
    noErrors(page);
    await page.close();
  });

  it('without the scripting interface the buttons report it and minimise does nothing', async () => {
    const page = await splash({ mirel: false });
    await boot(page, errorRecord('e'));
    await page.click('#act-retry');
    await page.waitForFunction(() => !document.getElementById('act-retry').disabled);
    assert.equal((await splashState(page)).hint, '壳侧桥未就绪，可关闭窗口后重开');
    await evalScript(page, bootScript({ hint: '' }));
    await page.click('#minimize');
    await page.click('#act-exit');
    await page.waitForFunction(() => !document.getElementById('act-exit').disabled);
    assert.equal((await splashState(page)).hint, '壳侧桥未就绪，可关闭窗口后重开');
    noErrors(page);
    await page.close();
  });
});

describe('splash leave and motion', () => {
  it('fades out on __dravikLeave', async () => {
    const page = await splash();
    await evalScript(page, leaveScript);
    assert.equal(await page.evaluate(() => document.body.classList.contains('leaving')), true);
    await page.waitForFunction(() => getComputedStyle(document.body).opacity === '0');
    noErrors(page);
    await page.close();
  });

  it('shows a still, faint full bar when reduced motion is asked for', async () => {
    const page = await splash({ reducedMotion: 'reduce' });
    const got = await page.evaluate(() => {
      const bar = document.getElementById('bar');
      const fill = bar.querySelector('.fill');
      const cs = getComputedStyle(fill);
      return { full: fill.getBoundingClientRect().width === bar.getBoundingClientRect().width,
        opacity: cs.opacity, animation: cs.animationName };
    });
    assert.deepEqual(got, { full: true, opacity: '0.35', animation: 'none' });
    noErrors(page);
    await page.close();
  });
});

describe('context-menu guard', () => {
  it('cancels the native menu outside editable elements until the page takes over', async () => {
    const page = await splash();
    await page.evaluate(() => {
      document.body.insertAdjacentHTML('beforeend', `
        <input id="g-input"><textarea id="g-text"></textarea><select id="g-select"></select>
        <div id="g-ce" contenteditable="true"><span id="g-ce-child">x</span></div>
        <div contenteditable=""><b id="g-ce-empty">y</b></div>
        <div contenteditable="false"><i id="g-ce-false">z</i></div>
        <label><input type="checkbox"><span id="g-plain">w</span></label>`);
    });
    const prevented = (target) => page.evaluate((t) => {
      const node = t === 'document' ? document : t === 'text-node'
        ? document.getElementById('g-ce-false').firstChild : document.querySelector(t);
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      node.dispatchEvent(ev);
      return ev.defaultPrevented;
    }, target);
    const table = [
      ['body', true], ['#status', true], ['document', true], ['text-node', true],
      ['#g-input', false], ['#g-text', false], ['#g-select', false],
      ['#g-ce', false], ['#g-ce-child', false], ['#g-ce-empty', false], ['#g-ce-false', true],
      ['#g-plain', true],
    ];
    for (const [target, want] of table) assert.equal(await prevented(target), want, target);

    // Running the guard again installs nothing new.
    const count = await page.evaluate((guard) => {
      (0, eval)(guard);
      let n = 0;
      const orig = Event.prototype.preventDefault;
      Event.prototype.preventDefault = function () { n++; return orig.call(this); };
      document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      Event.prototype.preventDefault = orig;
      return n;
    }, splashInitScript('dark'));
    assert.equal(count, 1);

    await page.evaluate(() => { window.__dravikCtxMenuReady = true; });
    assert.equal(await prevented('body'), false);
    noErrors(page);
    await page.close();
  });
});

describe('splash screenshots', () => {
  it('renders both themes and the failure state', async () => {
    const dir = process.env.DRAVIK_ARTIFACT_DIR;
    assert.ok(dir, 'DRAVIK_ARTIFACT_DIR is set');
    fs.mkdirSync(dir, { recursive: true });
    for (const theme of ['dark', 'light']) {
      const page = await splash({ theme });
      await boot(page, { phase: 'download', stage: 'download-app', label: '正在下载运行环境(app)…',
        hint: 'https://packs.example/runtime-app-2.0.54.tar.xz', done: 24117248, total: 62914560 });
      // Let every finite animation end so the picture is the settled page.
      await page.evaluate(() => Promise.all(document.getAnimations()
        .filter((a) => a.effect.getComputedTiming().iterations !== Infinity).map((a) => a.finished)));
      const file = path.join(dir, `splash-${theme}.png`);
      await page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 1000);
      noErrors(page);
      await page.close();
    }
    const page = await splash({ theme: 'dark' });
    const failure = '下载失败: 无法连接到 https://packs.example/runtime-node-20.tar.xz (os error 111)';
    await boot(page, errorRecord(failure));
    await boot(page, retryRecord(27, 30, failure));
    await page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect.getComputedTiming().iterations !== Infinity).map((a) => a.finished)));
    await page.screenshot({ path: path.join(dir, 'splash-failure-dark.png') });
    noErrors(page);
    await page.close();
  });
});

describe('notification card', () => {
  const data = { id: 'n-42', title: '<b>构建完成</b> & <i>ok</i>', body: '<img src=x onerror="window.__pwned=1">三行以内的正文' };
  const card = (opts) => browser.open('notification.html', { size: { width: 380, height: 132 }, ...opts });

  it('shows the texts as plain text and reports clicks with the id', async () => {
    const page = await card({ init: [notificationInitScript(data)] });
    const shown = await page.evaluate(() => ({
      title: document.getElementById('title').textContent,
      body: document.getElementById('body').textContent,
      markup: document.querySelectorAll('#open b, #open i, #open img').length,
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(shown, { title: data.title, body: data.body, markup: 0, pwned: false });

    await page.click('#open');
    await page.click('#close');
    assert.deepEqual(await calls(page), [
      { cmd: 'notification_click', args: { id: 'n-42' } },
      { cmd: 'notification_close', args: { id: 'n-42' } },
    ]);
    noErrors(page);
    await page.close();
  });

  it('falls back to "dravik" and an empty body', async () => {
    for (const init of [[], [notificationInitScript({ id: 'a', title: '', body: '' })], ['window.__dravikNotification = 5;']]) {
      const page = await card({ init });
      const shown = await page.evaluate(() => [document.getElementById('title').textContent,
        document.getElementById('body').textContent]);
      assert.deepEqual(shown, ['dravik', '']);
      noErrors(page);
      await page.close();
    }
  });

  it('does nothing on clicks without the scripting interface', async () => {
    const page = await card({ init: [notificationInitScript(data)], mirel: false });
    await page.click('#open');
    await page.click('#close');
    noErrors(page);
    await page.close();
  });
});
