// Pixel references: the pattern view, the scopes with their meters and the alert box of fixed
// fixtures, and texts at the edges of their boxes (boxes.mjs), at scales 1 to 3, against
// committed scale-1 images. Every logical pixel must be a uniform block of s x 2s device
// pixels. VX27_PANEL_WRITE_REFS=1 writes missing references.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowser, callPanel } from './harness.mjs';
import { songText, pattern, cursor, scopesText, paramArgs, sample } from './fixtures.mjs';
import { pausedPage, renderAt } from './screen.mjs';
import { decodePng, encodePng } from './png.mjs';
import { BOX_CASES, setupScript, checkExpr, refName } from './boxes.mjs';

const REFS = join(dirname(fileURLToPath(import.meta.url)), 'refs');
const WRITE = process.env.VX27_PANEL_WRITE_REFS === '1';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const NOTES = ['C-1', 'C#2', 'B-3', '---', 'F#2', 'A-1'];
function fixtureCell(r, t) {
  const i = r * 4 + t;
  if (i % 5 === 4) return ['---', 0, 0, 0];
  return [NOTES[i % NOTES.length], (i * 7) % 32, (i * 3) % 16, (i * 37) % 256];
}
async function patternFixture(page) {
  await callPanel(page, 'setSong', songText({ patterns: [pattern(64, fixtureCell)], cursor: cursor({ row: 20, track: 1, edit: true }) }));
  await callPanel(page, 'setParam', paramArgs('/Vexilo27/T3/Mute', 1));
  await page.evaluate(() => { S.field = 2; setSel({ pattern: 0, ar: 22, at: 2, cr: 25, ct: 3 }); });
}
async function scopesFixture(page) {
  await callPanel(page, 'setSong', songText());
  const bytes = Array.from({ length: 512 }, (_, i) => {
    const t = i >> 7, x = i & 127;
    return Math.round([127, 90, -128, 40][t] * Math.sin((x / 128) * Math.PI * 2 * (t + 1)));
  });
  await callPanel(page, 'setScopes', scopesText([0.1, 0.55, 0.8, 1.0], bytes));
}
async function alertFixture(page) {
  await callPanel(page, 'setSong', songText());
  await page.evaluate(() => { fileAction('loadModule', {}); });
  await callPanel(page, 'songError', JSON.stringify('cannot read this module: the file ends inside pattern 12 ' +
    'of 40, and its sample headers name lengths past the end of the file; the order list names pattern 130, ' +
    'which no file of this kind can hold, and four samples loop past their ends'));
}

async function waveFixture(page) {
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { name: 'KICK', length: 1000, volume: 64, starts: [0, 400, 800] });
  await callPanel(page, 'setSong', songText({ samples }));
  await page.evaluate(() => { S.zoom[1] = { from: 200, to: 800 }; showScreen('sample'); });
  const b = Buffer.alloc(1200);
  for (let j = 0; j < 600; j++) {
    const v = Math.round(120 * Math.sin(j / 9) * Math.exp(-j / 400));
    b[2 * j] = Math.min(v, -Math.abs(v) + 10) & 255;
    b[2 * j + 1] = Math.abs(v) & 255;
  }
  await callPanel(page, 'setSamplePeaks', JSON.stringify({ slot: 1, from: 200, to: 800, buckets: 600, peaks: b.toString('base64') }));
}
async function envelopeFixture(page) {
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  samples[0] = sample(1, { name: 'SYN' });
  samples[0].synth = { volume: 64, waveLength: 3, env: [10, 64, 20, 32, 30, 40, 0], filter: [1, 63, 4], plist: [] };
  await callPanel(page, 'setSong', songText({ samples }));
  await page.evaluate(() => showScreen('instr'));
}

// [name, fixture, left, top, width, height]
const CASES = [
  ['pattern', patternFixture, 0, 96, 640, 128],
  ['scopes', scopesFixture, 6, 227, 308, 26],
  ['alert', alertFixture, 0, 0, 640, 58],
  ['waveform', waveFixture, 20, 67, 600, 61],
  ['envelope', envelopeFixture, 138, 66, 174, 52],
];

// The region x0, y0, w x h of the page at scale s against the committed scale-1 image name:
// every logical pixel a uniform block of s x 2s device pixels, and as in the image (written
// first when missing and VX27_PANEL_WRITE_REFS=1). Answers the faults.
async function compareRegion(page, s, name, [x0, y0, w, h]) {
  const file = join(REFS, name + '.png');
  const img = decodePng(await page.screenshot({ clip: { x: x0 * s, y: y0 * 2 * s, width: w * s, height: h * 2 * s } }));
  const rgb = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const [r, g, b] = img.at(x * s, y * 2 * s);
      for (let dy = 0; dy < 2 * s; dy++) {
        for (let dx = 0; dx < s; dx++) {
          const p = img.at(x * s + dx, y * 2 * s + dy);
          if (p[0] !== r || p[1] !== g || p[2] !== b) return [`scale ${s}: logical pixel ${x0 + x},${y0 + y} is not uniform`];
        }
      }
      rgb[(y * w + x) * 3] = r; rgb[(y * w + x) * 3 + 1] = g; rgb[(y * w + x) * 3 + 2] = b;
    }
  }
  if (s === 1 && !existsSync(file) && WRITE) writeFileSync(file, encodePng(w, h, rgb));
  const ref = decodePng(readFileSync(file));
  if (ref.width !== w || ref.height !== h) return [`${name}.png is ${ref.width} x ${ref.height}`];
  let diff = 0, first = null;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const a = ref.at(x, y), o = (y * w + x) * 3;
      if (a[0] !== rgb[o] || a[1] !== rgb[o + 1] || a[2] !== rgb[o + 2]) { diff++; if (!first) first = [x0 + x, y0 + y]; }
    }
  }
  return diff ? [`scale ${s}: ${diff} logical pixels differ from ${name}.png, first at ${first}`] : [];
}

for (const [name, fixture, x0, y0, w, h] of CASES) {
  test(`reference image: ${name}`, async () => {
    for (const s of [1, 2, 3]) {
      const { page, errors } = await pausedPage(browser, { width: 640 * s, height: 512 * s });
      await fixture(page);
      await renderAt(page, 0);
      assert.deepEqual(await compareRegion(page, s, name, [x0, y0, w, h]), []);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
}

// Texts at the edges of their boxes (boxes.mjs), one page per scale for all of them.
test('texts at the edges of their boxes stay inside them, and match their references at scales 1 to 3', async () => {
  const faults = [];
  for (const s of [1, 2, 3]) {
    const { page, errors } = await pausedPage(browser, { width: 640 * s, height: 512 * s });
    for (const c of BOX_CASES) {
      await page.evaluate(setupScript(c));
      for (const f of await page.evaluate(checkExpr(c))) faults.push(`scale ${s}, ${c[0]}: ${f}`);
      for (const f of await compareRegion(page, s, refName(c), c[1])) faults.push(`${c[0]}: ${f}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  }
  assert.deepEqual(faults, []);
});
