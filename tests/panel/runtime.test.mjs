// The template runtime and the frame loop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage } from './harness.mjs';
import { songText, sample, pattern } from './fixtures.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

// Mounts a template given as markup into a fresh host; window.__r renders it.
async function mountTemplate(page, markup) {
  await page.evaluate((html) => {
    const tpl = document.createElement('template');
    tpl.innerHTML = html;
    const host = document.createElement('div');
    host.id = 'host';
    document.body.appendChild(host);
    window.__r = TKR.mount(tpl, host);
  }, markup);
}

test('lists keep their instances by position: 17 to 3 keeps the first three, growing appends', async () => {
  const { page, errors } = await openPage(browser);
  await mountTemplate(page,
    '<ul><sc-for list="{{rows}}" as="r"><li class="row" title="{{r.n}}">{{r.n}}:{{k.x}}</li><b>{{r.n}}</b></sc-for></ul>');
  const got = await page.evaluate(() => {
    const items = (n) => Array.from({ length: n }, (_, i) => ({ n: i }));
    __r({ rows: items(17), k: { x: 'a' } });
    const before = Array.from(document.querySelectorAll('#host li'));
    __r({ rows: items(3), k: { x: 'b' } });
    const mid = Array.from(document.querySelectorAll('#host li'));
    const kept = mid.every((el, i) => el === before[i]);
    const bolds = document.querySelectorAll('#host b').length;
    __r({ rows: items(5), k: { x: 'c' } });
    const after = Array.from(document.querySelectorAll('#host li'));
    return {
      before: before.length, mid: mid.length, kept, bolds,
      texts: after.map((el) => el.textContent), titles: after.map((el) => el.title),
      keptAgain: after.slice(0, 3).every((el, i) => el === before[i]),
      fresh: after[3] !== before[3],
      order: Array.from(document.querySelector('#host ul').children).map((el) => el.tagName + el.textContent).join(' '),
    };
  });
  assert.equal(got.before, 17);
  assert.equal(got.mid, 3);
  assert.ok(got.kept, 'the first three elements are the same nodes');
  assert.equal(got.bolds, 3);
  assert.deepEqual(got.texts, ['0:c', '1:c', '2:c', '3:c', '4:c']);
  assert.deepEqual(got.titles, ['0', '1', '2', '3', '4']);
  assert.ok(got.keptAgain);
  assert.ok(got.fresh);
  assert.equal(got.order, 'LI0:c B0 LI1:c B1 LI2:c B2 LI3:c B3 LI4:c B4');
  assert.deepEqual(errors, []);
  await page.close();
});

test('holes, conditions, nested lists and bound handlers', async () => {
  const { page } = await openPage(browser);
  await mountTemplate(page,
    '<p id="t">[{{zero}}|{{no}}|{{nil}}|{{yes}}|{{missing}}|{{a.b.c}}|{{a.x.y}}]</p>' +
    '<div id="s" style="left:{{x}}px;color:{{col}}"></div>' +
    '<sc-if value="{{show}}"><i id="c">{{label}}</i><sc-for list="{{inner}}" as="v"><u>{{v}}</u></sc-for></sc-if>' +
    '<sc-for list="{{outer}}" as="o"><em>{{o.name}}<sc-for list="{{o.kids}}" as="kid"><s>{{kid}}{{o.name}}</s></sc-for></em></sc-for>' +
    '<button id="btn" onClick="{{press}}">x</button>');
  const got = await page.evaluate(() => {
    const calls = [];
    const base = { zero: 0, no: false, nil: null, yes: true, a: { b: { c: 'deep' }, x: null }, x: 5, col: 'red',
      label: 'L', inner: ['p', 'q'], outer: [{ name: 'A', kids: [1, 2] }, { name: 'B', kids: [3] }] };
    __r(Object.assign({}, base, { show: true, press: () => calls.push('one') }));
    const out = {};
    out.text = document.getElementById('t').textContent;
    out.style = document.getElementById('s').style.left + ' ' + document.getElementById('s').style.color;
    out.cond = document.getElementById('c') && document.getElementById('c').textContent;
    out.inner = Array.from(document.querySelectorAll('#host u')).map((e) => e.textContent).join('');
    out.nested = Array.from(document.querySelectorAll('#host em')).map((e) => e.textContent).join(' ');
    out.btnAttr = document.getElementById('btn').hasAttribute('onclick');
    document.getElementById('btn').click();
    __r(Object.assign({}, base, { show: false, press: () => calls.push('two') }));
    document.getElementById('btn').click();
    out.gone = document.getElementById('c') === null && document.querySelectorAll('#host u').length === 0;
    __r(Object.assign({}, base, { show: true, press: 'not a function' }));
    document.getElementById('btn').click();
    out.back = document.getElementById('c') !== null && document.querySelectorAll('#host u').length === 2;
    out.calls = calls;
    return out;
  });
  assert.equal(got.text, '[0|||true||deep|]');
  assert.equal(got.style, '5px red');
  assert.equal(got.cond, 'L');
  assert.equal(got.inner, 'pq');
  assert.equal(got.nested, 'A1A2A B3B');
  assert.equal(got.btnAttr, false);
  assert.ok(got.gone, 'a false condition removes its content and its lists');
  assert.ok(got.back);
  assert.deepEqual(got.calls, ['one', 'two']);
  await page.close();
});

test('a part render writes only what names its keys, looking other names up in the last whole values', async () => {
  const { page } = await openPage(browser);
  await mountTemplate(page,
    '<p id="a">{{a}}</p><p id="b">{{b}}</p><p id="ab" title="{{a}}-{{k.c}}">{{k.c}}</p>' +
    '<sc-for list="{{rows}}" as="r"><i>{{r}}{{k.c}}</i></sc-for>' +
    '<sc-if value="{{on}}"><u id="u">{{a}}</u></sc-if>');
  const got = await page.evaluate(() => {
    const text = () => ['a', 'b', 'ab', 'u'].map((id) => document.getElementById(id).textContent + ':' +
      (document.getElementById(id).getAttribute('title') || '')).concat(Array.from(document.querySelectorAll('#host i')).map((e) => e.textContent));
    __r.part({ a: 'early' }); // before any whole render it writes nothing
    const none = document.getElementById('a').textContent;
    __r({ a: 1, b: 2, k: { c: 'x' }, rows: [1, 2], on: true });
    const whole = text();
    __r.part({ a: 3, rows: [7, 8, 9] });
    return { none, whole, part: text() };
  });
  assert.equal(got.none, '{{a}}');
  assert.deepEqual(got.whole, ['1:', '2:', 'x:1-x', '1:', '1x', '2x']);
  // a and the list are written (k from the whole values); b and the k-only text keep theirs;
  // the condition that stays is looked into.
  assert.deepEqual(got.part, ['3:', '2:', 'x:3-x', '3:', '7x', '8x', '9x']);
  await page.close();
});

test('a render that changes nothing writes nothing to the DOM', async () => {
  const { page } = await openPage(browser);
  const got = await page.evaluate(async () => {
    for (const screen of ['instr', 'sample', 'main']) { S.screen = screen; render(); }
    const records = [];
    const mo = new MutationObserver((list) => records.push(...list));
    mo.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    for (const screen of ['main', 'sample', 'instr', 'main']) {
      S.screen = screen;
      render();
      render();
    }
    // Taken at once: with the scroller moving, a frame must not pass in between.
    records.push(...mo.takeRecords());
    const idle = records.length;
    S.theme = 2;
    render();
    await new Promise((r) => setTimeout(r, 0));
    const changed = records.length - idle;
    mo.disconnect();
    return { idle, changed };
  });
  // Switching which screen renders writes nothing; a theme change writes.
  assert.equal(got.idle, 0);
  assert.ok(got.changed > 0);
  await page.close();
});

test('the frame loop counts 25 frames a second on a fake clock and drops a stall', async () => {
  const start = new Date('2026-03-01T12:00:00Z');
  const { page } = await openPage(browser, { clock: start });
  await page.clock.pauseAt(new Date(start.getTime() + 5000));
  const f = () => page.evaluate(() => S.f);
  await page.clock.runFor(100); // settle the first call
  const f0 = await f();
  await page.clock.runFor(1000);
  const f1 = await f();
  assert.ok(f1 - f0 >= 24 && f1 - f0 <= 26, `one second gave ${f1 - f0} frames`);
  await page.clock.runFor(4000);
  const f2 = await f();
  assert.ok(Math.abs(f2 - f1 - 100) <= 1, `four seconds gave ${f2 - f1} frames`);
  // Hidden for ten seconds: one late animation frame, no backlog caught up.
  await page.clock.fastForward(10000);
  const f3 = await f();
  assert.ok(f3 - f2 <= 1, `the stall added ${f3 - f2} frames`);
  await page.clock.runFor(1000);
  const f4 = await f();
  assert.ok(f4 - f3 >= 24 && f4 - f3 <= 26, `after the stall one second gave ${f4 - f3} frames`);
  // A change with no frame due still draws on the next animation frame.
  await page.evaluate(() => { S.theme = 1; dirty(); });
  await page.clock.runFor(17);
  assert.equal(await page.evaluate(() => S.dirty), false);
  assert.equal(await page.evaluate(() => document.getElementById('tk').style.background), 'rgb(0, 34, 119)');
  await page.close();
});

// Per drawing call of the frame loop (a whole render or one moving part): the boxes in logical
// pixels of the elements it changed, and the box around them (null when none). Runs in the page.
function recordDrawing() {
  const tk = document.getElementById('tk');
  const calls = [];
  let pending = [];
  const mo = new MutationObserver((list) => { pending.push(...list); });
  mo.observe(tk, { subtree: true, childList: true, attributes: true, characterData: true });
  const box = () => {
    const records = pending.concat(mo.takeRecords());
    pending = [];
    const r0 = tk.getBoundingClientRect();
    let b = null;
    const els = [];
    for (const rec of records) {
      const nodes = rec.type === 'childList' ? Array.from(rec.addedNodes) : [rec.target];
      for (let el of nodes) {
        if (el.nodeType !== 1) el = el.parentElement;
        if (!el || !el.isConnected || el.getClientRects().length === 0) continue;
        const r = el.getBoundingClientRect();
        const q = [(r.left - r0.left) * 640 / r0.width, (r.top - r0.top) * 256 / r0.height,
          (r.right - r0.left) * 640 / r0.width, (r.bottom - r0.top) * 256 / r0.height].map(Math.round);
        b = b ? [Math.min(b[0], q[0]), Math.min(b[1], q[1]), Math.max(b[2], q[2]), Math.max(b[3], q[3])] : q;
        els.push(q);
      }
    }
    return { box: b, els };
  };
  for (const [name, kind] of [['render', 'whole'], ['renderRows', 'rows'], ['renderPart', 'part']]) {
    const inner = window[name];
    window[name] = function (...args) {
      box();
      inner(...args);
      const d = box();
      calls.push({ kind, f: S.f, part: args[0], box: d.box, els: d.els });
    };
  }
  window.__drawn = calls;
}

test('frames draw only what moves, the parts above and below the pattern view in animation frames of their own', async () => {
  const start = new Date('2026-03-01T12:00:00Z');
  const { page, errors } = await openPage(browser, { clock: start });
  await page.clock.pauseAt(new Date(start.getTime() + 5000));
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { name: 'BREAK', length: 8192, volume: 64, starts: [0, 2048, 4096, 6144] });
  await page.evaluate(`setSong(${songText({ samples, name: 'frames' })});`);
  await page.clock.runFor(200);
  await page.evaluate(recordDrawing);
  // The editor's timer while the host runs with the transport stopped: the same playhead,
  // silent scopes and a still host position every 33 ms.
  await page.evaluate(() => {
    window.__timer = setInterval(() => {
      setPlayhead({ playing: false, pos: 0, pattern: 0, row: 0, tick: 0, speed: 6, patternSync: false, selected: 0,
        queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4 });
      setScopes({ peak: [0, 0, 0, 0], scope: btoa(String.fromCharCode(...new Array(512).fill(0))) });
      setHostPpq(0);
    }, 33);
  });
  const take = () => page.evaluate(() => window.__drawn.splice(0));
  await page.clock.runFor(100); // the first host position is news
  await take();
  await page.clock.runFor(2000);
  let calls = await take();
  const inside = (b, [x0, y0, x1, y1]) => b === null || (b[0] >= x0 && b[1] >= y0 && b[2] <= x1 && b[3] <= y1);
  assert.equal(calls.filter((c) => c.kind === 'whole').length, 0, 'unchanged timer messages redraw nothing whole');
  const scrolled = new Set(calls.filter((c) => c.box).map((c) => c.f));
  assert.ok(scrolled.size >= 48, `the scroller moved in ${scrolled.size} of 50 frames`);
  // The scroller's strip reaches a character past either end of its box, which clips it.
  for (const c of calls) assert.ok(inside(c.box, [176, 2, 584, 22]), `idle: ${JSON.stringify(c.box)} leaves the scroller`);

  // Scopes and levels change every message, and the rows step: no animation frame changes
  // both the screen above the pattern view and below it.
  await page.evaluate(() => {
    clearInterval(window.__timer);
    let n = 0;
    window.__timer = setInterval(() => {
      n++;
      const bytes = Array.from({ length: 512 }, (_, i) => Math.round(100 * Math.sin((i + n * 7) * 0.2)) & 255);
      setPlayhead({ playing: true, pos: 0, pattern: 0, row: (n >> 2) % 64, tick: n % 6, speed: 6, patternSync: false,
        selected: 0, queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4 });
      setScopes({ peak: [0.5, 0.3, 0.2, 0.9].map((v) => v * (0.5 + 0.5 * Math.sin(n * 0.3))), scope: btoa(String.fromCharCode(...bytes)) });
    }, 33);
  });
  await page.clock.runFor(2000);
  calls = await take();
  const touches = (b, y0, y1) => b !== null && b[1] < y1 && b[3] > y0;
  for (const c of calls) {
    if (c.kind === 'part') {
      const up = touches(c.box, 0, 96), down = touches(c.box, 224, 256);
      assert.ok(!(up && down), `playing: part ${JSON.stringify(c.box)} changes the screen above and below the pattern view`);
    } else {
      // A whole render or the rows leave the scroller and the levels to the frames.
      for (const e of c.els) assert.ok(!touches(e, 0, 24) && !touches(e, 90, 94), `playing: the ${c.kind} render draws ${e}`);
    }
    // The playhead moving on by rows redraws the pattern rows, not the whole screen.
    if (c.kind === 'rows') for (const e of c.els) assert.ok(touches(e, 96, 256), `playing: a row step draws ${e}`);
  }
  const frames = (y0, y1) => new Set(calls.filter((c) => touches(c.box, y0, y1)).map((c) => c.f)).size;
  assert.ok(frames(224, 256) >= 45, `the scopes were drawn in ${frames(224, 256)} of 50 frames`);
  assert.ok(frames(0, 96) >= 45, `the scroller and levels were drawn in ${frames(0, 96)} of 50 frames`);
  assert.ok(calls.filter((c) => c.kind === 'rows').length >= 10, 'row steps redraw the pattern view');
  assert.ok(calls.filter((c) => c.kind === 'whole').length <= 1, 'row steps alone redraw nothing whole');

  // A slice key lit by playback goes dark after 150 ms, with nothing else changing.
  await page.evaluate(() => { clearInterval(window.__timer); showScreen('sample'); });
  await page.clock.runFor(100);
  // No other screen shows the playhead's row: rows moving on redraw nothing there.
  await take();
  for (let row = 20; row < 26; row++) {
    await page.evaluate((r) => setPlayhead({ playing: true, pos: 0, pattern: 0, row: r }), row);
    await page.clock.runFor(40);
  }
  calls = await take();
  assert.deepEqual(calls.filter((c) => c.kind !== 'part').map((c) => c.kind), [], 'rows moving on redraw the sample screen');
  await page.evaluate(() => setPlayhead({ playing: true, slice: 2, sliceHits: 1 }));
  const keyBg = () => page.evaluate(() => getComputedStyle(document.querySelector('#scrSample [data-key="2"]')).backgroundColor);
  await page.clock.runFor(50);
  const lit = await keyBg();
  await page.clock.runFor(200);
  assert.notEqual(await keyBg(), lit, 'the key went dark');
  assert.deepEqual(errors, []);
  await page.close();
});

// A session plays for hours: the page is drawn in place. No frame may create or remove
// elements while the song plays on, across pattern ends and order positions, on any screen;
// every node made and dropped is garbage the web view's engine holds until a full collection.
test('playing on adds and removes no element on any screen', async () => {
  const start = new Date('2026-03-01T12:00:00Z');
  const { page, errors } = await openPage(browser, { clock: start });
  await page.clock.pauseAt(new Date(start.getTime() + 5000));
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { name: 'BREAK', length: 8192, volume: 64, starts: [0, 2048, 4096, 6144] });
  const cell = (r, t) => (r % 4 === t ? ['C-3', 1, 0xC, 0x20 + r] : ['---', 0, 0, 0]);
  await page.evaluate(`setSong(${songText({ samples, name: 'in place', patterns: [pattern(64, cell), pattern(64)],
    numPatterns: 2, songLength: 3, orders: [0, 1, 0].concat(new Array(125).fill(0)) })});`);
  await page.clock.runFor(200);
  const feed = (rows) => page.evaluate((n) => {
    for (let i = 0; i < n; i++) {
      const step = (window.__step = (window.__step || 0) + 1);
      const row = step % 64, pos = Math.floor(step / 64) % 3;
      const bytes = Array.from({ length: 512 }, (_, j) => Math.round(100 * Math.sin((j + step * 7) * 0.2)) & 255);
      setPlayhead({ playing: true, pos: pos, pattern: pos === 1 ? 1 : 0, row: row, tick: 0, speed: 6,
        patternSync: false, selected: 0, queued: -1, slice: step % 8 === 0 ? 1 : -1, sliceHits: step >> 3, bpm: 125, lpb: 4 });
      setScopes({ peak: [0.5, 0.3, 0.2, 0.9].map((v) => v * (0.5 + 0.5 * Math.sin(step * 0.3))), scope: btoa(String.fromCharCode(...bytes)) });
      setHostPpq(step / 4);
    }
  }, rows);
  for (const screen of ['main', 'sample', 'instr']) {
    await page.evaluate((s) => showScreen(s), screen);
    // A first pass draws every row position once; the counted pass then plays the song again.
    for (let i = 0; i < 200; i++) { await feed(1); await page.clock.runFor(40); }
    await page.evaluate(() => {
      window.__nodes = { added: 0, removed: 0 };
      window.__mo = new MutationObserver((records) => {
        for (const r of records) { window.__nodes.added += r.addedNodes.length; window.__nodes.removed += r.removedNodes.length; }
      });
      window.__mo.observe(document.getElementById('tk'), { subtree: true, childList: true });
    });
    for (let i = 0; i < 200; i++) { await feed(1); await page.clock.runFor(40); }
    const nodes = await page.evaluate(() => { window.__mo.takeRecords(); window.__mo.disconnect(); return window.__nodes; });
    assert.deepEqual(nodes, { added: 0, removed: 0 }, `playing on the ${screen} screen`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
