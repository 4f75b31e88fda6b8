// The glyph sheet shared by the browser engines' font checks: every designed glyph on a black
// sheet over the screen, one per 16 x 16 logical cell, and the pixel comparison with the design.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export const CELL = 16; // logical pixels between glyphs, so stray ink would show in the gaps
export const PER_ROW = 40;

// The designs: [{cp, rows: 8 strings of 8 '.'/'#'}], the missing-glyph box left out.
export function designs(root) {
  const lines = readFileSync(join(root, 'tools', 'panel', 'glyphs.txt'), 'utf8').split('\n');
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    const m = /^U\+([0-9A-F]{4})$/.exec(lines[i].trim());
    if (m) out.push({ cp: parseInt(m[1], 16), rows: lines.slice(i + 1, i + 9).map((l) => l.trim()) });
  }
  return out;
}

// Runs in the page: builds the sheet inside the screen.
export function buildSheet({ cps, cell, perRow }) {
  const sheet = document.createElement('div');
  sheet.id = 'sheet';
  sheet.style.cssText = 'position:absolute;left:0;top:0;width:640px;height:256px;background:#000;color:#FFF;z-index:9';
  cps.forEach((cp, i) => {
    const d = document.createElement('div');
    d.style.cssText = `position:absolute;left:${(i % perRow) * cell}px;top:${Math.floor(i / perRow) * cell}px;` +
      'width:8px;height:8px;white-space:pre';
    d.textContent = String.fromCodePoint(cp);
    sheet.appendChild(d);
  });
  document.getElementById('tk').appendChild(sheet);
}

export function sheetArgs(glyphs) {
  return { cps: glyphs.map((g) => g.cp), cell: CELL, perRow: PER_ROW };
}

// Every logical pixel of the sheet that differs from the design at scale s (a logical pixel
// is s device pixels wide and 2s tall), one text per faulty logical pixel. A cell holds its glyph
// in its top-left 8 x 8 pixels; ink in the rest is stray ink from the glyph or its neighbours.
export function sheetFaults(img, glyphs, s) {
  const faults = [];
  glyphs.forEach((g, i) => {
    const gx = (i % PER_ROW) * CELL, gy = Math.floor(i / PER_ROW) * CELL;
    for (let ly = 0; ly < CELL; ly++) {
      for (let lx = 0; lx < CELL; lx++) {
        const on = lx < 8 && ly < 8 && g.rows[ly][lx] === '#';
        const want = on ? 255 : 0;
        for (let dy = 0; dy < 2 * s; dy++) {
          for (let dx = 0; dx < s; dx++) {
            const p = img.at((gx + lx) * s + dx, (gy + ly) * 2 * s + dy);
            if (p[0] !== want || p[1] !== want || p[2] !== want) {
              faults.push(`cell of U+${g.cp.toString(16).toUpperCase().padStart(4, '0')} at ${lx},${ly}: ${p.slice(0, 3)}`);
              dy = 2 * s; dx = s; // one report per logical pixel
            }
          }
        }
      }
    }
  });
  return faults;
}
