// Panel input on the Main screen: note and hex keys, shortcuts, number typing, pointer
// presses and drags, wheel, double-clicks and the release of held notes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, callPanel, events, clearEvents } from './harness.mjs';
import { songText, pattern, cursor, paramArgs } from './fixtures.mjs';
import { pausedPage, ops, renderAt } from './screen.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const X = (x) => x * 2 + 1;
const Y = (y) => y * 4 + 2;

async function editPage(o = {}) {
  const opened = await pausedPage(browser);
  await callPanel(opened.page, 'setSong', songText({ patterns: [pattern(64, (r, t) => (r === 0 && t === 0 ? ['---', 5, 0, 0] : ['---', 0, 0, 0x99]))],
    cursor: cursor({ edit: true, ...o }) }));
  await renderAt(opened.page);
  await clearEvents(opened.page);
  return opened;
}
const sent = async (page) => { const o = await ops(page, true); await clearEvents(page); return o; };

test('note keys, hex digits, held notes and key ops', async () => {
  const { page, errors } = await editPage();
  // [setup, keys (down/up/press), expected op texts]
  const steps = [
    ['', [['down', 'KeyZ'], ['up', 'KeyZ']], ['{"type":"cell","pattern":0,"row":0,"track":0,"note":"C-2","sample":1}',
      '{"type":"jam","note":"C-2","track":0,"sample":1}', '{"type":"cursor","row":1}', '{"type":"jam","off":true,"track":0}']],
    ['S.cur.octave = 3; S.cur.edit = false; S.sent.edit = false', [['press', 'KeyQ']], []],
    ['', [['down', 'KeyZ'], ['down', 'KeyZ'], ['up', 'KeyZ']], ['{"type":"jam","note":"C-3","track":0,"sample":1}', '{"type":"jam","off":true,"track":0}']],
    ['', [['down', 'KeyZ'], ['down', 'KeyX'], ['up', 'KeyZ']], ['{"type":"jam","note":"C-3","track":0,"sample":1}',
      '{"type":"jam","note":"D-3","track":0,"sample":1}']],
    ['', [['up', 'KeyX']], ['{"type":"jam","off":true,"track":0}']],
    // Sample high digit over 5: F gives 245, nothing is sent and the cursor stays; 1 gives 21.
    ['S.cur.edit = true; S.sent.edit = true; S.cur.row = 0; S.sent.row = 0; S.field = 1', [['press', 'KeyF']], []],
    ['', [['press', 'Digit1']], ['{"type":"cell","pattern":0,"row":0,"track":0,"sample":21}', '{"type":"cursor","row":1}']],
    ['S.field = 3', [['press', 'KeyC']], ['{"type":"cell","pattern":0,"row":1,"track":0,"cmd":12}', '{"type":"cursor","row":2}']],
    ['S.field = 5', [['press', 'KeyA']], ['{"type":"cell","pattern":0,"row":2,"track":0,"param":154}', '{"type":"cursor","row":3}']],
    ['', [['press', 'KeyZ']], []],
    // Shortcuts at row 5, track 1.
    ['S.field = 0; sendCursor({ row: 5, track: 1 }); window.__events.length = 0', [['press', 'Shift+Delete']],
      ['{"type":"clear","what":"all","pattern":0,"row0":5,"row1":5,"track0":1,"track1":1}', '{"type":"cursor","row":6}']],
    ['sendCursor({ row: 5 }); window.__events.length = 0', [['press', 'Alt+Delete']],
      ['{"type":"clear","what":"fx","pattern":0,"row0":5,"row1":5,"track0":1,"track1":1}', '{"type":"cursor","row":6}']],
    ['sendCursor({ row: 5 }); window.__events.length = 0', [['press', 'Shift+Control+V']], ['{"type":"paste","pattern":0,"row":5,"track":1,"mix":true}']],
    ['', [['press', 'Shift+Control+ArrowUp']], ['{"type":"transpose","semitones":12,"pattern":0,"row0":5,"row1":5,"track0":1,"track1":1}']],
    ['', [['press', 'Control+ArrowDown']], ['{"type":"transpose","semitones":-1,"pattern":0,"row0":5,"row1":5,"track0":1,"track1":1}']],
    ['', [['press', 'Control+KeyZ'], ['press', 'Shift+Control+KeyZ'], ['press', 'Control+KeyY']],
      ['{"type":"undo"}', '{"type":"redo"}', '{"type":"redo"}']],
    ['', [['press', 'Control+KeyI'], ['press', 'Control+KeyD']], ['{"type":"insertOrder","pos":0,"pattern":0}', '{"type":"deleteOrder","pos":0}']],
    ['', [['press', 'Insert'], ['press', 'Shift+Backspace']],
      ['{"type":"insertRow","pattern":0,"row":5,"track":1}', '{"type":"deleteRow","pattern":0,"row":5,"track":-1}']],
    // Other Ctrl combinations go no further: no note.
    ['', [['press', 'Control+KeyM']], []],
    // Block: Shift+Down twice, then Ctrl+C copies it.
    ['', [['press', 'Shift+ArrowDown'], ['press', 'Shift+ArrowDown'], ['press', 'Control+KeyC']],
      ['{"type":"cursor","row":6}', '{"type":"cursor","row":7}', '{"type":"copy","pattern":0,"row0":5,"row1":7,"track0":1,"track1":1}']],
    ['', [['press', 'Escape']], []],
    ['S.cur.pattern = 99; S.sent.pattern = 99', [['press', 'Alt+ArrowUp']], []],
    ['', [['press', 'Alt+ArrowDown']], ['{"type":"cursor","pattern":98}']],
    ['sendCursor({ pattern: 0, track: 0 }); S.field = 0; window.__events.length = 0', [['press', 'ArrowLeft']], ['{"type":"cursor","track":3}']],
    ['', [['press', 'ArrowRight']], ['{"type":"cursor","track":0}']],
    ['', [['press', 'F2'], ['press', 'F2'], ['press', 'F1']], ['{"type":"cursor","octave":3}'.replace('3', '3'), '{"type":"cursor","octave":2}']],
    ['', [['press', 'Space']], ['{"type":"cursor","edit":false}']],
    ['', [['press', 'Delete'], ['press', 'Insert']], []],
    ['', [['press', 'End'], ['press', 'PageUp'], ['press', 'Home']],
      ['{"type":"cursor","row":63}', '{"type":"cursor","row":47}', '{"type":"cursor","row":0}']],
  ];
  for (const [setup, keys, want] of steps) {
    if (setup) await page.evaluate(setup);
    await clearEvents(page);
    for (const [how, key] of keys) await page.keyboard[how](key);
    assert.deepEqual(await sent(page), want, `${setup} ${JSON.stringify(keys)}`);
  }
  // Number typing: "12" into LENGTH, an arrow moves the cursor, Enter applies.
  await page.evaluate(() => { sendCursor({ row: 0 }); });
  await clearEvents(page);
  await page.mouse.click(X(96), Y(53));
  await page.keyboard.press('Digit1');
  await page.keyboard.press('Digit2');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await sent(page), ['{"type":"cursor","row":1}', '{"type":"songLength","length":12}']);
  // Blur with two tracks held: two note-offs.
  await page.evaluate(() => { S.cur.edit = false; S.sent.edit = false; });
  await page.keyboard.down('KeyZ');
  await page.evaluate(() => { S.cur.track = 2; });
  await page.keyboard.down('KeyX');
  await clearEvents(page);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual(await sent(page), ['{"type":"jam","off":true,"track":0}', '{"type":"jam","off":true,"track":2}']);
  await page.keyboard.up('KeyZ');
  await page.keyboard.up('KeyX');
  assert.deepEqual(await sent(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('pointer: pattern press, number drags, double-clicks, route, cycles, wheel', async () => {
  const { page, errors } = await editPage({ row: 10 });
  await page.mouse.click(X(430), Y(125));
  assert.deepEqual(await sent(page), ['{"type":"cursor","track":2,"row":5}']);
  assert.equal(await page.evaluate(() => S.field), 3);
  const params = async () => { const e = (await events(page, 'uiParamChange')).map((x) => x.payload); await clearEvents(page); return e; };
  const drag = async (x, y, dy, shift) => {
    await page.mouse.move(X(x), Y(y));
    if (shift) await page.keyboard.down('Shift');
    await page.mouse.down();
    if (shift) await page.keyboard.up('Shift');
    await page.mouse.move(X(x), Y(y - dy));
  };
  // LPB: 10 pixels up in one move is 5 steps; with Shift, 1.
  await drag(197, 42, 10, false);
  assert.deepEqual(await params(), [{ path: '/Vexilo27/Sync/LPB', value: 9 }]);
  await page.mouse.up();
  assert.deepEqual(await params(), []);
  await callPanel(page, 'setParam', paramArgs('/Vexilo27/Sync/LPB', 4));
  await drag(197, 42, 10, true);
  await page.mouse.up();
  assert.deepEqual(await params(), [{ path: '/Vexilo27/Sync/LPB', value: 5 }]);
  // LENGTH (4) dragged up 8 pixels: only the release sends.
  await page.evaluate(() => { S.song.songLength = 4; });
  await clearEvents(page);
  await drag(96, 53, 8, false);
  assert.deepEqual(await sent(page), []);
  assert.equal(await page.evaluate(() => numValue('len')), 8);
  await page.mouse.up();
  assert.deepEqual(await sent(page), ['{"type":"songLength","length":8}']);
  // A cancelled drag sends nothing.
  await drag(96, 53, 8, false);
  await page.evaluate(() => R.tk.dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true })));
  await page.mouse.up();
  assert.deepEqual(await sent(page), []);
  assert.equal(await page.evaluate(() => numValue('len')), 4);
  // Double-clicks: LPB back to 4, POSITION has no default.
  await page.mouse.dblclick(X(197), Y(42));
  assert.deepEqual(await params(), [{ path: '/Vexilo27/Sync/LPB', value: 4 }]);
  await page.mouse.dblclick(X(96), Y(31));
  assert.deepEqual(await sent(page), []);
  assert.equal(await page.evaluate(() => S.numEdit), null);
  // T2 Route "3": 1 -> 5; SYNC Shift-click from 0 -> 2; a Mute click toggles.
  await page.mouse.click(X(32 + 152 + 30 + 24 + 5), Y(92));
  await page.keyboard.down('Shift');
  await page.mouse.click(X(280), Y(66));
  await page.keyboard.up('Shift');
  await page.mouse.click(X(32 + 30 + 5), Y(83));
  assert.deepEqual(await params(), [{ path: '/Vexilo27/T2/Route', value: 5 }, { path: '/Vexilo27/Sync/Mode', value: 2 },
    { path: '/Vexilo27/T1/Mute', value: 1 }]);
  assert.equal(await page.evaluate(() => document.activeElement === document.body || document.activeElement === R.tk || !document.activeElement.closest('button')), true);
  // Wheel up on the pattern at row 5.
  await page.evaluate(() => { sendCursor({ row: 5 }); });
  await clearEvents(page);
  await page.mouse.move(X(300), Y(150));
  await page.mouse.wheel(0, -100);
  assert.deepEqual(await sent(page), ['{"type":"cursor","row":4}']);
  // A pattern drag makes a block; Shift+click extends it.
  await page.mouse.move(X(80), Y(160 + 3));
  await page.mouse.down();
  await page.mouse.move(X(240), Y(160 + 19));
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => [S.sel.r0, S.sel.r1, S.sel.t0, S.sel.t1]), [4, 6, 0, 1]);
  // A button-less move cancels a drag (its release never came).
  await drag(96, 53, 0, false);
  await page.evaluate(() => R.tk.dispatchEvent(new PointerEvent('pointermove', { pointerId: 1, pointerType: 'mouse', buttons: 0, bubbles: true, clientX: 10, clientY: 10 })));
  assert.equal(await page.evaluate(() => drags.size), 0);
  await page.mouse.up();
  assert.deepEqual(errors, []);
  await page.close();
});

test('names: the song name is typed in PREFS and applied on Enter, pasted text is cleaned', async () => {
  const { page, errors } = await editPage();
  await page.evaluate(() => { S.ov.prefs = true; render(); });
  await page.mouse.click(X(250), Y(75));
  await page.keyboard.type('ab~');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('KeyZ');
  assert.equal(await page.evaluate(() => S.nameEdit.text), 'abz');
  await page.mouse.click(X(260), Y(75));
  assert.equal(await page.evaluate(() => S.nameEdit.text), 'abz', 'a press on the name keeps the typing');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'x\ny\u00e9' + 'q'.repeat(30));
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
  });
  await page.keyboard.press('Enter');
  assert.deepEqual(await sent(page), ['{"type":"songName","name":"abzx y?qqqqqqqqqqqqq"}']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('drags act on their own pointer: a click on a common ancestor and capture events at 0,0 do nothing', async () => {
  const { page, errors } = await editPage();
  const params = async () => { const e = (await events(page, 'uiParamChange')).map((x) => x.payload); await clearEvents(page); return e; };
  // A drag on LPB, then the click a web view may aim at a common ancestor after it, and capture
  // events at 0,0 (over the title): only the drag itself counts.
  await page.mouse.move(X(197), Y(42));
  await page.mouse.down();
  await page.mouse.move(X(197), Y(38));
  await page.evaluate(() => {
    R.tk.dispatchEvent(new PointerEvent('gotpointercapture', { pointerId: 1, bubbles: true, clientX: 0, clientY: 0 }));
    R.tk.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 0, clientY: 0, detail: 1 }));
    document.getElementById('scrMain').dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 0, clientY: 0, detail: 1 }));
  });
  await page.mouse.up();
  assert.deepEqual(await params(), [{ path: '/Vexilo27/Sync/LPB', value: 6 }]);
  assert.deepEqual(await sent(page), []);
  // Two pointers never share a drag: a second pointer's press and release leave the first alone.
  await page.evaluate(() => {
    const lpb = document.querySelector('[data-param="/Vexilo27/Sync/LPB"]');
    const len = document.querySelector('[data-num="len"]');
    const r1 = lpb.getBoundingClientRect(), r2 = len.getBoundingClientRect();
    lpb.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 11, pointerType: 'touch', bubbles: true, cancelable: true, button: 0, buttons: 1, clientX: r1.left + 2, clientY: r1.top + 4 }));
    len.dispatchEvent(new PointerEvent('pointerdown', { pointerId: 12, pointerType: 'touch', bubbles: true, cancelable: true, button: 0, buttons: 1, clientX: r2.left + 2, clientY: r2.top + 4 }));
    R.tk.dispatchEvent(new PointerEvent('pointermove', { pointerId: 11, pointerType: 'touch', bubbles: true, buttons: 1, clientX: r1.left + 2, clientY: r1.top + 4 - 16 }));
    R.tk.dispatchEvent(new PointerEvent('pointerup', { pointerId: 12, pointerType: 'touch', bubbles: true, button: 0, buttons: 0, clientX: 0, clientY: 0 }));
    R.tk.dispatchEvent(new PointerEvent('pointerup', { pointerId: 11, pointerType: 'touch', bubbles: true, button: 0, buttons: 0, clientX: 0, clientY: 0 }));
  });
  assert.deepEqual(await params(), [{ path: '/Vexilo27/Sync/LPB', value: 8 }]);
  assert.equal(await page.evaluate(() => S.numEdit && S.numEdit.key), 'len');
  assert.deepEqual(errors, []);
  await page.close();
});
