// The Main screen: pattern view, cells and their colours, the sample list, chip meter,
// host position, levels and scopes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, callPanel, events } from './harness.mjs';
import { songText, pattern, sample, cursor, scopesText, paramArgs, playheadText } from './fixtures.mjs';
import { pausedPage, rgb, themeOf, shot, texts, renderAt } from './screen.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const cells = (r, t) => {
  if (r === 0 && t === 0) return ['C-2', 1, 12, 0x40];
  if (r === 1 && t === 1) return ['---', 0, 0, 0x37];
  return ['---', 0, 0, 0];
};

test('pattern view: blank lines above row 0, beat and cursor lines, cursor box, grid, cell colours', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText({ patterns: [pattern(64, cells)], cursor: cursor({ row: 3 }) }));
  await renderAt(page);
  const k = await themeOf(page);
  let img = await shot(page);
  for (let line = 0; line < 5; line++) assert.equal(img.at(150, 96 + 8 * line + 3), rgb(k.bg), `line ${line}`);
  assert.equal(img.at(150, 139), rgb(k.beat));
  assert.equal(img.at(150, 163), rgb(k.cursor));
  assert.equal(img.at(184, 100), rgb(k.grid));
  // Grid lines lie over row backgrounds.
  assert.equal(img.at(184, 139), rgb(k.grid));
  assert.equal(img.at(184, 163), rgb(k.grid));
  const t = await texts(page, '#scrMain');
  const find = (x, y) => t.filter((e) => e.x === x && e.y === y);
  assert.equal(find(8, 136)[0].t, '00');
  assert.equal(find(8, 136)[0].col, rgb(k.value));
  // Row 0 on line 5: "C-2 01 C40" as note, sample and effect.
  assert.deepEqual(find(68, 136).map((e) => [e.t, e.col]), [['C-2', rgb(k.note)]]);
  assert.deepEqual(find(100, 136).map((e) => [e.t, e.col]), [['01', rgb(k.text)]]);
  assert.deepEqual(find(124, 136).map((e) => [e.t, e.col]), [['C40', rgb(k.fxV)]]);
  // Row 1, T2: "--- 00 037", 037 a pitch effect; empty parts in `empty`.
  assert.deepEqual(find(68 + 152, 144).map((e) => [e.t, e.col]), [['---', rgb(k.empty)]]);
  assert.deepEqual(find(100 + 152, 144).map((e) => [e.t, e.col]), [['00', rgb(k.empty)]]);
  assert.deepEqual(find(124 + 152, 144).map((e) => [e.t, e.col]), [['037', rgb(k.fxP)]]);
  assert.deepEqual(find(124 + 304, 144).map((e) => [e.t, e.col]), [['000', rgb(k.empty)]]);

  // EDIT on, cursor on T3's high parameter digit: the box spans 435..444 in `hot`.
  await page.evaluate(() => { S.cur.edit = true; S.cur.track = 2; S.field = 4; });
  await renderAt(page);
  img = await shot(page);
  const row = [433, 434, 435, 440, 444, 445].map((x) => img.at(x, 167));
  assert.deepEqual(row, [k.cursor, k.cursor, k.hot, k.hot, k.hot, k.cursor].map(rgb));
  await page.evaluate(() => { S.cur.edit = false; });
  await renderAt(page);
  img = await shot(page);
  assert.equal(img.at(440, 167), rgb(k.cursorHi));

  // T2 soloed: T1, T3 and T4 draw in `mute` off the cursor line; the cursor line keeps its colours.
  await callPanel(page, 'setParam', paramArgs('/Vexilo27/T2/Solo', 1));
  await page.evaluate(() => { S.cur.row = 0; });
  await renderAt(page);
  const t2 = await texts(page, '#scrMain');
  const f2 = (x, y) => t2.filter((e) => e.x === x && e.y === y).map((e) => e.col);
  for (const tr of [0, 2, 3]) assert.deepEqual(f2(68 + 152 * tr, 168), [rgb(k.mute)], `T${tr + 1} muted`);
  assert.deepEqual(f2(124 + 152, 168), [rgb(k.fxP)]);
  assert.deepEqual(f2(68, 160), [rgb(k.curFg)]);
  assert.deepEqual(f2(100, 160), [rgb(k.curDim)]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('chip meter thresholds, sample list follow rule and rows, host position, levels and scopes', async () => {
  const { page, errors } = await pausedPage(browser);
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { name: 'KICK', length: 0x1234, volume: 0x40 });
  await callPanel(page, 'setSong', songText({ samples }));
  await renderAt(page);
  const k = await themeOf(page);
  // [chip bytes, text, colour, bar width]
  const chips = [[393216, '384K', 'ok', 30], [393217, '385K', 'warm', 30], [524288, '512K', 'warm', 40],
    [524289, '513K', 'hot', 40], [1022977, '1.0M', 'hot', 40], [1048576, '1.0M', 'hot', 40], [0, '0K', 'ok', 0]];
  for (const [bytes, text, col, bar] of chips) {
    await page.evaluate((b) => { S.song.chipBytes = b; }, bytes);
    await renderAt(page);
    const t = await texts(page, '#scrMain');
    assert.equal(t.find((e) => e.x === 544 && e.y === 27).t, text, `${bytes}`);
    const img = await shot(page);
    if (bar > 0) {
      assert.equal(img.at(499, 30), rgb(k[col]), `${bytes} colour`);
      assert.equal(img.at(499 + bar - 1, 30), rgb(k[col]), `${bytes} bar end`);
    }
    assert.equal(img.at(499 + bar, 30), rgb(k.field), `${bytes} bar ${bar}`);
  }
  // The list follows the cursor's slot.
  const listed = async () => (await texts(page, '[data-zone="smplist"]'))
    .filter((e) => e.t.length > 20).sort((a, b) => a.y - b.y).map((e) => e.t.slice(0, 2));
  assert.deepEqual(await listed(), ['01', '02', '03', '04', '05']);
  const rowText = (await texts(page, '[data-zone="smplist"]')).find((e) => e.t.startsWith('01')).t;
  assert.equal(rowText, '01 KICK              01234  40');
  await page.evaluate(() => { S.cur.sample = 20; });
  await renderAt(page);
  assert.deepEqual(await listed(), ['10', '11', '12', '13', '14']); // slots 16 to 20, in hex
  await page.evaluate(() => { S.cur.sample = 3; });
  await renderAt(page);
  assert.deepEqual(await listed(), ['03', '04', '05', '06', '07']);
  // Host position.
  const hostAt = async (arg) => {
    await callPanel(page, 'setHostPpq', arg);
    await renderAt(page);
    return (await texts(page, '#scrMain')).find((e) => e.x === 6 && e.y === 66).t;
  };
  assert.equal(await hostAt('37.5'), 'HOST \u25ba BAR 010\u00b72');
  assert.equal(await hostAt('-3'), 'HOST \u25ba BAR 001\u00b71');
  assert.equal(await hostAt('null'), 'HOST \u25ba BAR ---\u00b7-');
  // Peaks: strip bars and meters, clamped; scope bytes 127 and -128.
  const scope = new Array(512).fill(0);
  for (let i = 0; i < 128; i++) { scope[i] = 127; scope[128 + i] = -128; }
  await callPanel(page, 'setScopes', scopesText([0.5, 0.8, 1.5, 99], scope));
  await renderAt(page);
  const img = await shot(page);
  for (const [t, bar, meter, col] of [[0, 32, 13, 'ok'], [1, 51, 21, 'hot'], [2, 64, 26, 'hot'], [3, 64, 26, 'hot']]) {
    const x0 = 32 + 152 * t + 82;
    assert.equal(img.at(x0 + bar - 1, 91), rgb(k.ok), `T${t + 1} bar`);
    if (bar < 64) assert.equal(img.at(x0 + bar, 91), rgb(k.bg), `T${t + 1} bar end`);
    assert.notEqual(img.at(x0 + 64, 91), rgb(k.ok), `T${t + 1} bar stays in its strip`);
    const mx = 74 + 78 * t + 2;
    assert.equal(img.at(mx, 253 - meter), rgb(k[col]), `T${t + 1} meter top`);
    if (meter < 26) assert.equal(img.at(mx, 252 - meter), rgb(k.bg), `T${t + 1} meter height`);
  }
  assert.equal(img.at(76, 226), rgb(k.panel), 'the meter stays in its box');
  const col = (x) => Array.from({ length: 26 }, (_, i) => img.at(x, 227 + i) === rgb(k.trace) ? 1 : 0).join('');
  assert.equal(col(6 + 10), '00' + '1'.repeat(11) + '0'.repeat(13));
  assert.equal(col(84 + 10), '0'.repeat(13) + '1'.repeat(11) + '00');
  assert.equal(col(162 + 10), '0'.repeat(13) + '1' + '0'.repeat(12));
  assert.deepEqual(errors, []);
  assert.deepEqual(await events(page, 'uiJsError'), []);
  await page.close();
});

test('pattern sync: launch, dim POS, blinking NEXT; PLAY lit rules', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText());
  const k = await themeOf(page);
  const look = async (f) => {
    await renderAt(page, f);
    const t = await texts(page, '#scrMain');
    return t;
  };
  await callPanel(page, 'setParam', paramArgs('/Vexilo27/Sync/Mode', 1));
  await callPanel(page, 'setPlayhead', playheadText({ playing: true, queued: 7, selected: 3 }));
  let t = await look(6);
  assert.equal(t.find((e) => e.x === 146 && e.y === 66).t, 'NEXT 07');
  assert.equal(t.find((e) => e.x === 146 && e.y === 66).col, rgb(k.warm));
  assert.equal(t.find((e) => e.x === 80 && e.y === 27).col, rgb(k.dim));
  t = await look(7);
  assert.equal(t.find((e) => e.x === 146 && e.y === 66).col, rgb(k.dim));
  const lit = async () => page.evaluate(() => {
    const by = (txt) => Array.from(document.querySelectorAll('#scrMain button')).find((b) => b.textContent === txt);
    return ['PLAY SONG', 'PLAY PATT', 'STOP'].map((n) => getComputedStyle(by(n)).backgroundColor);
  });
  const on = rgb(k.cursor), off = rgb(k.btn);
  assert.deepEqual(await lit(), [off, on, off]);
  await callPanel(page, 'setParam', paramArgs('/Vexilo27/Sync/Mode', 0));
  await renderAt(page);
  assert.deepEqual(await lit(), [on, off, off]);
  await page.evaluate(() => transport('pattern'));
  await renderAt(page);
  assert.deepEqual(await lit(), [off, on, off]);
  await callPanel(page, 'setPlayhead', playheadText({ playing: false }));
  await renderAt(page);
  assert.deepEqual(await lit(), [off, off, on]);
  // Timing and VEL toggle the cursor and store the preference; EDIT, REC and the octave go as cursor ops.
  await page.evaluate(() => { window.__events.length = 0; });
  const press = (label) => page.evaluate((l) => Array.from(document.querySelectorAll('#scrMain button')).find((b) => b.textContent === l).click(), label);
  await press('QUANT');
  await press('VEL');
  await press('EDIT');
  const evs = (await events(page)).map((e) => e.name === 'uiSongEdit' ? e.payload.op : e.name + ' ' + JSON.stringify(e.payload));
  assert.deepEqual(evs, ['{"type":"cursor","recTick":true}', 'uiPref {"key":"recTick","value":1}',
    '{"type":"cursor","recVel":true}', 'uiPref {"key":"recVel","value":1}', '{"type":"cursor","edit":true}']);
  assert.deepEqual(await page.evaluate(() => S.prefRec), { recTick: true, recVel: true });
  // The PATTERN field launches in pattern sync.
  await callPanel(page, 'setParam', paramArgs('/Vexilo27/Sync/Mode', 1));
  await page.evaluate(() => { window.__events.length = 0; numSet('pat', 9, true); });
  assert.deepEqual((await events(page, 'uiSongEdit')).map((e) => e.payload.op), ['{"type":"launch","pattern":9}']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('song, report and picker texts become text nodes, and an idle render changes nothing', async () => {
  const { page, errors } = await pausedPage(browser);
  await callPanel(page, 'setSong', songText({ name: '<b>x</b>' }));
  await callPanel(page, 'setPtSafe', JSON.stringify({ safe: false, issues: ['<i>bad</i>'], notes: [] }));
  await callPanel(page, 'setPicker', JSON.stringify({ ok: true, name: '<img src=x>', format: 'XM', tracker: 't', channels: 6,
    notes: [1], busyRows: [], conflicts: [] }));
  await page.evaluate(() => { S.ov.prefs = true; S.ov.pt = true; });
  await renderAt(page, 0);
  const found = await page.evaluate(() => ({
    tags: document.querySelectorAll('#tk b, #tk i, #tk img').length,
    song: Array.from(document.querySelectorAll('[data-zone="songname"]')).map((e) => e.textContent),
    report: document.getElementById('ovl').textContent.includes('! <I>BAD</I>'),
    picker: document.getElementById('ovl').textContent.includes('<IMG SRC=X>'),
  }));
  assert.deepEqual(found, { tags: 0, song: ['<b>x</b>'], report: true, picker: true });
  // Idle re-render: no node changes.
  const changed = await page.evaluate(() => {
    let n = 0;
    const mo = new MutationObserver((list) => { n += list.length; });
    mo.observe(document.getElementById('tk'), { subtree: true, childList: true, attributes: true, characterData: true });
    render();
    render();
    const left = mo.takeRecords().length;
    mo.disconnect();
    return n + left;
  });
  assert.equal(changed, 0);
  assert.deepEqual(errors, []);
  await page.close();
});
