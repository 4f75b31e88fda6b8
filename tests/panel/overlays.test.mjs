// Overlays, the scroller and the info texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, callPanel, events, clearEvents } from './harness.mjs';
import { songText, cursor } from './fixtures.mjs';
import { pausedPage, rgb, themeOf, shot, texts, renderAt, ops } from './screen.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const word = (c, n) => c.repeat(n);

test('PT-SAFE report lines: wrapping at 46, at most 14 lines', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText());
  await page.evaluate(() => { S.ov.pt = true; });
  const ten = Array.from({ length: 10 }, (_, i) => word(String.fromCharCode(97 + i), 9)).join(' ');
  // [report, expected lines as [top, text] (first three at most), line count]
  const cases = [
    [{ safe: false, issues: [ten], notes: [] }, [[70, '! AAAAAAAAA BBBBBBBBB CCCCCCCCC DDDDDDDDD'],
      [78, '  EEEEEEEEE FFFFFFFFF GGGGGGGGG HHHHHHHHH'], [86, '  IIIIIIIII JJJJJJJJJ']], 3],
    [{ safe: false, issues: Array.from({ length: 20 }, (_, i) => 'issue ' + i), notes: [] }, [[70, '! ISSUE 0']], 14],
    [{ safe: true, issues: [], notes: ['slow', word('x', 60)] }, [[70, '\u00b7 SLOW'], [78, '\u00b7 ' + word('X', 46)]], 2],
    [{ safe: true, issues: [], notes: [] }, [[70, 'NOTHING TO REPORT']], 1],
  ];
  const k = await themeOf(page);
  for (const [report, want, n] of cases) {
    await callPanel(page, 'setPtSafe', JSON.stringify(report));
    await renderAt(page);
    const lines = (await texts(page, '#ovl')).filter((e) => e.x === 128).sort((a, b) => a.y - b.y);
    assert.equal(lines.length, n, JSON.stringify(report).slice(0, 60));
    assert.deepEqual(lines.slice(0, want.length).map((e) => [e.y, e.t]), want);
    const col = report.issues.length ? k.hot : report.notes.length ? k.text : k.dim;
    assert.equal(lines[0].col, rgb(col));
  }
  const title = (await texts(page, '#ovl')).find((e) => e.x === 138 && e.y === 55).t;
  assert.equal(title, 'PT-SAFE: A REAL A500 PLAYS IT UNCHANGED');
  assert.deepEqual(errors, []);
  await page.close();
});

test('channel picker: rows, hint, cycling, clashes, OK and CANCEL; short data never throws', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText());
  const n = 40;
  const conflicts = Array.from({ length: n }, (_, a) => Array.from({ length: n }, (_, b) => (a === b ? 0 : (a + b) % 3)));
  await callPanel(page, 'setPicker', JSON.stringify({ ok: true, name: 'big one', format: 'IT', tracker: 'Impulse Tracker',
    channels: n, patterns: 3, songLength: 3, needsPicker: true,
    notes: Array.from({ length: n }, (_, i) => 123 + i), busyRows: Array.from({ length: n }, (_, i) => 45 + i), conflicts }));
  await renderAt(page);
  let t = await texts(page, '#ovl');
  const rows = () => t.filter((e) => e.x === 30 && e.y >= 60 && e.y < 206).sort((a, b) => a.y - b.y);
  assert.equal(rows().length, 18);
  assert.equal(rows()[0].t, ' 01  00123  00045');
  assert.equal(rows()[17].t, ' 18  00140  00062');
  assert.ok(t.some((e) => e.x === 30 && e.y === 210 && e.t === 'WHEEL SCROLLS THE CHANNELS'));
  assert.ok(t.some((e) => e.x === 30 && e.y === 33 && e.t === 'IMPORT \u00b7 BIG ONE \u00b7 IT \u00b7 IMPULSE TRACKER \u00b7 40 CHANNELS'));
  const foldOf = async (tr) => page.evaluate((i) => {
    const k = pickerVals(theme()); return k.tracks[i].fold;
  }, tr);
  // Track 2's source is channel 2: the fold steps none -> CH 01 -> CH 03; Shift from none gives CH 40.
  const tap = async (tr, which, shift) => page.evaluate(([i, w, s]) => pickCycle(i, w, s), [tr, which, shift]);
  assert.equal(await foldOf(1), ' -- ');
  await tap(1, 'b', false);
  assert.equal(await foldOf(1), 'CH 01');
  await tap(1, 'b', false);
  assert.equal(await foldOf(1), 'CH 03');
  await tap(2, 'b', true);
  assert.equal(await foldOf(2), 'CH 40');
  // A source equal to the fold clears the fold; the clash line follows the pair.
  await renderAt(page);
  t = await texts(page, '#ovl');
  const k = await themeOf(page);
  const clash = (tr) => { const e = t.find((x) => x.x === 240 && x.y === 52 + 34 * tr + 16); return e && [e.t, e.col]; };
  assert.deepEqual(clash(1), ['NO CLASHES', rgb(k.ok)]);
  assert.deepEqual(clash(2), ['2 ROWS CLASH, FIRST CHANNEL WINS', rgb(k.warm)]);
  assert.equal(clash(0), undefined);
  // The wheel scrolls the list, within 0..channels - 18.
  const wheelList = async (dy, times) => {
    for (let i = 0; i < times; i++) {
      await page.mouse.move(100 * 2, 100 * 4);
      await page.mouse.wheel(0, dy);
    }
    return page.evaluate(() => S.pickTop);
  };
  assert.equal(await wheelList(100, 30), 22);
  assert.equal(await wheelList(-100, 3), 19);
  // The backdrop only swallows: a press outside the box keeps the picker.
  await page.mouse.click(4, 4);
  assert.equal(await page.evaluate(() => S.picker !== null), true);
  await clearEvents(page);
  await page.evaluate(() => pickOk());
  const acts = await events(page, 'uiFileAction');
  assert.deepEqual(acts.map((e) => e.payload), [{ action: 'pickChannels', args: { tracks: [
    { a: 0, b: -1 }, { a: 1, b: 2 }, { a: 2, b: 39 }, { a: 3, b: -1 }] } }]);
  // CANCEL sends nothing; short or missing counts read 0, without a clash line; 6 channels keep row 0.
  await callPanel(page, 'setPicker', JSON.stringify({ ok: true, name: 'x', format: 'S3M', tracker: 'ST3', channels: 6, notes: [5] }));
  await page.evaluate(() => { pickCycle(0, 'b', false); });
  await renderAt(page);
  t = await texts(page, '#ovl');
  assert.equal(rows()[1].t, ' 02  00000  00000');
  assert.ok(!t.some((e) => e.x === 240 && e.y === 52 + 16));
  assert.equal(await wheelList(100, 3), 0);
  await clearEvents(page);
  await page.evaluate(() => pickCancel());
  assert.deepEqual(await events(page), []);
  assert.deepEqual(errors, []);
  assert.deepEqual(await events(page, 'uiJsError'), []);
  await page.close();
});

test('alert box: five long words show three lines, 58 high, blinking border', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText());
  await page.evaluate(() => { fileAction('loadModule', {}); });
  const five = Array.from({ length: 5 }, (_, i) => word(String.fromCharCode(97 + i), 70)).join(' ');
  await callPanel(page, 'songError', JSON.stringify(five));
  await renderAt(page, 12);
  const k = await themeOf(page);
  const t = (await texts(page, '#ovl')).sort((a, b) => a.y - b.y);
  assert.deepEqual(t.map((e) => [e.x, e.y]), [[212, 6], [40, 16], [40, 26], [40, 36], [192, 46]]);
  assert.equal(t[0].t, 'VEXILO MEDITATION #00000001');
  assert.equal(t[1].t, word('A', 70));
  assert.equal(t[4].col, rgb(k.dim));
  assert.equal(t[1].col, rgb(k.hot));
  let img = await shot(page);
  assert.equal(img.at(300, 0), rgb(k.hot));
  assert.equal(img.at(300, 57), rgb(k.hot));
  assert.equal(img.at(300, 58), rgb(k.panel));
  await renderAt(page, 13);
  img = await shot(page);
  assert.equal(img.at(300, 0), rgb(k.field));
  // Any key closes it and goes no further.
  await clearEvents(page);
  await page.keyboard.press('Space');
  assert.equal(await page.evaluate(() => S.alert), null);
  assert.deepEqual(await ops(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('Escape closes help, PT-SAFE, PREFS, the picker, then the block', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText());
  await callPanel(page, 'setPicker', JSON.stringify({ ok: true, name: 'x', format: 'XM', tracker: 'FT2', channels: 8 }));
  await page.evaluate(() => { S.ov.help = S.ov.pt = S.ov.prefs = true; S.sel = { pattern: 0, ar: 0, at: 0, cr: 1, ct: 1, r0: 0, r1: 1, t0: 0, t1: 1 }; });
  const state = () => page.evaluate(() => [S.ov.help, S.ov.pt, S.ov.prefs, S.picker !== null, S.sel !== null].map(Number).join(''));
  const seen = [await state()];
  for (let i = 0; i < 5; i++) { await page.keyboard.press('Escape'); seen.push(await state()); }
  assert.deepEqual(seen, ['11111', '01111', '00111', '00011', '00001', '00000']);
  // PREFS stays in the tree, hidden; the others leave it.
  await renderAt(page);
  assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.getElementById('prefs')).display,
    document.querySelectorAll('#ovl [data-close]').length]), ['none', 1]);
  // The help texts, exactly, and Shift+F1 opens it.
  await page.keyboard.press('Shift+F1');
  await renderAt(page);
  const t = await texts(page, '#ovl');
  const col = (x) => t.filter((e) => e.x === x && e.y >= 46).sort((a, b) => a.y - b.y);
  const help = await page.evaluate(() => [HELP_L, HELP_R]);
  assert.deepEqual(col(20).map((e) => e.t), help[0]);
  assert.deepEqual(col(328).map((e) => e.t), help[1].filter((s) => s !== ''));
  assert.equal(help[0].length, 19);
  assert.equal(help[1].length, 20);
  assert.equal(col(20)[1].y, 55);
  const link = await page.evaluate(() => { const a = document.querySelector('#prefs a'); return [a.target, a.rel, a.href]; });
  assert.deepEqual(link, ['_blank', 'noopener', 'https://quorvane.example/']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('scroller: screen text, theme notice and a message on a paused clock', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText({ name: 'debris', cursor: cursor({ pos: 3, pattern: 7 }) }));
  const chars = async (f) => { await renderAt(page, f); return page.evaluate(() => scrollerChars(theme(), mainScrollText(), 392)); };
  const text = await page.evaluate(() => mainScrollText());
  assert.equal(text.length, 255);
  assert.ok(text.startsWith("VEXILO '27 \u00b7 DEBRIS \u00b7 STOPPED POS 03 / PATT 07 \u00b7 A QUORVANE PRODUCTION"));
  let c = await chars(0);
  assert.deepEqual(c.slice(0, 4).map((e) => [e.c, e.x, e.y]), [['V', 0, 6], ['E', 8, 7], ['X', 16, 8], ['I', 24, 8]]);
  // The DOM draws the same characters in the scroller box.
  const t = await texts(page, '#scrMain');
  assert.deepEqual(t.filter((e) => e.y >= 2 && e.y < 22 && e.x >= 184 && e.x < 216).map((e) => e.t), ['V', 'E', 'X', 'I']);
  await page.evaluate(() => { S.f = 100; themeTap(); });
  c = await chars(110);
  assert.equal(c.map((e) => e.c).join(''), 'COLOUR CYCLE: BLUE DISK');
  assert.equal(c[0].x, 104);
  assert.deepEqual(c.slice(0, 4).map((e) => e.y), [9, 10, 10, 8]);
  assert.equal((await chars(189)).length, 23);
  assert.notEqual((await chars(190)).map((e) => e.c).join(''), 'COLOUR CYCLE: BLUE DISK');
  await page.evaluate(() => { S.f = 200; message([['HELLO', 'hot']]); });
  await chars(200);
  c = await chars(210);
  assert.deepEqual(c.map((e) => [e.c, e.x, e.y]), [['H', 372, 8], ['E', 380, 7], ['L', 388, 6]]);
  const k = await themeOf(page);
  assert.equal(c[0].col, k.hot);
  c = await chars(416);
  assert.deepEqual(c.map((e) => e.c), ['O']);
  assert.deepEqual(await chars(420), []); // passed, but not yet past -8 on its right edge
  c = await chars(421);
  assert.equal(c[0].c, text.charAt(Math.floor(842 % (8 * 255) / 8)));
  assert.deepEqual(errors, []);
  await page.close();
});

test('info texts: text and colour per character', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText());
  const seg = (info) => page.evaluate((i) => { S.msgQ = []; S.fit = null; infoMessage(i); return [S.msgQ, S.fit]; }, info);
  const cases = [
    [{ op: 'sliceWrite', written: 5, rows: 16, dropped: [3], early: [1, 2], split: [[6, 5], [7, 9]], unreachable: [8] },
      [[['5 SLICES WRITTEN OVER 16 ROWS \u00b7 1 DROPPED (SAME ROW) \u00b7 2 START EARLY \u00b7 2 SLICES PAST FF00 -> SAMPLES 05-09', 'scroll'],
        [' \u00b7 1 SLICE NOT WRITTEN: NO FREE SAMPLE SLOT', 'hot']]], null],
    [{ op: 'sliceWrite', written: 1, rows: 4, beyond: [1] }, [[['1 SLICE WRITTEN OVER 4 ROWS \u00b7 1 PAST THE PATTERN END', 'scroll']]], null],
    [{ op: 'import', seconds: 10, kept: 7.908, cut: true, fitsAt: 'G-2' },
      [[['SAMPLE CUT TO 7.9 S OF 10.0 S \u00b7 RATE G-2 KEEPS IT ALL', 'warm']]], { slot: 1, idx: 19 }],
    [{ op: 'import', seconds: 30, kept: 8, cut: true, fitsAt: '' }, [[['SAMPLE CUT TO 8.0 S OF 30.0 S \u00b7 TOO LONG FOR ANY RATE', 'warm']]], null],
    [{ op: 'import', cut: false, fitsAt: 'C-1' }, [], null],
    [{ op: 'sliceToSamples', slots: [4, 5, 6] }, [[['SLICES 01-03 -> SAMPLES 04-06', 'scroll']]], null],
    [{ op: 'align', added: 12, length: 0x10000, beyond: [1, 2] }, [[['ALIGNED: +12 BYTES, NOW 10000 \u00b7 2 SLICES PAST FF00', 'scroll']]], null],
    [{ op: 'align', added: 2, length: 0x1234 }, [[['ALIGNED: +2 BYTES, NOW 1234', 'scroll']]], null],
    [{ op: 'importModule', format: 'xm', channels: 8, slots: 1, folded: 2, dropped: 3, samplesLeftOut: 1, songCut: true },
      [[['XM \u00b7 8 CHANNELS -> 4 TRACKS \u00b7 1 SAMPLE \u00b7 2 NOTES MOVED BY OCTAVES', 'scroll'], [' \u00b7 3 LEFT OUT', 'warm'],
        [' \u00b7 1 SAMPLE PAST 31 LEFT OUT', 'hot'], [' \u00b7 SONG CUT AT 100 PATTERNS / 128 POSITIONS', 'hot']]], null],
    [{ op: 'importSynth', slots: [3], ringMod: 1 }, [[['1 SYNTH INSTRUMENT -> SAMPLE 03', 'scroll'], [' \u00b7 1 USES RING MOD: NOT PLAYED', 'warm']]], null],
    [{ op: 'importSynth', slots: [3, 10] }, [[['2 SYNTH INSTRUMENTS -> SAMPLES 03 0A', 'scroll']]], null],
    // A song of 40 instruments into slot 5 with slots 1 to 4 taken: 27 go in, 13 stay out.
    [{ op: 'importSynth', slots: Array.from({ length: 27 }, (_, i) => i + 5), ringMod: 0, leftOut: 13 },
      [[['27 SYNTH INSTRUMENTS -> SAMPLES ' + Array.from({ length: 27 }, (_, i) => (i + 5).toString(16).toUpperCase().padStart(2, '0')).join(' '), 'scroll'],
        [' \u00b7 13 INSTRUMENTS LEFT OUT: NO FREE SAMPLE SLOT', 'hot']]], null],
    [{ op: 'importSynth', slots: [31], ringMod: 2, leftOut: 1 },
      [[['1 SYNTH INSTRUMENT -> SAMPLE 1F', 'scroll'], [' \u00b7 2 USE RING MOD: NOT PLAYED', 'warm'],
        [' \u00b7 1 INSTRUMENT LEFT OUT: NO FREE SAMPLE SLOT', 'hot']]], null],
    [{ op: 'paste', rows: 4, tracks: 2, format: 'MOD' }, [[['PASTED 4 ROWS \u00d7 2 TRACKS', 'scroll']]], null],
    [{ op: 'paste', rows: 4, tracks: 2, format: 'IT', outside: 1 }, [[['PASTED 4 ROWS \u00d7 2 TRACKS FROM IT', 'scroll'], [' \u00b7 1 CELL PAST THE EDGE', 'warm']]], null],
    [{ op: 'sampleEdit' }, [], null],
  ];
  for (const [info, want, fit] of cases) {
    assert.deepEqual(await seg(info), [want, fit], JSON.stringify(info));
  }
  assert.deepEqual(errors, []);
  await page.close();
});
