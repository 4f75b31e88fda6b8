// The panel in WebKitGTK, the engine the editor shows it in on Linux: a clean load, the pixel
// font exact under every GTK hint style, the host's messages applied, and pointer drags that
// give the same ops as in Chromium. Needs an X display with a window manager (run.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { WebKit, ROOT, PAGE_URL } from './webkit.mjs';
import { startBrowser, openPage } from '../panel/harness.mjs';
import { songText, playheadText, pattern, sample, scopesText } from '../panel/fixtures.mjs';
import { designs, buildSheet, sheetArgs, sheetFaults, CELL, PER_ROW } from '../panel/glyph_sheet.mjs';
import { BOX_CASES, setupScript, checkExpr, refName } from '../panel/boxes.mjs';
import { decodePng } from '../panel/png.mjs';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

let wk;
before(() => { wk = WebKit.start(); });
after(async () => { await wk.quit(); });

const frames = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';

test('the page loads alone, with its font, one uiReady and no script error', async () => {
  const { requests, inner } = await wk.open({ width: 1280, height: 1024 });
  assert.deepEqual(inner, [1280, 1024]);
  await wk.wait(300); // a few frames
  assert.deepEqual(requests, [PAGE_URL]);
  const got = await wk.eval(`
    const faces = await document.fonts.load('8px "Vexilo Pixel"', 'A');
    return { n: faces.length, status: faces[0] && faces[0].status, check: document.fonts.check('8px "Vexilo Pixel"'),
      scale: S.scale, frames: S.f > 0 };`);
  assert.deepEqual(got, { n: 1, status: 'loaded', check: true, scale: 2, frames: true });
  const ready = await wk.events('uiReady');
  assert.equal(ready.length, 1);
  assert.deepEqual(ready[0].payload, {});
  assert.deepEqual(await wk.events('uiJsError'), []);
  assert.deepEqual(await wk.eval('return window.__consoleErrors;'), []);
});

const SCALES = [[1279, 1023, 1], [1281, 1025, 2], [1920, 1536, 3]];
const HINTS = ['none', 'slight', 'medium', 'full'];

// Every designed glyph, shot from the X screen, in a window of w x h (scale s), under each of
// the hint styles in turn: the window opens under the first, and GTK hands each change to
// WebKit as it would a change of the desktop's setting.
async function glyphFaults([w, h, s], hints, accel) {
  const glyphs = designs(ROOT);
  assert.equal(glyphs.length, 106);
  await wk.open({ width: w, height: h, hint: hints[0], accel });
  await wk.call(buildSheet, sheetArgs(glyphs));
  const out = [];
  for (const hint of hints) {
    await wk.hint(hint);
    const box = await wk.eval(`await document.fonts.ready; ${frames}
      const r = document.getElementById('outer').getBoundingClientRect();
      return { x: r.left, y: r.top, scale: S.scale };`);
    assert.equal(box.scale, s, `window ${w} x ${h}`);
    // Only the rows of cells that hold glyphs.
    const rows = Math.ceil(glyphs.length / PER_ROW) * CELL;
    const img = await wk.shot({ x: box.x, y: box.y, width: 640 * s, height: rows * 2 * s });
    const faults = sheetFaults(img, glyphs, s);
    if (faults.length) out.push(`hint ${hint}: ${faults.length} faulty pixels, first ${faults.slice(0, 8).join('; ')}`);
  }
  return out;
}

// Each scale's window opens under another style; a bare X server's default is medium.
SCALES.forEach((scale, i) => {
  const hints = [...HINTS.slice(i + 1), ...HINTS.slice(0, i + 1)];
  test(`every designed glyph is pixel-exact at scale ${scale[2]} with hint style none, slight, medium and full`, async () => {
    assert.deepEqual(await glyphFaults(scale, hints, 'always'), []);
  });
});

test('every designed glyph is pixel-exact at scales 1, 2, 3 with compositing off', async () => {
  const out = [];
  for (const scale of SCALES) out.push(...(await glyphFaults(scale, ['medium', 'full'], 'never')).map((f) => `scale ${scale[2]}, ${f}`));
  assert.deepEqual(out, []);
});

// What the page holds after one whole song and one playhead: the same in both engines.
const SUMMARY = `return {
  rev: S.rev, have: S.haveSong, name: S.song.name, length: S.song.songLength, orders: S.song.orders.slice(0, 4),
  cell: cellAt(2, 5, 1), smp: [S.song.samples[2].name, S.song.samples[2].length],
  cur: [S.cur.pos, S.cur.pattern, S.cur.row, S.cur.track, S.cur.octave],
  ph: [S.ph.playing, S.ph.pos, S.ph.pattern, S.ph.row, S.ph.bpm], view: [viewPat(), viewRow(), shownPos()],
};`;

test('a whole-song message and a playhead apply as in Chromium', async () => {
  const pats = [pattern(), pattern(), pattern(64, (r, t) => (r === 5 && t === 1 ? ['C#2', 3, 12, 32] : ['---', 0, 0, 0]))];
  const song = songText({
    rev: 7, name: 'WEBKIT TUNE', songLength: 3, numPatterns: 3, orders: [2, 0, 1, ...new Array(125).fill(0)], patterns: pats,
    samples: Array.from({ length: 31 }, (_, i) => sample(i + 1, i === 2 ? { name: 'BASS', length: 2000, volume: 64 } : {})),
  });
  const head = playheadText({ playing: true, pos: 0, pattern: 2, row: 5, bpm: 131.25 });
  // The native side calls page functions as scripts with the text as the argument.
  const calls = [`if (typeof window.setSong === 'function') window.setSong(${song});`,
    `if (typeof window.setPlayhead === 'function') window.setPlayhead(${head});`];
  const want = {
    rev: 7, have: true, name: 'WEBKIT TUNE', length: 3, orders: [2, 0, 1, 0], cell: ['C#2', 3, 12, 32], smp: ['BASS', 2000],
    cur: [0, 0, 0, 0, 2], ph: [true, 0, 2, 5, 131.25], view: [2, 5, 0],
  };

  await wk.open({ width: 1280, height: 1024 });
  for (const c of calls) await wk.eval(c);
  const inWebKit = await wk.eval(`${frames} ${SUMMARY}`);
  assert.deepEqual(inWebKit, want);
  assert.deepEqual(await wk.events('uiJsError'), []);
  assert.deepEqual(await wk.eval('return window.__consoleErrors;'), []);

  const browser = await startBrowser();
  try {
    const { page, errors } = await openPage(browser);
    for (const c of calls) await page.evaluate(c);
    assert.deepEqual(await page.evaluate(`(async () => { ${frames} ${SUMMARY} })()`), inWebKit);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

// ---- Input parity -------------------------------------------------------------------------

// Two controls over the screen, marked up as the templates mark theirs: the song-length field
// (applied on release) and, above and to the right of it, the sync-mode button. Their common
// ancestor is a plain sheet. Also records where the pointer events land, for the messages.
function placeControls() {
  const sheet = document.createElement('div');
  sheet.id = 'inputSheet';
  sheet.style.cssText = 'position:absolute;left:0;top:0;width:640px;height:256px;z-index:9';
  sheet.innerHTML =
    '<div id="fLen" data-num="len" style="position:absolute;left:96px;top:160px;width:40px;height:8px;box-sizing:border-box">0001</div>' +
    '<div id="fLpb" data-param="/Vexilo27/Sync/LPB" data-kind="num" data-min="1" data-max="16" data-default="4" ' +
    'style="position:absolute;left:160px;top:160px;width:24px;height:8px;box-sizing:border-box">04</div>' +
    '<button id="bMode" data-param="/Vexilo27/Sync/Mode" data-kind="cycle" data-min="0" data-max="2" data-default="0" ' +
    'data-options="SONG,PATTERN,FREE" style="position:absolute;left:240px;top:96px;width:64px;height:16px;padding:0">SONG</button>';
  document.getElementById('tk').appendChild(sheet);
  window.__seen = [];
  for (const type of ['pointerdown', 'pointerup', 'click', 'lostpointercapture']) {
    document.addEventListener(type, (e) => window.__seen.push(type + '@' + (e.target.id || e.target.tagName)), true);
  }
  window.__at = null;
  document.addEventListener('pointermove', (e) => { window.__at = [e.clientX, e.clientY]; }, true);
  window.__events.length = 0;
  const r = document.getElementById('outer').getBoundingClientRect();
  return { x: r.left, y: r.top, s: S.scale };
}

// [name, the control pressed (at its centre), the path in logical pixels of the screen]; the
// button is released at the path's last point, which for some lies outside the window.
const DRAGS = [
  ['a drag on a number field that ends over a button', 'fLen', [[116, 150], [116, 130], [200, 110], [272, 104]]],
  ['a live number field dragged up out of the window', 'fLpb', [[172, 150], [172, 120], [172, 40], [172, -50]]],
  ['a number field dragged out of the window to the left', 'fLen', [[100, 150], [-50, 140], [-90, 130]]],
];

// The page's output for one drag: every op and parameter change, in order.
const OUTPUT = `return window.__events.filter((e) => e.name === 'uiSongEdit' || e.name === 'uiParamChange')
  .map((e) => e.name === 'uiSongEdit' ? 'op ' + e.payload.op : 'param ' + e.payload.path + '=' + e.payload.value);`;

const SONG = songText({ rev: 1, songLength: 4, orders: [0, 0, 0, 0, ...new Array(124).fill(0)] });

function centre(id, at) {
  return { fLen: [116, 164], fLpb: [172, 164] }[id].map((v, i) => (i === 0 ? at.x + v * at.s : at.y + v * 2 * at.s));
}
const toClient = (at, [lx, ly]) => [at.x + lx * at.s, at.y + ly * 2 * at.s];

// X input reaches the page a little later: wait until it has (2 s at most).
const until = (cond) => `let i = 0; for (; i < 100 && !(${cond}); i++) await new Promise((r) => setTimeout(r, 20)); return i;`;

async function dragInWebKit(from, path) {
  await wk.open({ width: 1280, height: 1024 });
  await wk.eval(`window.setSong(${SONG});`);
  const at = await wk.call(placeControls);
  const [x0, y0] = centre(from, at);
  await wk.pointer(x0, y0);
  await wk.button(true);
  await wk.eval(until("window.__seen.includes('pointerdown@" + from + "')"));
  for (const p of path) {
    const [x, y] = toClient(at, p);
    await wk.pointer(x, y);
    await wk.eval(until(`window.__at && Math.abs(window.__at[0] - ${x}) < 1 && Math.abs(window.__at[1] - ${y}) < 1`));
  }
  await wk.button(false);
  await wk.eval(until("window.__seen.some((s) => s.startsWith('pointerup@'))"));
  await wk.wait(100);
  assert.deepEqual(await wk.events('uiJsError'), []);
  assert.deepEqual(await wk.eval('return window.__consoleErrors;'), []);
  return { out: await wk.eval(OUTPUT), seen: await wk.eval('return window.__seen;') };
}

async function dragInChromium(browser, from, path) {
  const { page, errors } = await openPage(browser);
  await page.evaluate(`window.setSong(${SONG});`);
  const at = await page.evaluate(placeControls);
  const [x0, y0] = centre(from, at);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  for (const p of path) await page.mouse.move(...toClient(at, p));
  await page.mouse.up();
  await page.waitForTimeout(100);
  const res = { out: await page.evaluate(`(() => { ${OUTPUT} })()`), seen: await page.evaluate(() => window.__seen) };
  assert.deepEqual(errors, []);
  await page.close();
  return res;
}

test('pointer drags give the same ops in Chromium and in WebKitGTK', async () => {
  const browser = await startBrowser();
  try {
    for (const [name, from, path] of DRAGS) {
      const c = await dragInChromium(browser, from, path);
      const w = await dragInWebKit(from, path);
      // Both engines saw the press on the field and the release, wherever it happened.
      for (const [engine, r] of [['chromium', c], ['webkit', w]]) {
        assert.equal(r.seen[0], `pointerdown@${from}`, `${name}, ${engine}: ${r.seen}`);
        assert.ok(r.seen.some((s) => s.startsWith('pointerup@')), `${name}, ${engine}: ${r.seen}`);
      }
      assert.deepEqual(w.out, c.out, `${name}: chromium saw ${c.seen}, webkit ${w.seen}`);
    }
  } finally {
    await browser.close();
  }
});

// ---- Texts in their boxes -------------------------------------------------------------------

// The cases of the Chromium reference images, at scale 2: each text inside its box by its own
// extents, and every logical pixel of the region as in the committed reference; also the
// scopes, whose bars are one clipped shape.
test('each text stays inside its box, and the regions match the Chromium references', async () => {
  await wk.open({ width: 1280, height: 1024, accel: 'never' });
  // Frames would move the blinking cursors between the drawing and the shot.
  const at = await wk.eval(`window.frame = function () {}; ${frames}
    const r = document.getElementById('outer').getBoundingClientRect(); return { x: r.left, y: r.top, s: S.scale };`);
  assert.equal(at.s, 2);
  const scopeBytes = Array.from({ length: 512 }, (_, i) => {
    const t = i >> 7, x = i & 127;
    return Math.round([127, 90, -128, 40][t] * Math.sin((x / 128) * Math.PI * 2 * (t + 1)));
  });
  const regions = BOX_CASES.map((c) => [c[0], setupScript(c), checkExpr(c), refName(c), c[1]]).concat([
    ['scopes', `setSong(${songText()}); showScreen('main'); setScopes(${scopesText([0.1, 0.55, 0.8, 1.0], scopeBytes)});
      S.f = 0; render();`, '[]', 'scopes', [6, 227, 308, 26]]]);
  const faults = [];
  for (const [name, setup, check, file, [x0, y0, w, h]] of regions) {
    await wk.eval(`${setup} ${frames} return null;`);
    for (const f of await wk.eval(`return ${check};`)) faults.push(`${name}: ${f}`);
    const ref = decodePng(readFileSync(join(ROOT, 'tests', 'panel', 'refs', file + '.png')));
    const img = await wk.shot({ x: at.x + x0 * 2, y: at.y + y0 * 4, width: w * 2, height: h * 4 });
    let diff = 0, first = null;
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const a = ref.at(x, y), b = img.at(x * 2 + 1, y * 4 + 2);
        if (a[0] !== b[0] || a[1] !== b[1] || a[2] !== b[2]) { diff++; if (!first) first = [x0 + x, y0 + y, a.slice(0, 3), b]; }
      }
    }
    if (diff) faults.push(`${name}: ${diff} logical pixels differ from ${file}.png, first ${JSON.stringify(first)}`);
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(await wk.events('uiJsError'), []);
});
