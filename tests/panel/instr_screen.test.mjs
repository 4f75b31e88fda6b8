// The INSTRUMENT screen: envelope curve, EXTRA defaults and displays, whole-instrument edits
// built on the copy last sent, the performance list with its keys, cursor box and help, and
// the preset packing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, callPanel, events, clearEvents } from './harness.mjs';
import { songText, sample } from './fixtures.mjs';
import { pausedPage, rgb, themeOf, texts, renderAt, idleMutations } from './screen.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const X = (x) => x * 2 + 1;
const Y = (y) => y * 4 + 2;
const SYNTH = { volume: 64, waveLength: 3, env: [10, 64, 20, 32, 30, 40, 0], filter: [1, 63, 4],
  plist: [[25, 0, 1, 0, 0, 0, 0], [0, 1, 2, 12, 64, 0, 0], [0, 0, 5, 0, 0, 15, 3]] };
const PRESETS = [['BASS', 6], ['LEAD', 7], ['PAD', 8], ['KEYS', 9], ['STABS', 3], ['DRUMS', 7]];
const presetList = (cats) => cats.flatMap(([c, n]) => Array.from({ length: n }, (_, i) => [c, `${c} ${i + 1}`]));

async function instrPage(o = {}) {
  const opened = await pausedPage(browser);
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  const s1 = sample(1, { name: 'SYN' });
  s1.synth = o.synth === undefined ? JSON.parse(JSON.stringify(SYNTH)) : o.synth;
  if (s1.synth === null) delete s1.synth;
  samples[0] = s1;
  samples[1] = sample(2, { name: 'DRUMLOOP', length: 5000 });
  const presets = presetList(PRESETS);
  presets[39] = ['DRUMS', 'NOISE RISER'];
  await callPanel(opened.page, 'setSong', songText({ samples, synthPresets: o.presets ?? presets }));
  await opened.page.evaluate(() => showScreen('instr'));
  await renderAt(opened.page);
  await clearEvents(opened.page);
  return opened;
}
const sentIns = async (page) => {
  const o = (await events(page, 'uiSongEdit')).map((e) => JSON.parse(e.payload.op));
  await clearEvents(page);
  return o;
};

test('envelope curve, duration, EXTRA displays and defaults, LFO help', async () => {
  const { page, errors } = await instrPage();
  const k = await themeOf(page);
  const env = async () => page.evaluate(() => {
    const v = instrVals(theme());
    const cols = {};
    for (const c of v.envCols) {
      const m = /left:(\d+)px;top:(\d+)px;height:(\d+)px;background:(#\w+)/.exec(c.st);
      cols[m[1]] = [Number(m[2]), Number(m[3]), m[4]];
    }
    return [cols, v.secs];
  });
  let [cols, secs] = await env();
  assert.equal(secs, '2.00 S');
  assert.deepEqual([cols[138], cols[152], cols[153], cols[182], cols[226], cols[284], cols[285][2]],
    [[117, 1, k.trace], [68, 50, k.trace], [66, 52, k.trace], [92, 26, k.ok], [92, 26, k.trace], [117, 1, k.trace], k.dim]);
  await page.evaluate(() => { S.song.samples[0].synth.env = [0, 64, 0, 32, 0, 0, 48]; });
  [cols, secs] = await env();
  assert.equal(secs, '0.00 S');
  assert.ok(Object.values(cols).every((c) => c[0] === 79 && c[1] === 39 && c[2] === k.dim));
  assert.equal(Object.keys(cols).length, 174);
  await renderAt(page);
  assert.ok((await texts(page, '#scrInstr')).some((e) => e.t === '0.00 S' && e.x === 264 && e.y === 62));
  // EXTRA at its defaults; the first reso step sends the default ext with reso 1.
  await page.evaluate(() => { S.ipage = 'extra'; });
  await renderAt(page);
  const shown = await page.evaluate(() => ['xC', 'xR', 'xE', 'xWt', 'xLs', 'xWs', 'xWf'].map((f) => instrVals(theme()).F[f].t));
  assert.deepEqual(shown, ['TICK', '00', '+00', 'OFF', 'TRI', '--', '001']);
  await page.evaluate(() => numStep('y.xR', 1));
  const [set] = await sentIns(page);
  assert.deepEqual(set.ins.ext, { clock: 0, reso: 1, envFilter: 0, velFilter: 0, wheel: [0, 0], lfo: [0, 0, 0, 0, 0], wave: [0, 1, 0, 0] });
  // Typing and double-click defaults of EXTRA fields.
  assert.deepEqual(await page.evaluate(() => ['xR', 'xE', 'xWs', 'xWf', 'xC'].map((f) => [numDef('y.' + f).noType, numDef('y.' + f).def])),
    [[false, 0], [true, 0], [false, 0], [true, 1], [true, 0]]);
  assert.deepEqual(await page.evaluate(() => [numDef('y.wl').noType, numDef('y.fS').noType, numDef('y.fS').def, numDef('y.fS').live]),
    [true, false, undefined, false]);
  // LFO help with clock 4 and rate 255.
  await page.evaluate(() => { S.syn.pending = 0; S.song.samples[0].synth.ext = { clock: 4, lfo: [0, 255, 0, 0, 0] }; });
  const help = await page.evaluate(() => { const v = instrVals(theme()); return [v.help3, v.help4, v.frames]; });
  assert.deepEqual(help, ['WAVE: PLIST WAVE 5 \u00b7 LFO 49.8 HZ', 'CLOCK 200 HZ: SAME SPEED AT ANY BPM', 'TIMES ARE IN FRAMES: 200 = 1 S']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('edits build on the copy last sent; an error goes back to the song; a drag sends once', async () => {
  const { page, errors } = await instrPage();
  for (let i = 0; i < 3; i++) await page.evaluate(() => numStep('y.fS', 1));
  let sent = await sentIns(page);
  assert.deepEqual(sent.map((o) => [o.type, o.slot, o.action, o.ins.filter]),
    [['synth', 1, 'set', [1, 63, 5]], ['synth', 1, 'set', [1, 63, 6]], ['synth', 1, 'set', [1, 63, 7]]]);
  await callPanel(page, 'songError', '"refused"');
  await page.evaluate(() => numStep('y.fS', 1));
  sent = await sentIns(page);
  assert.deepEqual(sent[0].ins.filter, [1, 63, 5]);
  // A drag on the volume field previews and sends once, on release.
  await page.evaluate(() => { S.syn.pending = 0; S.ipage = 'ahx'; });
  await renderAt(page);
  await page.mouse.move(X(300), Y(31));
  await page.mouse.down();
  await page.mouse.move(X(300), Y(31 + 6));
  await page.mouse.move(X(300), Y(31 + 10));
  assert.deepEqual(await sentIns(page), []);
  await page.mouse.up();
  sent = await sentIns(page);
  assert.deepEqual(sent.map((o) => o.ins.volume), [59]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('performance list keys, press, cursor box, help and list bounds', async () => {
  const { page, errors } = await instrPage();
  await page.evaluate(() => { sendCursor({ edit: true }); });
  await clearEvents(page);
  const press = async (key, col, row) => {
    if (col !== undefined) await page.evaluate(([c, r]) => { S.pl.col = c; S.pl.row = r; }, [col, row]);
    await page.keyboard.press(key);
    return [await sentIns(page), await page.evaluate(() => [S.pl.row, S.pl.col])];
  };
  let [o, cur] = await press('Digit7', 1, 0);
  assert.deepEqual([o[0].ins.plist[0], cur], [[25, 1, 1, 0, 0, 0, 0], [1, 1]]);
  await page.evaluate(() => { S.syn.pending = 0; });
  [o, cur] = await press('Digit9', 2, 0);
  assert.deepEqual([o[0].ins.plist[0][2], cur], [5, [1, 2]]);
  await page.evaluate(() => { S.syn.pending = 0; });
  [o, cur] = await press('KeyC', 3, 1);
  assert.deepEqual([o[0].ins.plist[1][3], cur], [12, [1, 4]]);
  await page.evaluate(() => { S.syn.pending = 0; });
  // A note in the note column goes into the step (index + 1), then one step down.
  [o, cur] = await press('KeyX', 0, 2);
  assert.deepEqual([o[0].ins.plist[2][0], cur], [15, [2, 0]]);
  await page.evaluate(() => { S.syn.pending = 0; });
  // Delete in the command 2 column clears command 2 and its parameter.
  [o, cur] = await press('Delete', 6, 2);
  assert.deepEqual(o[0].ins.plist[2], [0, 0, 5, 0, 0, 0, 0]);
  await page.evaluate(() => { S.syn.pending = 0; });
  // End on a 3-step list keeps step 00 at the top.
  await press('End', 0, 0);
  await renderAt(page);
  let t = await texts(page, '#scrInstr');
  assert.ok(t.some((e) => e.t === '00' && e.x === 326 && e.y === 82));
  assert.deepEqual(await page.evaluate(() => [S.pl.row, S.pl.top]), [2, 0]);
  // Insert at 255 steps sends nothing; below it adds a step.
  await page.evaluate(() => { S.song.samples[0].synth.plist = Array.from({ length: 255 }, () => [0, 0, 0, 0, 0, 0, 0]); });
  [o] = await press('Insert', 0, 10);
  assert.deepEqual(o, []);
  await page.evaluate(() => { S.song.samples[0].synth.plist = [[1, 0, 0, 0, 0, 0, 0]]; });
  [o] = await press('Insert', 0, 0);
  assert.equal(o[0].ins.plist.length, 2);
  // An empty list: row 0, no cursor box, the note; a short list never reads missing steps.
  await page.evaluate(() => { S.syn.pending = 0; S.song.samples[0].synth.plist = []; S.pl = { row: 9, col: 4, top: 30 }; });
  await renderAt(page);
  assert.deepEqual(await page.evaluate(() => [S.pl.row, S.pl.top, instrVals(theme()).plBox]), [0, 0, 'display:none']);
  t = await texts(page, '#scrInstr');
  assert.ok(t.some((e) => e.t === 'NO STEPS \u00b7 INS ADDS ONE' && e.x === 336 && e.y === 140));
  // A click at 425,92: step 1, command 1, and its help.
  await page.evaluate(() => { S.song.samples[0].synth.plist = JSON.parse(JSON.stringify([[25, 0, 1, 0, 0, 0, 0], [0, 1, 2, 12, 64, 0, 0], [0, 0, 5, 0, 0, 15, 3]])); });
  await renderAt(page);
  await page.mouse.click(X(425), Y(92));
  await renderAt(page);
  assert.deepEqual(await page.evaluate(() => [S.pl.row, S.pl.col]), [1, 3]);
  assert.equal(await idleMutations(page), 0, 'an idle render of the INSTRUMENT screen changes nothing');
  t = await texts(page, '#scrInstr');
  const help = t.filter((e) => e.x === 490).sort((a, b) => a.y - b.y).map((e) => [e.y, e.t]);
  assert.deepEqual(help, [[82, 'C VOLUME'], [92, '  00-40 NOTE'], [102, '  50-90 STEP'], [112, '  A0-E0 MASTER']]);
  const k = await themeOf(page);
  assert.equal(await page.evaluate(() => instrVals(theme()).plBox), `left:421px;top:89px;width:10px;height:9px;border-color:${k.hot}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('presets pack into three columns; no synth shows its note and inert buttons', async () => {
  const { page, errors } = await instrPage();
  await page.evaluate(() => { S.ipage = 'presets'; });
  await renderAt(page);
  let t = await texts(page, '#scrInstr');
  const heads = t.filter((e) => ['BASS', 'LEAD', 'PAD', 'KEYS', 'STABS', 'DRUMS'].includes(e.t)).map((e) => [e.t, e.x, e.y]);
  assert.deepEqual(heads.sort(), [['BASS', 8, 60], ['DRUMS', 432, 150], ['KEYS', 432, 60], ['LEAD', 8, 123], ['PAD', 220, 60], ['STABS', 220, 141]].sort());
  assert.ok(t.some((e) => e.t === 'NOISE RISER' && e.x === 440 && e.y === 213));
  await page.evaluate(() => { const b = Array.from(document.querySelectorAll('#scrInstr button')).find((x) => x.textContent === 'NOISE RISER'); b.click(); });
  assert.deepEqual((await events(page, 'uiSongEdit')).map((e) => e.payload.op), ['{"type":"synth","slot":1,"action":"preset","preset":39}']);
  await page.evaluate(() => {
    const list = [];
    for (const [c, n] of [['BASS', 5], ['LEAD', 20], ['PAD', 6]]) for (let i = 0; i < n; i++) list.push([c, c + ' ' + (i + 1)]);
    S.song.synthPresets = list;
  });
  await renderAt(page);
  t = await texts(page, '#scrInstr');
  assert.ok(t.some((e) => e.t === 'LEAD' && e.x === 220 && e.y === 60));
  assert.ok(t.some((e) => e.t === 'LEAD 20' && e.x === 228 && e.y === 240));
  assert.ok(t.some((e) => e.t === 'PAD' && e.x === 8 && e.y === 114));
  // No synth: the note at 80,120; RENDER and LOAD WAV dim and inert.
  await page.evaluate(() => { delete S.song.samples[0].synth; S.ipage = 'ahx'; });
  await renderAt(page);
  await clearEvents(page);
  t = await texts(page, '#scrInstr');
  assert.ok(t.some((e) => e.x === 80 && e.y === 120 && e.t.startsWith('NEW SYNTH PUTS')));
  const k = await themeOf(page);
  const render = await page.evaluate(() => {
    const b = Array.from(document.querySelectorAll('#scrInstr button')).find((x) => x.textContent === 'RENDER TO SAMPLE');
    b.click();
    const v = instrVals(theme());
    v.loadWav();
    return getComputedStyle(b).color;
  });
  assert.equal(render, rgb(k.dim));
  assert.deepEqual(await events(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});
