// Helpers for the screen tests: a page on a paused clock, screenshots read in logical pixels,
// theme colours and the texts on screen with their logical positions and colours.
import { openPage, clearEvents, events } from './harness.mjs';
import { decodePng } from './png.mjs';

export const T0 = new Date('2026-06-01T10:00:00Z');

// A page on a paused fake clock (frames advance only when the test renders).
export async function pausedPage(browser, opts = {}) {
  const opened = await openPage(browser, { clock: T0, ...opts });
  await opened.page.clock.pauseAt(new Date(T0.getTime() + 10000));
  await clearEvents(opened.page);
  return opened;
}

// '#F80' -> 'rgb(255, 136, 0)', the form computed styles use.
export function rgb(hex3) {
  const h = hex3.replace('#', '');
  const v = h.length === 3 ? h.split('').map((c) => parseInt(c + c, 16)) : [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  return `rgb(${v[0]}, ${v[1]}, ${v[2]})`;
}

// The theme object the page uses now.
export async function themeOf(page) {
  return page.evaluate(() => { const k = theme(); delete k.bars; return k; });
}

// A screenshot read at logical pixels: the centre of each s x 2s block.
export async function shot(page, scale = 2) {
  const img = decodePng(await page.screenshot());
  return {
    img,
    at(x, y) {
      const [r, g, b] = img.at(x * scale + (scale >> 1), y * 2 * scale + scale);
      return `rgb(${r}, ${g}, ${b})`;
    },
  };
}

// Every visible element with its own text: [{t, x, y, col, bg}] in logical pixels.
export async function texts(page, within = '#tk') {
  return page.evaluate((sel) => {
    const tk = document.getElementById('tk').getBoundingClientRect();
    const sx = tk.width / 640, sy = tk.height / 256;
    const out = [];
    for (const el of document.querySelector(sel).querySelectorAll('*')) {
      let t = '';
      for (const n of el.childNodes) if (n.nodeType === 3) t += n.data;
      if (t.trim() === '' || el.getClientRects().length === 0) continue;
      const b = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      out.push({ t, x: Math.round((b.left - tk.left) / sx), y: Math.round((b.top - tk.top) / sy), col: cs.color, bg: cs.backgroundColor });
    }
    return out;
  }, within);
}

// The ops sent since the last clear, as parsed objects (or raw texts with raw = true).
export async function ops(page, raw = false) {
  const evs = await events(page, 'uiSongEdit');
  return evs.map((e) => (raw ? e.payload.op : JSON.parse(e.payload.op)));
}

// Renders at once with the frame counter at f.
export async function renderAt(page, f) {
  await page.evaluate((n) => { if (n !== undefined) S.f = n; render(); }, f);
}

// Logical to device coordinates at scale 2 (a logical pixel is 2 x 4 device pixels).
export const dev = (x, y) => [x * 2 + 1, y * 4 + 2];

// DOM changes made by two renders in a row with nothing changed in between.
export async function idleMutations(page) {
  return page.evaluate(() => {
    render();
    const mo = new MutationObserver(() => {});
    mo.observe(document.getElementById('tk'), { subtree: true, childList: true, attributes: true, characterData: true });
    render();
    render();
    const n = mo.takeRecords().length;
    mo.disconnect();
    return n;
  });
}
