// The renderer preload script, run for real in a vm page with a stub framework.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import vm from 'node:vm';

import { Page, SCRIPT, allowlistOf, flush, outcome, table, withAllowlist, withInternals } from './harness.mjs';

const WAIT_ERROR = '[renderer-shim] __MIREL__ 未就绪(15s)';

describe('framework wait', () => {
  test('calls wait for a framework that appears late, then go out', async () => {
    const page = new Page({ framework: false });
    const p = outcome(page.g.ziZodu.prompt({ text: 'hi' }));
    await page.clock.advance(3000);
    assert.equal(page.calls.length, 0);
    page.installFramework();
    page.replies.ipc_invoke = () => 'answer';
    await page.clock.advance(15);
    assert.deepEqual(await p, { ok: true, value: 'answer' });
    assert.deepEqual(page.sent('ipc_invoke'), [{ channel: 'pi:prompt', args: [{ text: 'hi' }] }]);
    // The subscription made at document start is there too, exactly once.
    assert.equal(page.handlers.length, 1);
  });

  test('after 15 s the wait fails for good: invokes and sends keep failing, listeners hear nothing', async () => {
    const page = new Page({ framework: false });
    const first = outcome(page.g.ziZodu.getState());
    await page.clock.advance(14990);
    page.g.ziZodu.onModelChanged(() => assert.fail('no event may arrive'));
    await page.clock.advance(40);
    let settled = false;
    first.then(() => (settled = true));
    await flush();
    assert.ok(settled, 'the wait ends after 15 s');
    const r = await first;
    assert.equal(r.ok, false);
    assert.equal(r.error.message, WAIT_ERROR);
    // The framework turning up later changes nothing for this page.
    page.installFramework();
    const later = await outcome(page.g.ziZodu.getState());
    const send = await outcome(page.g.ziZodu.terminal.input({ id: 't', data: 'x' }));
    assert.equal(later.error, r.error);
    assert.equal(send.error, r.error);
    assert.equal(page.calls.length, 0);
    assert.equal(page.handlers.length, 0);
    // A page that loads again starts a fresh wait.
    const again = new Page();
    await again.settle();
    assert.equal((await outcome(again.g.ziZodu.getState())).ok, true);
  });
});

describe('guarded channels', () => {
  const list = allowlistOf(SCRIPT).filter((c) => c !== 'pi:prompt' && c !== 'pi:terminal:input');

  test('an invoke outside the allowlist rejects with the channel named; nothing goes out', async () => {
    const page = new Page({ script: withAllowlist(SCRIPT, list) });
    await page.settle();
    const r = await outcome(page.g.ziZodu.prompt('x'));
    assert.equal(r.ok, false);
    assert.equal(r.error.message, 'IPC channel not allowed: pi:prompt');
    assert.equal(r.error.channel, 'pi:prompt');
    assert.deepEqual(page.logged('warn'), [['[preload] 已拒绝非白名单 IPC invoke: pi:prompt']]);
    assert.equal(page.sent('ipc_invoke').length, 0);
  });

  test('a send outside the allowlist throws at the call site', async () => {
    const page = new Page({ script: withAllowlist(SCRIPT, list) });
    await page.settle();
    let thrown;
    try {
      page.g.ziZodu.terminal.input({ id: 't' });
    } catch (e) {
      thrown = e;
    }
    assert.equal(thrown && thrown.message, 'IPC channel not allowed: pi:terminal:input');
    assert.equal(thrown.channel, 'pi:terminal:input');
    assert.deepEqual(page.logged('warn'), [['[preload] 已拒绝非白名单 IPC send: pi:terminal:input']]);
    await flush();
    assert.equal(page.sent('ipc_send').length, 0);
  });

  test('non-text channels are refused; daVuv and ziZodu.welfare bypass the guard', async () => {
    const page = new Page({ script: withInternals(withAllowlist(SCRIPT, [])) });
    await page.settle();
    const r = await outcome(page.g.__internals.guarded.invoke(42));
    assert.equal(r.error.message, 'IPC channel not allowed: 42');
    assert.equal((await outcome(page.g.daVuv.reminders())).ok, true);
    assert.equal((await outcome(page.g.ziZodu.welfare.test({ id: 1 }))).ok, true);
    page.g.daVuv.companionReady();
    await flush();
    assert.deepEqual(page.sent('ipc_invoke').map((a) => a.channel), ['pet:reminders', 'pi:welfare:test']);
    assert.deepEqual(page.sent('ipc_send').map((a) => a.channel), ['companion:ready']);
    // Listening is never checked.
    let heard = 0;
    page.g.ziZodu.onModelChanged(() => heard++);
    page.emit({ channel: 'pi:modelChanged', args: [1] });
    assert.equal(heard, 1);
  });
});

describe('events', () => {
  test('target filtering by the window label', async () => {
    const page = new Page({ label: 'main' });
    await page.settle();
    const got = [];
    page.g.ziZodu.onModelChanged((v) => got.push(v));
    page.emit({ channel: 'pi:modelChanged', args: ['w1-only'], target: 'w1' });
    page.emit({ channel: 'pi:modelChanged', args: ['main'], target: 'main' });
    page.emit({ channel: 'pi:modelChanged', args: ['empty'], target: '' });
    page.emit({ channel: 'pi:modelChanged', args: ['all'] });
    page.emit(undefined); // no payload: an empty channel, dropped
    assert.deepEqual(got, ['main', 'empty', 'all']);
  });

  test('listeners: snapshot per dispatch, once, a throwing listener, removal', async () => {
    const page = new Page({ script: withInternals(SCRIPT) });
    await page.settle();
    const { ipc } = page.g.__internals;
    const order = [];
    const b = () => order.push('b');
    const a = () => {
      order.push('a');
      ipc.removeListener('c', b);
      ipc.on('c', () => order.push('late'));
    };
    ipc.on('c', a);
    ipc.on('c', () => {
      throw new Error('boom');
    });
    ipc.on('c', b);
    let onceArgs = [];
    ipc.once('c', (ev, ...rest) => onceArgs.push([ev.senderId, ev.frameId, ev.process.type, ...rest]));
    page.emit({ channel: 'c', args: [1, 2] });
    assert.deepEqual(order, ['a', 'b']);
    const errs = page.logged('error');
    assert.equal(errs.length, 1);
    assert.equal(errs[0][0], '[renderer-shim] 监听器异常');
    assert.equal(errs[0][1], 'c');
    order.length = 0;
    page.emit({ channel: 'c', args: [3] });
    assert.deepEqual(order, ['a', 'late']);
    assert.deepEqual(onceArgs, [[1, 0, 'renderer', 1, 2]]);
    assert.deepEqual(Array.from(ipc.eventNames()), ['pi:debug', 'pi:ready', 'c']);
    ipc.removeAllListeners('c');
    assert.equal(ipc.listenerCount('c'), 0);
    assert.equal(ipc.sendSync('x:y'), undefined);
    assert.deepEqual(page.logged('warn').at(-1), ['[renderer-shim] sendSync 不支持: x:y(Mirel IPC 无同步语义)']);
    assert.equal(ipc.getMaxListeners(), 0);
  });

  test('a subscription method returns its remover', async () => {
    const page = new Page();
    await page.settle();
    const got = [];
    const off = page.g.ziZoduRemoteDev.onEvent((v) => got.push(v));
    page.emit({ channel: 'remoteDev:event', args: [{ n: 1 }, 'ignored'] });
    off();
    page.emit({ channel: 'remoteDev:event', args: [{ n: 2 }] });
    assert.deepEqual(got, [{ n: 1 }]);
  });

  test('onReady before and after "pi:ready"; a reload waits again', async () => {
    const page = new Page();
    await page.settle();
    const calls = [];
    page.g.ziZodu.onReady(() => calls.push('first'));
    const cancel = page.g.ziZodu.onReady(() => calls.push('cancelled'));
    page.g.ziZodu.onReady(() => calls.push('second'));
    cancel();
    assert.deepEqual(calls, []);
    page.emit({ channel: 'pi:ready', args: [] });
    assert.deepEqual(calls, ['first', 'second']);
    page.g.ziZodu.onReady(() => calls.push('late'));
    assert.deepEqual(calls, ['first', 'second', 'late']);
    page.emit({ channel: 'pi:ready', args: [] });
    assert.equal(calls.length, 3);

    const reloaded = new Page();
    await reloaded.settle();
    let fired = false;
    reloaded.g.ziZodu.onReady(() => (fired = true));
    assert.equal(fired, false);
    reloaded.emit({ channel: 'pi:ready', args: [] });
    assert.equal(fired, true);
  });

  test('"pi:debug" reaches the console only when the page asks for it', async () => {
    const page = new Page();
    await page.settle();
    page.emit({ channel: 'pi:debug', args: [{ phase: 'error', m: 1 }] });
    assert.equal(page.logs.length, 0);
    page.g.__DRAVIK_MODEL_DEBUG_LOG = true;
    page.emit({ channel: 'pi:debug', args: [{ phase: 'error', m: 1 }] });
    page.emit({ channel: 'pi:debug', args: ['plain'] });
    const circular = {};
    circular.self = circular;
    page.emit({ channel: 'pi:debug', args: [circular] });
    assert.deepEqual(page.logged('warn'), [['[model]', '{"phase":"error","m":1}']]);
    assert.deepEqual(page.logged('debug'), [['[model]', 'plain']]);
    assert.equal(page.logged('error').length, 0);
  });
});

describe('lifecycle messages', () => {
  test('"pi:rendererLoaded" once per load, "pi:rendererPageHidden" at each pagehide', async () => {
    for (let load = 0; load < 2; load++) {
      const page = new Page({ label: 'w2' });
      await page.settle();
      assert.equal(page.sent('ipc_send').length, 0);
      page.fire('load');
      page.fire('pagehide');
      page.fire('pagehide');
      await flush();
      assert.deepEqual(page.sent('ipc_send'), [
        { channel: 'pi:rendererLoaded', args: [] },
        { channel: 'pi:rendererPageHidden', args: [] },
        { channel: 'pi:rendererPageHidden', args: [] },
      ]);
    }
  });

  test('a failing ipc_send is logged and resolves; lifecycle errors are swallowed', async () => {
    const page = new Page();
    await page.settle();
    page.replies.ipc_send = () => Promise.reject('sidecar 未连接');
    const r = await outcome(page.g.duVuroz.bubbleReady());
    assert.deepEqual(r, { ok: true, value: undefined });
    assert.deepEqual(page.logged('warn'), [['[renderer-shim] ipc_send(bubble:ready) 失败', 'sidecar 未连接']]);
    page.fire('load');
    await flush();
    assert.equal(page.logged('warn').length, 2);
  });
});

describe('invoke errors', () => {
  const names = ['KernelNotReady', 'KernelError', 'InvalidArgs', 'ResolveError', 'SidecarNotConnected',
    'SidecarRestartError', 'TimeoutError', 'Error'];
  const cases = [
    ...names.map((name) => [{ name, message: `m-${name}` }, { name, message: `m-${name}` }]),
    ['plain text', { name: 'Error', message: 'plain text' }],
    [{ code: 7 }, { name: 'Error', message: '{"code":7}' }],
    [{ name: 'Custom' }, { name: 'Custom', message: '{"name":"Custom"}' }],
    [42, 42],
    [null, null],
    [true, true],
  ];
  test('each rejection of ipc_invoke as the page sees it', async () => {
    const page = new Page();
    await page.settle();
    for (const [err, want] of cases) {
      page.replies.ipc_invoke = () => Promise.reject(err);
      const r = await outcome(page.g.ziZodu.getState());
      assert.equal(r.ok, false);
      if (want === null || typeof want !== 'object') assert.equal(r.error, want);
      else {
        assert.equal(Object.prototype.toString.call(r.error), '[object Error]', JSON.stringify(err));
        assert.equal(r.error.name, want.name);
        assert.equal(r.error.message, want.message);
      }
    }
  });
});

describe('telling methods', () => {
  test('argument forms', async () => {
    const page = new Page();
    await page.settle();
    const z = page.g.ziZodu;
    const rd = page.g.ziZoduRemoteDev;
    const run = [
      [() => z.releaseSetAutoUpdate(1), 'release:setAutoUpdate', [true]],
      [() => z.releaseSkipVersion(), 'release:skipVersion', ['']],
      [() => z.releaseSkipVersion(2), 'release:skipVersion', ['2']],
      [() => z.userCenter.getConversationText('k', 5, 10), 'pi:userCenter:getConversationText', ['k', 5, 10]],
      [() => z.freeChannels.saveKey('c', 'sk'), 'pi:freeChannels:saveKey', ['c', 'sk']],
      [() => page.g.daVuv.reminderAdd(5, 'tea'), 'pet:reminderAdd', [5, 'tea']],
      [() => rd.statuses({ ignored: true }), 'remoteDev:status', []],
      [() => rd.hostDelete('h1'), 'remoteDev:hosts:delete', [{ hostId: 'h1' }]],
      [() => rd.forwardsList('h1'), 'remoteDev:forwards:list', [{ hostId: 'h1' }]],
      [() => rd.forwardsList(), 'remoteDev:forwards:list', [{}]],
      [() => rd.hostsList(), 'remoteDev:hosts:list', []],
      [() => page.g.ziZoduCliAgents.save({ id: 'a' }), 'cliAgents:save', [{ id: 'a' }]],
      [() => z.runtimeDispatch({ runId: 'r' }), 'runtime:dispatch', [{ runId: 'r' }]],
      [() => z.runtimeState(), 'runtime:state', [null]],
    ];
    for (const [call, channel, args] of run) {
      page.calls.length = 0;
      await call();
      assert.deepEqual(page.sent('ipc_invoke'), [{ channel, args }], channel);
    }
    page.g.duVuroz.companionDrag(3, -4);
    await flush();
    assert.deepEqual(page.sent('ipc_send'), [{ channel: 'companion:drag', args: [3, -4] }]);
  });

  test('mediaLocalUrl, dropped file paths and the companion flags', async () => {
    const page = new Page({ search: '?companion=1&splash=0' });
    assert.equal(page.g.ziZodu.mediaLocalUrl('C:\\a b.png'), 'ra-rezed://local/C%3A%5Ca%20b.png');
    page.g.__dravikDropPaths = ['/x/one.txt', 'D:\\y\\two.txt', '/z/two.txt'];
    assert.equal(page.g.ziZodu.attachments.resolvePath({ name: 'two.txt' }), 'D:\\y\\two.txt');
    assert.equal(page.g.ziZodu.attachments.resolvePath(null), '');
    assert.equal(page.g.ziZodu.attachments.resolvePath({ get name() { throw new Error('x'); } }), '');
    assert.deepEqual(Array.from(page.g.daVuv.pathForFiles([{ name: 'one.txt' }, { name: 'none' }, { name: 'two.txt' }])),
      ['/x/one.txt', 'D:\\y\\two.txt']);
    assert.equal(page.g.duVuroz.isCompanion, true);
    assert.equal(page.g.duVuroz.isSplash, false);
  });

  test('special subscriptions', async () => {
    const page = new Page();
    await page.settle();
    const z = page.g.ziZodu;
    const got = [];
    z.onMcpServerStatus((e) => got.push(['mcp', e.type]));
    z.onReviewLoopEvent((p) => got.push(['loop', p]));
    z.onTerminalOutput((id, data) => got.push(['out', id, data]));
    z.onTerminalExit((id, code) => got.push(['exit', id, code]));
    z.onRuntimeReady((...a) => got.push(['ready', a.length]));
    const offPtt = z.voice.onGlobalPTT((s) => got.push(['ptt', s]));
    page.emit({ channel: 'pi:event', args: [{ event: { type: 'other' } }] });
    page.emit({ channel: 'pi:event', args: [{ event: { type: 'mcp:status', id: 1 } }] });
    page.emit({ channel: 'pi:reviewLoop', args: [] });
    page.emit({ channel: 'pi:terminal:output', args: [{ id: 't1', data: 'ls' }] });
    page.emit({ channel: 'pi:terminal:exit', args: [{ id: 't1', exitCode: 0 }] });
    page.emit({ channel: 'runtime:ready', args: [] });
    page.emit({ channel: 'global-ptt-trigger', args: [] });
    page.emit({ channel: 'global-ptt-up', args: [] });
    offPtt();
    page.emit({ channel: 'global-ptt-down', args: [] });
    assert.deepEqual(got, [['mcp', 'mcp:status'], ['loop', null], ['out', 't1', 'ls'], ['exit', 't1', 0], ['ready', 0],
      ['ptt', 'down'], ['ptt', 'up'], ['ptt', 'up']]);

    // track: invokes without waiting and listens to the device list.
    page.replies.ipc_invoke = () => new Promise(() => {});
    const devices = [];
    const off = z.phone.devices.track((d) => devices.push(d));
    await flush();
    assert.deepEqual(page.sent('ipc_invoke').at(-1), { channel: 'phone:devices:track', args: [] });
    page.emit({ channel: 'phone:devicesChanged', args: [['d1']] });
    off();
    page.emit({ channel: 'phone:devicesChanged', args: [['d2']] });
    assert.deepEqual(devices, [['d1']]);
  });

  test('stream frames become ArrayBuffers', async () => {
    const page = new Page();
    await page.settle();
    const frames = [];
    page.g.ziZodu.phone.onStreamFrame((b) => frames.push(Array.from(new Uint8Array(b))));
    const inPage = (code) => vm.runInContext(code, page.ctx);
    const payloads = [
      inPage('new Uint8Array([1, 2]).buffer'),
      inPage('new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4)'),
      inPage('new DataView(new Uint8Array([7, 8]).buffer, 1)'),
      'AQID',
      '%%%not base64',
      { data: [4, 5] },
      { data: ['x'] },
      17,
    ];
    for (const p of payloads) page.emit({ channel: 'phone:stream:frame', args: [p] });
    assert.deepEqual(frames, [[1, 2], [1, 2, 3], [8], [1, 2, 3], [], [4, 5], [], []]);
  });

  test('a global that exists and is not writable stays', () => {
    const page = new Page({ script: 'Object.defineProperty(globalThis, "daVuv", { value: "theirs", writable: false });\n' + SCRIPT });
    assert.equal(page.g.daVuv, 'theirs');
    assert.equal(typeof page.g.ziZodu.prompt, 'function');
    const d = Object.getOwnPropertyDescriptor(page.g, 'ziZodu');
    assert.equal(d.writable, false);
    assert.equal(d.configurable, true);
  });
});

describe('the channel table', () => {
  const entries = [];
  for (const g of table.globals)
    for (const grp of g.groups)
      for (const e of grp.entries) entries.push({ global: g.name, path: [...(grp.path ? grp.path.split('.') : []), ...e.method.split('.')], ...e });

  test('counts and the allowlist match the table', () => {
    const count = (k) => entries.filter((e) => e.kind === k).length;
    assert.equal(new Set(entries.map((e) => e.channel)).size, 788);
    assert.deepEqual([count('invoke'), count('send'), count('listen')], [709, 9, 70]);
    const want = new Set([...entries.filter((e) => e.kind !== 'listen').map((e) => e.channel), ...table.extraAllowed]);
    const got = allowlistOf(SCRIPT);
    assert.equal(got.length, 723);
    assert.deepEqual(new Set(got), want);
    for (const c of ['companion:resize', 'companion:retire', 'dravik:skills:diagnoseLibrary', 'pi:rendererLoaded',
      'pi:rendererPageHidden', 'pi:welfare:test', 'pet:reminders']) assert.ok(want.has(c), c);
  });

  test('every method of the table uses its channel', async () => {
    const page = new Page();
    await page.settle();
    page.replies.ipc_invoke = () => new Promise(() => {}); // never answered: nothing to wait for
    const at = (e) => e.path.reduce((o, k) => o[k], page.g[e.global]);
    for (const e of entries) {
      if (e.special) continue;
      const fn = at(e);
      assert.equal(typeof fn, 'function', `${e.global}.${e.path.join('.')}`);
      if (e.kind === 'listen') {
        const got = [];
        const off = fn((...a) => got.push(a));
        page.emit({ channel: e.channel, args: ['p', 'q'] });
        off();
        page.emit({ channel: e.channel, args: ['again'] });
        assert.deepEqual(got, [e.args === 'none' ? [] : ['p']], e.channel);
      } else {
        page.calls.length = 0;
        fn('v', 'w', 'x');
        await flush();
        const cmd = e.kind === 'invoke' ? 'ipc_invoke' : 'ipc_send';
        assert.deepEqual(page.calls.map((c) => [c.cmd, c.args.channel]), [[cmd, e.channel]], e.channel);
      }
    }
  });
});
