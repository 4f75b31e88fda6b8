// The pixel font renders every designed glyph exactly at scales 1 to 3; the pointer images
// and their rules; the scanline layer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, ROOT } from './harness.mjs';
import { decodePng } from './png.mjs';
import { designs, buildSheet, sheetArgs, sheetFaults } from './glyph_sheet.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

// Puts every glyph on a black sheet over the screen.
async function showSheet(page, glyphs) {
  await page.evaluate(buildSheet, sheetArgs(glyphs));
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function shootScreen(page) {
  const box = await page.evaluate(() => {
    const r = document.getElementById('outer').getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
  return decodePng(await page.screenshot({ clip: box }));
}

for (const [w, h, s] of [[1279, 1023, 1], [1281, 1025, 2], [1920, 1536, 3]]) {
  test(`every designed glyph is pixel-exact at scale ${s} (window ${w} x ${h})`, async () => {
    const glyphs = designs(ROOT);
    assert.equal(glyphs.length, 106);
    const { page } = await openPage(browser, { width: w, height: h });
    assert.equal(await page.evaluate(() => S.scale), s);
    await showSheet(page, glyphs);
    const img = await shootScreen(page);
    const faults = sheetFaults(img, glyphs, s);
    assert.deepEqual(faults.slice(0, 20), [], `${faults.length} faulty pixels`);
    await page.close();
  });
}

const COLOURS = new Set(['0,0,0,0', '0,0,0,255', '255,238,204,255', '255,136,0,255']);

test('the pointer images decode to their sizes and colours, drawn in 2s-pixel blocks', async () => {
  const { page } = await openPage(browser);
  const uris = await page.evaluate(() => ({ POINTERS, BUSY }));
  for (const kind of ['POINTERS', 'BUSY']) {
    for (const s of [1, 2, 3]) {
      const uri = uris[kind]['x' + s];
      assert.match(uri, /^data:image\/png;base64,/);
      const img = decodePng(Buffer.from(uri.split(',')[1], 'base64'));
      const name = `${kind}.x${s}`;
      assert.equal(img.width, 32 * s, name);
      assert.equal(img.height, 32 * s, name);
      const seen = new Set();
      for (let y = 0; y < img.height; y++) {
        for (let x = 0; x < img.width; x++) {
          const p = img.at(x, y).join(',');
          assert.ok(COLOURS.has(p), `${name}: colour ${p} at ${x},${y}`);
          // Nearest-neighbour blocks: every pixel equals its block's top-left pixel.
          const b = img.at(x - (x % (2 * s)), y - (y % (2 * s))).join(',');
          assert.equal(p, b, `${name}: block at ${x},${y}`);
          seen.add(p);
        }
      }
      assert.equal(seen.size, 4, `${name} uses transparency, black, light and orange`);
      if (kind === 'POINTERS') {
        assert.deepEqual(img.at(0, 0), [0, 0, 0, 255], `${name}: the tip is the top-left pixel`);
      } else {
        // The disk fills 14 x 14 design cells in the top-left corner.
        for (let y = 0; y < img.height; y++) {
          for (let x = 0; x < img.width; x++) {
            if (x >= 28 * s || y >= 28 * s) assert.equal(img.at(x, y)[3], 0, `${name}: outside the disk at ${x},${y}`);
          }
        }
        assert.deepEqual(img.at(0, 26 * s), [0, 0, 0, 255], `${name}: black outline`);
      }
    }
  }
  await page.close();
});

test('the pointer rules carry the hot spots of each scale, and busy swaps the pointer', async () => {
  for (const [w, h, s] of [[700, 600, 1], [1300, 1100, 2], [1920, 1536, 3]]) {
    const { page } = await openPage(browser, { width: w, height: h });
    const got = await page.evaluate(() => {
      const css = document.getElementById('cursorCss').textContent;
      const tk = document.getElementById('tk');
      const normal = getComputedStyle(tk).cursor;
      S.busy = true;
      render();
      const busy = getComputedStyle(tk).cursor;
      const button = document.querySelector('#tk button');
      const busyButton = getComputedStyle(button).cursor;
      S.busy = false;
      render();
      return { css, normal, busy, busyButton, busyClass: tk.className, p: POINTERS['x' + S.scale], b: BUSY['x' + S.scale] };
    });
    const spot = 14 * s;
    assert.ok(got.css.includes(`.tk, .tk button, .tk a { cursor: url(${got.p}) 0 0, default; }`), `scale ${s}`);
    assert.ok(got.css.includes(`.tk.busy, .tk.busy button, .tk.busy a { cursor: url(${got.b}) ${spot} ${spot}, wait; }`), `scale ${s}`);
    assert.match(got.normal, /^url\("data:image\/png;base64,[^"]+"\) 0 0, default$/);
    assert.ok(got.normal.includes(got.p));
    assert.ok(got.busy.includes(got.b) && got.busy.endsWith(`) ${spot} ${spot}, wait`), got.busy);
    assert.ok(got.busyButton.includes(got.b));
    assert.equal(got.busyClass, 'tk');
    await page.close();
  }
});

test('scanlines darken the lower half of every logical pixel row at scale 3', async () => {
  const { page } = await openPage(browser, { width: 1920, height: 1536 });
  await page.evaluate(() => {
    const sheet = document.createElement('div');
    sheet.style.cssText = 'position:absolute;left:0;top:0;width:640px;height:256px;background:#FFF;z-index:9';
    document.getElementById('tk').appendChild(sheet);
    setUiPrefs({ crt: 1 });
    render();
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const img = await shootScreen(page);
  for (let y = 0; y < 60; y++) {
    const v = img.at(100, y)[0];
    const dark = y % 6 >= 3;
    // rgba(0,0,0,0.35) over white: 255 x 0.65
    if (dark) assert.ok(Math.abs(v - 166) <= 1, `row ${y}: ${v}`);
    else assert.equal(v, 255, `row ${y}`);
  }
  const off = await page.evaluate(() => {
    setUiPrefs({ crt: 0 });
    render();
    return getComputedStyle(document.getElementById('crt')).display;
  });
  assert.equal(off, 'none');
  await page.close();
});
