// The Sample screen: waveform columns from peaks, peak requests, ruler, slice labels, the
// slice and slicer panels, keys strip, buttons, keys, names and pointer gestures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, callPanel, events, clearEvents } from './harness.mjs';
import { songText, sample, cursor, deltaText } from './fixtures.mjs';
import { pausedPage, rgb, themeOf, texts, renderAt, ops, idleMutations } from './screen.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const X = (x) => x * 2; // the left edge of logical pixel x: byteAt sees x itself
const Y = (y) => y * 4 + 2;

// Fixture A: slot 1, 1,000 bytes, loop 100 + 200, slices at 0, 400, 800, whole view, octave 2.
function fixtureA(o = {}) {
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { name: 'KICK', length: 1000, loopStart: 100, loopLength: 200, volume: 64, starts: [0, 400, 800], ...o });
  samples[1] = sample(2, { name: 'SNARE', length: 2 });
  return songText({ samples });
}
async function samplePage(o) {
  const opened = await pausedPage(browser);
  await callPanel(opened.page, 'setSong', fixtureA(o));
  await opened.page.evaluate(() => showScreen('sample'));
  await renderAt(opened.page);
  await clearEvents(opened.page);
  return opened;
}
const peaksText = (slot, from, to, buckets, fn) => {
  const b = Buffer.alloc(buckets * 2);
  for (let j = 0; j < buckets; j++) { const [mn, mx] = fn(j); b[2 * j] = mn & 255; b[2 * j + 1] = mx & 255; }
  return JSON.stringify({ slot, from, to, buckets, peaks: b.toString('base64') });
};
const columns = (page) => page.evaluate(() => sampleVals(theme()).cols.map((c) => {
  const m = /left:(\d+)px;top:(\d+)px;height:(\d+)px/.exec(c.st);
  return [Number(m[1]) - 20, Number(m[2]), Number(m[3])];
}));
const sent = async (page) => { const o = (await events(page)).filter((e) => e.name !== 'uiJsError')
  .map((e) => e.name === 'uiSongEdit' ? e.payload.op : JSON.stringify(e.payload)); await clearEvents(page); return o; };

test('waveform columns, peak requests, ruler, labels, 9xx, state line, rate and keys', async () => {
  const { page, errors } = await pausedPage(browser);
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { length: 1200, starts: [] });
  await callPanel(page, 'setSong', songText({ samples }));
  await clearEvents(page);
  await page.evaluate(() => showScreen('sample'));
  assert.deepEqual(await sent(page), ['{"action":"requestPeaks","args":{"slot":1,"buckets":600,"from":0,"to":1200}}']);
  await renderAt(page);
  await page.evaluate(() => { render(); wantPeaks(false); });
  assert.deepEqual(await sent(page), []);
  await callPanel(page, 'setSamplePeaks', peaksText(1, 0, 1200, 600, (j) => (j < 300 ? [-60, 127] : [-128, 0])));
  let cols = await columns(page);
  assert.equal(cols.length, 600);
  assert.ok(cols.slice(0, 300).every((c, i) => c[0] === i && c[1] === 68 && c[2] === 44));
  assert.ok(cols.slice(300).every((c, i) => c[0] === 300 + i && c[1] === 97 && c[2] === 30));
  await page.evaluate(() => { S.zoom[1] = { from: 600, to: 1200 }; wantPeaks(false); });
  assert.deepEqual(await sent(page), ['{"action":"requestPeaks","args":{"slot":1,"buckets":600,"from":600,"to":1200}}']);
  cols = await columns(page);
  assert.ok(cols.length === 600 && cols.every((c) => c[1] === 97 && c[2] === 30));
  await page.evaluate(() => { S.zoom[1] = { from: 0, to: 1200 }; });
  await callPanel(page, 'setSamplePeaks', peaksText(1, 0, 600, 600, () => [-128, 127]));
  cols = await columns(page);
  assert.deepEqual([cols.length, cols[0][0], cols[299][0]], [300, 0, 299]);
  // The view went back to the whole sample: its peaks are asked for on the next render.
  assert.deepEqual(await sent(page), ['{"action":"requestPeaks","args":{"slot":1,"buckets":600,"from":0,"to":1200}}']);
  // Peaks of another slot are ignored; a delta changing the length asks again (forced).
  await callPanel(page, 'applySongDelta', deltaText({ rev: 2, samples: [sample(1, { length: 1300 })] }));
  assert.deepEqual(await sent(page), ['{"action":"requestPeaks","args":{"slot":1,"buckets":600,"from":0,"to":1300}}']);
  // A delta that moves the cursor to another slot: its peaks on the next render.
  await callPanel(page, 'applySongDelta', deltaText({ rev: 3, samples: [sample(2, { length: 500 })], cursor: cursor({ sample: 2 }) }));
  await renderAt(page);
  assert.deepEqual(await sent(page), ['{"action":"requestPeaks","args":{"slot":2,"buckets":600,"from":0,"to":500}}']);
  await page.evaluate(() => { S.cur.sample = 1; S.sent.sample = 1; });

  // Ruler of a 70,000-byte view.
  await page.evaluate(() => { S.song.samples[0] = Object.assign({}, S.song.samples[0], { length: 70000 }); S.zoom = {}; });
  const ticks = await page.evaluate(() => sampleVals(theme()).ticks.map((t) => [t.x, t.t]));
  assert.deepEqual(ticks, [[20, '00'], [90, '20'], [160, '40'], [231, '60'], [301, '80'], [371, 'A0'], [441, 'C0'], [512, 'E0'], [582, '100']]);
  // Labels of markers 10 pixels apart: the selected one wins.
  const labels = async (selIdx) => page.evaluate((i) => {
    S.song.samples[0] = Object.assign({}, S.song.samples[0], { length: 1000, slices: { starts: [300, 317], grid: true, zero: true, gate: true, note: 'C-3', period: 214 } });
    S.zoom = {};
    S.sliceSel = i;
    return sampleVals(theme()).mlabels.map((m) => [m.st.match(/left:(\d+)/)[1], m.t]);
  }, selIdx);
  assert.deepEqual(await labels(0), [['200', '01'], ['210', '']]);
  assert.deepEqual(await labels(1), [['200', ''], ['210', '02']]);
  // 9xx of the selected slice, the PAST FF00 alternation, PLAYS, RATE.
  const k = await themeOf(page);
  const nine = async (starts, f) => page.evaluate(([st, fr]) => {
    S.song.samples[0] = Object.assign({}, S.song.samples[0], { length: 0x10000, slices: { starts: st, grid: true, zero: true, gate: true, note: 'C-3', period: 214 } });
    S.zoom = {};
    S.sliceSel = 0;
    S.f = fr;
    const v = sampleVals(theme());
    return [v.nine, v.nineFg, v.state, v.plays];
  }, [starts, f]);
  assert.deepEqual(await nine([0x1234, 0x2234], 0), ['12', k.hot, 'EVERY SLICE IS A 9xx', 'PLAYS 247 MS AT C-3']);
  assert.deepEqual((await nine([0x1200], 0)).slice(0, 2), ['12', k.ok]);
  assert.deepEqual((await nine([0xFF80], 59)).slice(0, 3), ['--', k.warm, 'EVERY SLICE IS A 9xx']);
  assert.deepEqual((await nine([0xFF80], 60)).slice(0, 3), ['--', k.warm, 'PAST FF00: OWN SAMPLE ON WRITE']);
  await renderAt(page, 0);
  const t = await texts(page, '#scrSample');
  assert.ok(t.some((e) => e.t === 'C-3 16574 HZ'));
  // 30 slices, 25 selected: keys from slice 11.
  const keys = await page.evaluate(() => {
    S.song.samples[0] = Object.assign({}, S.song.samples[0], { slices: { starts: Array.from({ length: 30 }, (_, i) => i * 256), grid: true, zero: true, gate: true, note: 'C-3', period: 214 } });
    S.sliceSel = 25;
    const v = sampleVals(theme());
    return [v.keys.length, v.keys[0].t1, v.keys[0].t2, v.keys[0].x];
  });
  assert.deepEqual(keys, [19, 'B-1', ' 0C', 40]);
  assert.deepEqual(errors, []);
  assert.deepEqual(await events(page, 'uiJsError'), []);
  await page.close();
});

test('a name that a delta changes (an import) shows on the Sample screen', async () => {
  const { page, errors } = await samplePage();
  const shown = () => page.evaluate(() => document.querySelector('#scrSample [data-zone="smpname"]').firstChild.data);
  await page.clock.runFor(200);
  assert.equal(await shown(), '01 KICK');
  // The frame loop has been idle: the whole render the delta asks for holds the name's part
  // back for the next frame, which must draw the new name.
  await callPanel(page, 'applySongDelta', deltaText({ rev: 2, samples: [sample(1, { name: 'tone', length: 2000 })],
    info: { op: 'import', seconds: 0.1, kept: 0.1, cut: false, fitsAt: 'B-3' } }));
  await page.clock.runFor(200);
  assert.equal(await shown(), '01 tone');
  assert.deepEqual(errors, []);
  await page.close();
});

test('sample screen buttons, keys and the name typed into its own slot', async () => {
  const { page, errors } = await samplePage();
  const click = async (label) => {
    await page.evaluate((l) => {
      const b = Array.from(document.querySelectorAll('#scrSample button')).find((x) => x.textContent === l);
      if (!b) throw new Error('no button ' + l);
      b.click();
    }, label);
  };
  // [button label or script, expected sends]
  const steps = [
    ['EQUAL SLICES', ['{"type":"slice","slot":1,"action":"equal","count":3}']],
    ['AUTO-SLICE', ['{"type":"slice","slot":1,"action":"auto","sens":3}']],
    ['sampleVals(theme()).sensUp()', ['{"key":"sens","value":4}', '{"type":"slice","slot":1,"action":"auto","sens":4}']],
    ['CROP', []],
    ['REVERSE', ['{"type":"sampleEdit","slot":1,"action":"reverse"}']],
    ['S.sliceSel = 1', []],
    ['nudge 4', ['{"type":"slice","slot":1,"action":"nudge","index":1,"by":-256}']],
    ['LOOP', ['{"type":"sampleHeader","slot":1,"loopStart":0,"loopLength":2}']],
    ['WRITE TO PATTERN', ['{"type":"sliceWrite","slot":1,"pattern":0,"row":0,"track":0,"bpm":125,"lpb":4}']],
    ['LOAD FILE', ['{"action":"importSample","args":{"slot":1,"period":214,"cartridge":true,"gainDb":0,"normalize":false}}']],
    ['applySongDelta({ rev: 2, info: { op: "import", cut: true, seconds: 10, kept: 7.9, fitsAt: "G-2" } })',
      ['{"action":"requestPeaks","args":{"slot":1,"buckets":600,"from":0,"to":1000}}']],
    ['FIT G-2', ['{"key":"impRate","value":19}', '{"type":"reimport","slot":1,"period":285}']],
    ['9xx GRID', ['{"type":"slice","slot":1,"action":"snap","grid":false}']],
    ['GATE', ['{"type":"slice","slot":1,"action":"gate","on":false}']],
    ['MAP TO KEYS C-1', ['{"type":"slice","slot":1,"action":"keys","on":true}']],
    ['AUDITION', ['{"type":"jam","slice":1,"sample":1}']],
  ];
  for (const [what, want] of steps) {
    if (/^[A-Za-z0-9 -]+$/.test(what) && !what.startsWith('nudge')) {
      await renderAt(page);
      await click(what === 'FIT G-2' ? 'FIT G-2' : what);
    } else if (what.startsWith('nudge')) {
      await page.evaluate((i) => sampleVals(theme()).nudge[i](), Number(what.split(' ')[1]));
    } else {
      await page.evaluate(what);
    }
    assert.deepEqual(await sent(page), want, what);
  }
  const msgs = await page.evaluate(() => { S.range = null; S.msgQ = []; sampleVals(theme()).crop(); return S.msgQ.map((m) => m[0]); });
  assert.ok(msgs.some((m) => m[0] === 'SELECT A RANGE FIRST: DRAG ACROSS THE WAVEFORM' && m[1] === 'warm'));
  // Keys: Delete deletes slice 1, a note key plays the slot, Down picks slot 2, Ctrl+C is swallowed.
  await page.evaluate(() => { S.sliceSel = 1; S.range = null; });
  await page.keyboard.press('Delete');
  await page.keyboard.press('KeyZ');
  await page.keyboard.press('Control+KeyC');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await sent(page), ['{"type":"slice","slot":1,"action":"delete","index":1}',
    '{"type":"jam","note":"C-2","track":0,"sample":1}', '{"type":"jam","off":true,"track":0}',
    '{"type":"cursor","sample":2}', '{"action":"requestPeaks","args":{"slot":2,"buckets":600,"from":0,"to":2}}']);
  // The name: typed into slot 1 even after the wheel over it picked slot 2.
  await page.evaluate(() => { pickSample(1); });
  await renderAt(page);
  await clearEvents(page);
  await page.mouse.click(X(100), Y(31));
  await page.keyboard.press('Shift+KeyX');
  await page.mouse.move(X(100), Y(31));
  await page.mouse.wheel(0, 100);
  await page.keyboard.press('Enter');
  const got = (await sent(page)).filter((o) => !o.includes('requestPeaks'));
  assert.deepEqual(got, ['{"type":"cursor","sample":2}', '{"type":"sampleHeader","slot":1,"name":"KICKX"}']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('waveform pointer: range, click on a slice, loop tabs, label drag, double-click, wheel zoom and scroll', async () => {
  const { page, errors } = await samplePage();
  const drag = async (x0, x1, y = 100) => {
    await page.mouse.move(X(x0), Y(y));
    await page.mouse.down();
    await page.mouse.move(X(x1), Y(y));
    await page.mouse.up();
  };
  await drag(120, 220);
  assert.deepEqual(await page.evaluate(() => S.range), { slot: 1, a: 166, b: 334 });
  assert.equal(await idleMutations(page), 0, 'an idle render of the Sample screen changes nothing');
  await renderAt(page);
  assert.ok((await texts(page, '#scrSample')).some((e) => e.t === 'SEL 000A6-0014E'));
  await page.evaluate(() => sampleVals(theme()).crop());
  assert.deepEqual(await sent(page), ['{"type":"sampleEdit","slot":1,"action":"crop","from":166,"to":334}']);
  await drag(300, 301);
  assert.deepEqual(await page.evaluate(() => [S.range, S.sliceSel]), [null, 1]);
  assert.deepEqual(await sent(page), []);
  await renderAt(page);
  // Start tab (left 80) to x 199.
  await drag(82, 199, 123);
  assert.deepEqual(await sent(page), ['{"type":"sampleHeader","slot":1,"loopStart":296,"loopLength":4}']);
  // Loop off: the end tab sits at the sample's end (left 613).
  await callPanel(page, 'applySongDelta', deltaText({ rev: 2, samples: [sample(1, { length: 1000, starts: [0, 400, 800] })] }));
  await renderAt(page);
  await clearEvents(page);
  const tabs = await page.evaluate(() => Array.from(document.querySelectorAll('[data-loop]')).map((b) => [b.getAttribute('data-loop'), b.style.left]));
  assert.deepEqual(tabs, [['s', '20px'], ['e', '613px']]);
  await drag(616, 320, 123);
  assert.deepEqual(await sent(page), ['{"type":"sampleHeader","slot":1,"loopStart":0,"loopLength":500}']);
  // Label "02" (x 260) to x 420.
  await drag(262, 420, 62);
  assert.deepEqual(await sent(page), ['{"type":"slice","slot":1,"action":"move","index":1,"to":667}']);
  await page.mouse.dblclick(X(320), Y(100));
  assert.deepEqual((await sent(page)).filter((o) => o.includes('"add"')), ['{"type":"slice","slot":1,"action":"add","at":500}']);
  // Wheel zoom around x 320, then at x 120; Shift+wheel scrolls.
  const wheel = async (x, dy, shift) => {
    await page.mouse.move(X(x), Y(100));
    if (shift) await page.keyboard.down('Shift');
    await page.mouse.wheel(0, dy);
    if (shift) await page.keyboard.up('Shift');
    const z = await page.evaluate(() => [S.zoom[1].from, S.zoom[1].to]);
    return [z, (await sent(page)).length];
  };
  assert.deepEqual(await wheel(320, -100), [[100, 900], 1]);
  assert.deepEqual(await wheel(320, -100), [[180, 820], 1]);
  assert.deepEqual(await wheel(320, -100), [[200, 800], 1]);
  assert.deepEqual(await wheel(320, -100), [[200, 800], 0]);
  assert.deepEqual(await wheel(320, 100, true), [[275, 875], 1]);
  assert.deepEqual(await wheel(320, 100, true), [[350, 950], 1]);
  assert.deepEqual(await wheel(320, 100, true), [[400, 1000], 1]);
  await page.evaluate(() => { S.zoom = {}; });
  assert.deepEqual(await wheel(120, -100), [[33, 833], 1]);
  // A 2-byte sample's tab drag sends nothing.
  await page.evaluate(() => pickSample(2));
  await renderAt(page);
  await clearEvents(page);
  await page.evaluate(() => { S.song.samples[1] = Object.assign({}, S.song.samples[1], { length: 2 }); });
  const d = await page.evaluate(() => {
    drags.set(7, { kind: 'loop', which: 's', x0: 20, moved: false, slot: 2, el: null });
    sampleMove(drags.get(7), { x: 300, y: 100 });
    endDrag(7, false);
    return S.dragLoop;
  });
  assert.equal(d, null);
  assert.deepEqual(await sent(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});
