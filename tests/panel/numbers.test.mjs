// Number fields: bounds, previews of non-live fields, steps, typing and what each applies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, callPanel, events, clearEvents } from './harness.mjs';
import { songText, sample } from './fixtures.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

test('number fields apply through one interface', async () => {
  const { page, errors } = await openPage(browser);
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1, { length: 1000 }));
  samples[1] = sample(2, { length: 1000, loopStart: 100, loopLength: 200, volume: 40, finetune: 9 });
  await callPanel(page, 'setSong', songText({ rev: 1, songLength: 4, orders: [3, 5, 7, 9, ...new Array(124).fill(0)], samples }));
  // [setup, action, expected events (name: payload), expected state]
  const cases = [
    ['', "numStep('rows', 1)", [], 'S.rowsN', 1],
    ['', "numStep('rows', -1)", [], 'S.rowsN', 1],
    ['', "numSet('rows', 70, true)", [], 'S.rowsN', 64],
    ['', "numSet('pos', 9, true)", [['uiSongEdit', '{"type":"cursor","pos":3,"pattern":9}']], 'S.cur.pos', 3],
    ['', "numSet('pat', 5, false)", [], "numValue('pat')", 5],
    ["numSet('pat', 5, false)", "numSet('pat', 6, true)",
      [['uiSongEdit', '{"type":"order","pos":3,"pattern":6}'], ['uiSongEdit', '{"type":"cursor","pattern":6}']],
      "JSON.stringify(S.preview)", '{}'],
    ["S.params['/Vexilo27/Sync/Mode'] = 1", "numSet('pat', 120, true)", [['uiSongEdit', '{"type":"launch","pattern":99}']], 'S.cur.pattern', 6],
    ["S.params['/Vexilo27/Sync/Mode'] = 0", "numSet('len', 0, true)", [['uiSongEdit', '{"type":"songLength","length":1}']], 'S.song.songLength', 4],
    ['', "numSet('step', 3, false)", [['uiSongEdit', '{"type":"cursor","step":3}']], 'S.cur.step', 3],
    ['', "numSet('/Vexilo27/Sync/LPB', 20, true)", [['uiParamChange', { path: '/Vexilo27/Sync/LPB', value: 16 }]], "numValue('/Vexilo27/Sync/LPB')", 16],
    ['', "numStep('/Vexilo27/MIDI/C2_Note', -1)", [['uiParamChange', { path: '/Vexilo27/MIDI/C2_Note', value: 59 }]], "numDef('/Vexilo27/MIDI/C2_Note').digits", 3],
    ['', "numSet('vol', 80, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":1,"volume":64}']], "numDef('vol').radix", 16],
    ['', "numSet('fine', -3, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":1,"finetune":13}']], "numDef('fine').noType", true],
    ['', "numSet('lpS', 301, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":1,"loopStart":300,"loopLength":700}']], "numDef('lpS').max()", 998],
    ['', "numSet('lpS', 999, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":1,"loopStart":998,"loopLength":2}']], "numDef('lpL').max()", 1000],
    ['', "numSet('lpL', 101, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":1,"loopStart":0,"loopLength":100}']], "numValue('lpL')", 0],
    ["S.cur.sample = 2", "numSet('lpS', 250, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":2,"loopStart":250,"loopLength":50}']], "numValue('lpL')", 200],
    ['', "numSet('lpS', 298, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":2,"loopStart":298,"loopLength":4}']], "numValue('fine')", -7],
    ['', "numSet('lpL', 2, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":2,"loopStart":0,"loopLength":2}']], "numDef('lpL').max()", 900],
    ['', "numSet('lpL', 64, true)", [['uiSongEdit', '{"type":"sampleHeader","slot":2,"loopStart":100,"loopLength":64}']], "numValue('vol')", 40],
    ['', "numSet('gain', 7, true)", [['uiPref', { key: 'impGain', value: 3.5 }]], 'S.impGain', 3.5],
    ['', "numSet('rate', -5, true)", [['uiPref', { key: 'impRate', value: 0 }]], 'S.impRate', 0],
    ["S.numEdit = { key: 'vol', buf: '2A' }", 'numCommitEdit()', [['uiSongEdit', '{"type":"sampleHeader","slot":2,"volume":42}']], 'S.numEdit', null],
    ['', "numSet('nope', 1, true)", [], "numDef('nope')", null],
  ];
  for (const [setup, action, wantEvents, probe, wantValue] of cases) {
    if (setup) await page.evaluate(setup);
    await clearEvents(page);
    await page.evaluate(action);
    const got = (await events(page)).map((e) => [e.name, e.name === 'uiSongEdit' ? e.payload.op : e.payload]);
    assert.deepEqual(got, wantEvents, action);
    assert.deepEqual(await page.evaluate(probe), wantValue, `${action}: ${probe}`);
  }
  // A field being typed shows its buffer and underscores in cursor colours.
  const views = await page.evaluate(() => {
    const k = theme();
    S.numEdit = { key: 'lpS', buf: '1F' };
    const typing = fieldView('lpS', '00064', k, { bg: k.field, fg: k.value });
    S.numEdit = null;
    const plain = fieldView('lpS', '00064', k, { bg: k.field, fg: k.value });
    return { typing, plain, k: { cursor: k.cursor, curFg: k.curFg, field: k.field, value: k.value } };
  });
  assert.deepEqual(views.typing, { t: '1F___', bg: views.k.cursor, fg: views.k.curFg });
  assert.deepEqual(views.plain, { t: '00064', bg: views.k.field, fg: views.k.value });
  assert.deepEqual(errors, []);
  await page.close();
});

test('small helpers: hex, pad, keyName, plural, SANE, fxClass, b64', async () => {
  const { page } = await openPage(browser);
  const got = await page.evaluate(() => ({
    hex: [hex(255, 2), hex(0x12345, 4), hex(-5, 2), hex(3.9, 3), hex(0xFFFFFFFFF, 12)],
    pad: [pad(7, 3), pad(1234, 2)],
    keys: [keyName(0), keyName(13), keyName(35)],
    plural: [plural(1, 'ROW', 'ROWS'), plural(2, 'ROW', 'ROWS')],
    sane: SANE('a\u00e9b\tc~', 4),
    fx: [fxClass(0, 0), fxClass(0, 1), fxClass(3, 0), fxClass(14, 0x10), fxClass(14, 0x60), fxClass(12, 0),
      fxClass(14, 0xA1), fxClass(15, 6), fxClass(11, 0), fxClass(9, 0)],
    b64: [b64('gH8A'), b64('%%%'), b64(null)],
    clocks: CLOCKS, per: [PER.length, PER[0], PER[24], PER[35]],
  }));
  assert.deepEqual(got, {
    hex: ['FF', '2345', '00', '003', 'FFFFFFFF'],
    pad: ['007', '34'],
    keys: ['C-1', 'C#2', 'B-3'],
    plural: ['1 ROW', '2 ROWS'],
    sane: 'a?b?',
    fx: ['n', 'p', 'p', 'p', 'f', 'v', 'v', 'f', 'f', 'f'],
    b64: [[-128, 127, 0], [], []],
    clocks: [3546895, 3579545], per: [36, 856, 214, 113],
  });
  await page.close();
});
