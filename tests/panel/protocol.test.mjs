// The page's side of the host protocol, table by table, against the stub bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, callPanel, events, clearEvents } from './harness.mjs';
import { songText, deltaText, playheadText, scopesText, paramArgs, pattern, sample, cursor, emptyCell } from './fixtures.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const T0 = new Date('2026-06-01T10:00:00Z');

// A page on a paused fake clock, with infoMessage replaced by a recorder.
async function protocolPage() {
  const opened = await openPage(browser, { clock: T0 });
  const { page } = opened;
  await page.clock.pauseAt(new Date(T0.getTime() + 10000));
  await page.evaluate(() => {
    window.__infos = [];
    window.infoMessage = (info) => window.__infos.push(info);
  });
  await clearEvents(page);
  return opened;
}
const advance = (page, ms) => page.clock.fastForward(ms);
const cellOps = (evs) => evs.map((e) => JSON.parse(e.payload.op));

test('revisions: in sequence applied, held shows info only, a gap asks for the song at most once a second', async () => {
  const { page, errors } = await protocolPage();
  await callPanel(page, 'setSong', songText({ rev: 5 }));
  // [ms since the previous step, call, text, expected {rev, haveSong, cell 0/0/0 note, new uiReady, infos}]
  const steps = [
    [0, 'applySongDelta', deltaText({ rev: 6, cells: [[0, 0, 0, 'C-2', 1, 0, 0]] }), { rev: 6, have: true, note: 'C-2', ready: 0, infos: 0 }],
    [0, 'applySongDelta', deltaText({ rev: 6, cells: [[0, 0, 0, 'D-2', 1, 0, 0]], info: { op: 'paste', rows: 1 } }),
      { rev: 6, have: true, note: 'C-2', ready: 0, infos: 1 }],
    [0, 'applySongDelta', deltaText({ rev: 5, cells: [[0, 0, 0, 'E-2', 1, 0, 0]] }), { rev: 6, have: false, note: 'C-2', ready: 1, infos: 1 }],
    [500, 'applySongDelta', deltaText({ rev: 7, cells: [[0, 0, 0, 'F-2', 1, 0, 0]] }), { rev: 6, have: false, note: 'C-2', ready: 0, infos: 1 }],
    [400, 'applySongDelta', deltaText({ rev: 8 }), { rev: 6, have: false, note: 'C-2', ready: 0, infos: 1 }],
    [150, 'applySongDelta', deltaText({ rev: 9 }), { rev: 6, have: false, note: 'C-2', ready: 1, infos: 1 }],
    [0, 'setSong', songText({ rev: 9, patterns: [pattern(64, () => ['G-2', 2, 0, 0])] }), { rev: 9, have: true, note: 'G-2', ready: 0, infos: 1 }],
    // A whole song resets the request timer: the next gap asks at once.
    [0, 'applySongDelta', deltaText({ rev: 11 }), { rev: 9, have: false, note: 'G-2', ready: 1, infos: 1 }],
    [999, 'applySongDelta', deltaText({ rev: 12 }), { rev: 9, have: false, note: 'G-2', ready: 0, infos: 1 }],
    [1, 'applySongDelta', deltaText({ rev: 12 }), { rev: 9, have: false, note: 'G-2', ready: 1, infos: 1 }],
    [0, 'setSong', songText({ rev: 12 }), { rev: 12, have: true, note: '---', ready: 0, infos: 1 }],
    [0, 'applySongDelta', deltaText({ rev: 13, cells: [[0, 0, 0, 'A-3', 3, 12, 64]] }), { rev: 13, have: true, note: 'A-3', ready: 0, infos: 1 }],
  ];
  for (const [i, [ms, fn, text, want]] of steps.entries()) {
    if (ms) await advance(page, ms);
    await clearEvents(page);
    await callPanel(page, fn, text);
    const got = await page.evaluate(() => ({ rev: S.rev, have: S.haveSong, note: cellAt(0, 0, 0)[0], infos: window.__infos.length }));
    const ready = (await events(page, 'uiReady')).length;
    assert.deepEqual({ ...got, ready }, want, `step ${i}: ${fn} ${text.slice(0, 40)}`);
  }
  assert.deepEqual(await page.evaluate(() => window.__infos), [{ op: 'paste', rows: 1 }]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the cursor rule: a field the page sent less than 400 ms ago stands against a delta', async () => {
  const { page } = await protocolPage();
  // [field, the page's value, ms before the delta, the delta's value, expected]
  const cases = [
    ['row', 5, 200, 9, 5],
    ['row', 5, 399, 9, 5],
    ['row', 5, 400, 9, 9],
    ['row', 5, 500, 9, 9],
    ['track', 2, 0, 3, 2],
    ['octave', null, 0, 3, 3], // never sent by the page: the delta wins at once
    ['edit', true, 1000, false, false],
  ];
  let rev = 1;
  await callPanel(page, 'setSong', songText({ rev }));
  for (const [field, mine, ms, theirs, want] of cases) {
    await clearEvents(page);
    if (mine !== null) await page.evaluate(([f, v]) => sendCursor({ [f]: v }), [field, mine]);
    const sent = cellOps(await events(page, 'uiSongEdit'));
    if (mine !== null) assert.deepEqual(sent, [{ type: 'cursor', [field]: mine }], `${field} is sent once`);
    if (ms) await advance(page, ms);
    rev++;
    await callPanel(page, 'applySongDelta', deltaText({ rev, cursor: cursor({ [field]: theirs }) }));
    const got = await page.evaluate((f) => S.cur[f], field);
    assert.equal(got, want, `${field}: mine ${mine}, ${ms} ms, theirs ${theirs}`);
    // Put the field back for the next case, as a delta long after any send.
    await advance(page, 1000);
    rev++;
    await callPanel(page, 'applySongDelta', deltaText({ rev }));
  }
  // Sending a field that did not change sends nothing.
  await clearEvents(page);
  await page.evaluate(() => sendCursor({ row: S.cur.row }));
  assert.deepEqual(await events(page, 'uiSongEdit'), []);
  await page.close();
});

test('parameter values from the host are rounded, clamped or ignored, and never echoed', async () => {
  const { page } = await protocolPage();
  // [path, argument text of the value, expected stored value]
  const cases = [
    ['/Vexilo27/T1/Mute', '0.700000', 1],
    ['/Vexilo27/T1/Mute', '"x"', 1],
    ['/Vexilo27/T1/Mute', '0.400000', 0],
    ['/Vexilo27/T1/Mute', 'NaN', 0],
    ['/Vexilo27/T1/Mute', 'Infinity', 0],
    ['/Vexilo27/Sync/LPB', '99.000000', 16],
    ['/Vexilo27/Sync/LPB', '-3.000000', 1],
    ['/Vexilo27/Sync/Start_Bar', '998.600000', 999],
    ['/Vexilo27/MIDI/Volume_CC', '128.000000', 128],
    ['/Vexilo27/T2/Route', '10.000000', 10],
    ['/Vexilo27/Nope', '1.000000', undefined],
  ];
  for (const [path, value, want] of cases) {
    await callPanel(page, 'setParam', `${JSON.stringify(path)}, ${value}`);
    assert.equal(await page.evaluate((p) => S.params[p], path), want, `${path} = ${value}`);
  }
  assert.equal(await page.evaluate(() => getParam('/Vexilo27/Sync/LPB')), 1);
  assert.deepEqual(await events(page, 'uiParamChange'), []);
  assert.equal(paramArgs('/Vexilo27/T1/Mute', 0.7), '"/Vexilo27/T1/Mute", 0.700000');
  // The page's own changes: rounded, clamped, sent once, unknown paths ignored.
  await page.evaluate(() => {
    setP('/Vexilo27/Board/Model', 1.6);
    setP('/Vexilo27/Board/Model', 2);
    setP('/Vexilo27/Sync/Pattern_Channel', 40);
    setP('/Vexilo27/Sync/Pattern_Channel', -4);
    setP('/Vexilo27/Nope', 1);
  });
  assert.deepEqual((await events(page, 'uiParamChange')).map((e) => e.payload), [
    { path: '/Vexilo27/Board/Model', value: 2 },
    { path: '/Vexilo27/Sync/Pattern_Channel', value: 1 },
  ]);
  await page.close();
});

test('a whole song pads its orders to 128 and its patterns to 64 rows of 4 cells', async () => {
  const { page } = await protocolPage();
  // [songText options, checks on the page's song]
  const forty = Array.from({ length: 40 }, (_, i) => (i % 3) + 1);
  const short = pattern(32, (r, t) => (r === 0 && t === 0 ? ['C-1', 1, 0, 0, 850] : emptyCell));
  short[5] = [['D-1', 2, 0, 0]]; // a row of one cell
  const cases = [
    { song: { rev: 3, orders: forty, patterns: [short] },
      want: { orders: [...forty, ...new Array(88).fill(0)], pats: 1, rows: 64, cells: 4,
        c000: ['C-1', 1, 0, 0, 850], c0_32_0: emptyCell, c0_5_1: emptyCell, c0_5_0: ['D-1', 2, 0, 0] } },
    { song: { rev: 4, orders: new Array(130).fill(7), patterns: Array.from({ length: 102 }, () => pattern()) },
      want: { orders: new Array(128).fill(7), pats: 100, rows: 64, cells: 4,
        c000: emptyCell, c0_32_0: emptyCell, c0_5_1: emptyCell, c0_5_0: emptyCell } },
    { song: { rev: 5, orders: undefined, patterns: [] },
      want: { orders: new Array(128).fill(0), pats: 0, rows: null, cells: null,
        c000: emptyCell, c0_32_0: emptyCell, c0_5_1: emptyCell, c0_5_0: emptyCell } },
  ];
  for (const c of cases) {
    const text = songText(c.song).replace('"orders":null,', '');
    await callPanel(page, 'setSong', c.song.orders === undefined ? text.replace(/"orders":\[[^\]]*\],/, '') : text);
    const got = await page.evaluate(() => ({
      orders: S.song.orders, pats: S.song.patterns.length,
      rows: S.song.patterns[0] ? S.song.patterns[0].length : null,
      cells: S.song.patterns[0] ? Math.min(...S.song.patterns[0].map((r) => r.length)) : null,
      c000: cellAt(0, 0, 0), c0_32_0: cellAt(0, 32, 0), c0_5_1: cellAt(0, 5, 1), c0_5_0: cellAt(0, 5, 0),
    }));
    assert.deepEqual(got, c.want, `song rev ${c.song.rev}`);
  }
  // Deltas: cells out of range are skipped, missing patterns are made empty.
  await callPanel(page, 'setSong', songText({ rev: 20 }));
  await callPanel(page, 'applySongDelta', deltaText({ rev: 21, cells: [
    [5, 63, 3, 'B-3', 31, 15, 255], [100, 0, 0, 'C-1', 1, 0, 0], [0, 64, 0, 'C-1', 1, 0, 0],
    [0, 0, 4, 'C-1', 1, 0, 0], [-1, 0, 0, 'C-1', 1, 0, 0], [0, 1, 2, 'E-1', 1, 0, 0, 321]] }));
  const after = await page.evaluate(() => ({
    pats: S.song.patterns.length, far: cellAt(5, 63, 3), p3: S.song.patterns[3].length, c012: cellAt(0, 1, 2), c000: cellAt(0, 0, 0),
  }));
  assert.deepEqual(after, { pats: 6, far: ['B-3', 31, 15, 255], p3: 64, c012: ['E-1', 1, 0, 0, 321], c000: emptyCell });
  await page.close();
});

test('scopes: 512 bytes or more are taken, fewer keep the previous scope; peaks default to 0', async () => {
  const { page } = await protocolPage();
  const ramp = (n, base) => Array.from({ length: n }, (_, i) => ((i + base) % 256) - 128);
  // [argument text, expected first scope bytes, expected peaks]
  const cases = [
    [scopesText([0.5, 1.5, 0, 99], ramp(512, 0)), ramp(512, 0).slice(0, 4), [0.5, 1.5, 0, 99]],
    [scopesText([0, 0, 0, 0], ramp(256, 9)), ramp(512, 0).slice(0, 4), [0, 0, 0, 0]],
    [scopesText([0.25, 0, 0, 0], ramp(600, 3)), ramp(600, 3).slice(0, 4), [0.25, 0, 0, 0]],
    ['{"peak":["a",0.5,null],"scope":"!!!not base64"}', ramp(600, 3).slice(0, 4), [0, 0.5, 0, 0]],
    ['{"scope":7}', ramp(600, 3).slice(0, 4), [0, 0.5, 0, 0]],
    ['null', ramp(600, 3).slice(0, 4), [0, 0.5, 0, 0]],
  ];
  for (const [text, head, peaks] of cases) {
    await callPanel(page, 'setScopes', text);
    const got = await page.evaluate(() => ({ n: S.scope.length, head: S.scope.slice(0, 4), peaks: S.peak }));
    assert.deepEqual(got, { n: 512, head, peaks }, text.slice(0, 50));
  }
  assert.equal(scopesText([0, 0, 0, 0], ramp(512, 0)).split('"scope":"')[1].length - 2, 684);
  await page.close();
});

test('theme taps cycle the four themes, store the preference and start the notice', async () => {
  const { page } = await protocolPage();
  // The published colours: background, text, and the first and last copper bands.
  const themes = [
    { name: 'COPPER', bg: 'rgb(0, 17, 17)', text: 'rgb(221, 221, 255)', hot: '#F33', first: '#000 0px 1px', last: '#779 23px 24px', chrome: '#FEA 14px 16px' },
    { name: 'BLUE DISK', bg: 'rgb(0, 34, 119)', text: 'rgb(255, 255, 255)', hot: '#F44', first: '#000 0px 1px', last: '#FFF 23px 24px', chrome: '#FC8 14px 16px' },
    { name: 'PHOSPHOR', bg: 'rgb(0, 17, 0)', text: 'rgb(136, 255, 136)', hot: '#FFF', first: '#000 0px 1px', last: '#3A3 23px 24px', chrome: '#3B3 14px 16px' },
    { name: 'AMBER', bg: 'rgb(17, 0, 0)', text: 'rgb(255, 187, 68)', hot: '#FFD', first: '#000 0px 1px', last: '#A60 23px 24px', chrome: '#C70 14px 16px' },
  ];
  for (let tap = 1; tap <= 4; tap++) {
    await page.evaluate(() => { S.f += 7; themeTap(); render(); });
    const want = themes[tap % 4];
    const got = await page.evaluate(() => {
      const k = theme();
      const tk = getComputedStyle(document.getElementById('tk'));
      return { theme: S.theme, notice: S.msgF === S.f, name: k.name, bg: tk.backgroundColor, text: tk.color, hot: k.hot,
        copper: k.copper, chrome: k.chrome, keys: Object.keys(k).length };
    });
    assert.equal(got.theme, tap % 4);
    assert.ok(got.notice);
    assert.equal(got.name, want.name);
    assert.equal(got.bg, want.bg);
    assert.equal(got.text, want.text);
    assert.equal(got.hot, want.hot);
    assert.ok(got.copper.startsWith('linear-gradient(to bottom, ' + want.first + ', '), got.copper);
    assert.ok(got.copper.endsWith(', ' + want.last + ')'), got.copper);
    assert.ok(got.chrome.endsWith(', ' + want.chrome + ')'), got.chrome);
    assert.equal(got.keys, 1 + 34 + 1 + 1 + 1); // name, the colours, bars, chrome (now bands), copper
  }
  assert.deepEqual((await events(page, 'uiPref')).map((e) => e.payload), [
    { key: 'theme', value: 1 }, { key: 'theme', value: 2 }, { key: 'theme', value: 3 }, { key: 'theme', value: 0 },
  ]);
  await page.close();
});

test('errors: after a file action the alert box counts up, otherwise the scroller shows it first', async () => {
  const { page } = await protocolPage();
  await page.evaluate(() => { message([['QUEUED', 'scroll']]); S.msg = { segs: [['OLD', 'scroll']], f0: 0 }; });
  const steps = [
    [() => { fileAction('loadModule', {}); }, 'cannot read this module', { alert: { n: 1, text: 'cannot read this module' }, head: 'QUEUED' }],
    [() => { fileAction('importSample', { slot: 1 }); }, '', { alert: { n: 2, text: 'unknown error' }, head: 'QUEUED' }],
    [() => { S.alert = null; op({ type: 'undo' }); }, 'nothing to undo', { alert: null, head: 'NOTHING TO UNDO' }],
  ];
  for (const [before, text, want] of steps) {
    await page.evaluate(before);
    await callPanel(page, 'songError', JSON.stringify(text));
    const got = await page.evaluate(() => ({ alert: S.alert, head: S.msgQ[0][0][0], busy: S.busy, lastFile: S.lastFile }));
    assert.deepEqual(got, { ...want, busy: false, lastFile: undefined }, text);
  }
  const q = await page.evaluate(() => ({ first: S.msgQ[0], msg: S.msg, n: S.msgQ.length }));
  assert.deepEqual(q, { first: [['NOTHING TO UNDO', 'hot']], msg: null, n: 2 });
  // At most six messages wait; the oldest goes.
  const left = await page.evaluate(() => {
    for (let i = 0; i < 8; i++) message([['M' + i]]);
    return S.msgQ.map((m) => m[0][0]);
  });
  assert.deepEqual(left, ['M2', 'M3', 'M4', 'M5', 'M6', 'M7']);
  await page.close();
});

test('a chooser that closes ends the wait: busy pointer, and the next error scrolls', async () => {
  const { page } = await protocolPage();
  const state = () => page.evaluate(() => {
    render();
    return { busy: S.busy, lastFile: String(S.lastFile), pointer: document.getElementById('tk').classList.contains('busy'),
      alert: S.alert && S.alert.n };
  });
  // Closed without a choice: nothing else will answer.
  await page.evaluate(() => fileAction('loadModule', {}));
  assert.deepEqual(await state(), { busy: true, lastFile: 'loadModule', pointer: true, alert: null });
  await callPanel(page, 'chooserClosed', 'false');
  assert.deepEqual(await state(), { busy: false, lastFile: 'undefined', pointer: false, alert: null });
  await callPanel(page, 'songError', '"nothing to undo"');
  assert.deepEqual(await state(), { busy: false, lastFile: 'undefined', pointer: false, alert: null });
  // With a choice the answer comes first (here an error, in the alert box), then the close.
  await page.evaluate(() => fileAction('importSample', { slot: 1 }));
  await callPanel(page, 'songError', '"cannot read x.wav"');
  await callPanel(page, 'chooserClosed', 'true');
  assert.deepEqual(await state(), { busy: false, lastFile: 'undefined', pointer: false, alert: 1 });
  await page.close();
});

test('senders: ops, file actions, cursor, preferences and the bridge payloads', async () => {
  const { page } = await protocolPage();
  await page.evaluate(() => {
    fileAction('saveModule');
    window.__a = { busy: S.busy, last: S.lastFile };
    fileAction('requestPeaks', { slot: 2, buckets: 600, from: 0, to: 10 });
    window.__b = { busy: S.busy, last: S.lastFile };
    op({ type: 'jam', note: 'C-2', track: 0, sample: 1 });
    window.__c = S.lastFile;
    op({ type: 'cell', pattern: 0, row: 0, track: 0, note: 'C-2', sample: 1 });
    window.__d = S.lastFile;
    window.onFileAction('loadModule', null);
    window.onSongEdit('{"type":"redo"}');
  });
  const flags = await page.evaluate(() => [window.__a, window.__b, window.__c, window.__d]);
  assert.deepEqual(flags, [{ busy: false, last: 'saveModule' }, { busy: false, last: 'saveModule' }, 'saveModule', undefined]);
  const evs = (await events(page)).map((e) => [e.name, e.payload]);
  assert.deepEqual(evs, [
    ['uiFileAction', { action: 'saveModule', args: {} }],
    ['uiFileAction', { action: 'requestPeaks', args: { slot: 2, buckets: 600, from: 0, to: 10 } }],
    ['uiSongEdit', { op: '{"type":"jam","note":"C-2","track":0,"sample":1}' }],
    ['uiSongEdit', { op: '{"type":"cell","pattern":0,"row":0,"track":0,"note":"C-2","sample":1}' }],
    ['uiFileAction', { action: 'loadModule', args: {} }],
    ['uiSongEdit', { op: '{"type":"redo"}' }],
  ]);
  // Preferences: clamped; the recording pair goes out as one cursor op and wins over a song's.
  await clearEvents(page);
  await callPanel(page, 'setUiPrefs', '{"theme":"7","crt":"1","sens":9,"impRate":"12","impMode":3,"impGain":"3.3","impNorm":0,"recTick":"1"}');
  const prefs = await page.evaluate(() => ({ theme: S.theme, crt: S.crt, sens: S.sens, impRate: S.impRate, impMode: S.impMode,
    impGain: S.impGain, impNorm: S.impNorm, prefRec: S.prefRec }));
  assert.deepEqual(prefs, { theme: 3, crt: true, sens: 5, impRate: 12, impMode: 1, impGain: 3.5, impNorm: false,
    prefRec: { recTick: true, recVel: false } });
  await callPanel(page, 'setSong', songText({ rev: 2, cursor: cursor({ row: 7, recTick: false }) }));
  assert.deepEqual(cellOps(await events(page, 'uiSongEdit')), [
    { type: 'cursor', recTick: true, recVel: false }, { type: 'cursor', recTick: true, recVel: false }]);
  assert.deepEqual(await page.evaluate(() => [S.cur.row, S.cur.recTick, S.sent.row]), [7, true, 7]);
  // The build text.
  await callPanel(page, 'setBuildInfo', '"v0.8.1 (801)"');
  assert.equal(await page.evaluate(() => S.buildInfo), 'v0.8.1 (801)');
  await callPanel(page, 'setBuildInfo', '""');
  assert.equal(await page.evaluate(() => S.buildInfo), 'v\u2014');
  await page.close();
});

test('playhead, host position, picker, report and peaks', async () => {
  const { page } = await protocolPage();
  await callPanel(page, 'setSong', songText({ rev: 1, samples: Array.from({ length: 31 }, (_, i) => sample(i + 1, { length: 1000 })) }));
  await clearEvents(page);
  await callPanel(page, 'setPlayhead', playheadText({ playing: true, pos: 3, pattern: 7, row: 12, slice: 2, sliceHits: 1 }));
  const lit = await page.evaluate(() => ({ lit: S.keyLit && S.keyLit.i, until: S.keyLit && S.keyLit.until - Date.now(), view: [viewPat(), viewRow(), shownPos()] }));
  assert.deepEqual(lit, { lit: 2, until: 150, view: [7, 12, 3] });
  await page.evaluate(() => { S.viewLock = true; });
  await callPanel(page, 'setPlayhead', playheadText({ playing: false, pos: 4, pattern: 8, row: 20, slice: 2, sliceHits: 1 }));
  assert.deepEqual(cellOps(await events(page, 'uiSongEdit')), [{ type: 'cursor', pos: 4, pattern: 8, row: 20 }]);
  assert.deepEqual(await page.evaluate(() => [S.viewLock, S.cur.row, S.wasPlaying]), [false, 20, false]);

  await callPanel(page, 'setHostPpq', '17.500000');
  assert.equal(await page.evaluate(() => S.hostPpq), 17.5);
  await callPanel(page, 'setHostPpq', 'NaN');
  assert.equal(await page.evaluate(() => S.hostPpq), null);

  await page.evaluate(() => { S.busy = true; });
  await callPanel(page, 'setPicker', '{"ok":false,"channels":6}');
  assert.equal(await page.evaluate(() => S.picker), null);
  await callPanel(page, 'setPicker', '{"ok":true,"name":"two","format":"XM","tracker":"FT2","channels":2,"needsPicker":true}');
  assert.deepEqual(await page.evaluate(() => [S.pickSel, S.pickTop, S.busy, S.picker.name]),
    [[{ a: 0, b: -1 }, { a: 1, b: -1 }, { a: -1, b: -1 }, { a: -1, b: -1 }], 0, false, 'two']);

  await callPanel(page, 'setPtSafe', '{"safe":false,"issues":["PATTERN 64 IS PAST 63"]}');
  assert.deepEqual(await page.evaluate(() => S.ptSafe), { safe: false, issues: ['PATTERN 64 IS PAST 63'], notes: [] });

  await callPanel(page, 'setSamplePeaks', '{"slot":5,"from":0,"to":1000,"buckets":2,"peaks":"gH8="}');
  assert.equal(await page.evaluate(() => S.peaks), null);
  await callPanel(page, 'setSamplePeaks', '{"slot":1,"from":0,"to":1000,"buckets":2,"peaks":"gH8AAQ=="}');
  await callPanel(page, 'setSamplePeaks', '{"slot":1,"from":0,"to":500,"buckets":2,"peaks":"gH8AAQ=="}');
  assert.deepEqual(await page.evaluate(() => [S.peaks.data, S.peaks.to, S.peaks.id]), [[-128, 127, 0, 1], 500, 2]);

  // On the Sample screen, a delta that changes the cursor's sample asks for its peaks again.
  await page.evaluate(() => { S.screen = 'sample'; });
  await clearEvents(page);
  await callPanel(page, 'applySongDelta', deltaText({ rev: 2, samples: [sample(1, { length: 800 })] }));
  assert.deepEqual((await events(page, 'uiFileAction')).map((e) => e.payload),
    [{ action: 'requestPeaks', args: { slot: 1, buckets: 600, from: 0, to: 800 } }]);
  await page.close();
});

test('malformed calls are ignored without errors', async () => {
  const { page, errors } = await protocolPage();
  for (const fn of ['setSong', 'applySongDelta', 'setPlayhead', 'setScopes', 'setSamplePeaks', 'setPtSafe', 'setPicker', 'setUiPrefs']) {
    for (const arg of ['null', '7', '"text"', '[1,2]', 'undefined']) await callPanel(page, fn, arg);
  }
  await callPanel(page, 'setSong', '{"rev":1,"patterns":[null,7,[[null,[1]]]],"samples":[null,{"slot":0},{"slot":32},{"slot":2.5},{"slot":3,"name":"ok"}],"cursor":7}');
  const got = await page.evaluate(() => ({ have: S.haveSong, pats: S.song.patterns.length, c: cellAt(2, 0, 1), s3: smpOf(3).name, s1: smpOf(1).length }));
  assert.deepEqual(got, { have: true, pats: 3, c: emptyCell, s3: 'ok', s1: 0 });
  assert.deepEqual(errors, []);
  await page.close();
});
