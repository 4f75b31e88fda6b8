// The font and the pointer images are generated reproducibly from their designs, and the
// font carries the published metrics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from './harness.mjs';

const PANEL = join(ROOT, 'ui', 'panel');
const TOOLS = join(ROOT, 'tools', 'panel');

test('the generators rebuild the committed font and pointers byte for byte', () => {
  const out = mkdtempSync(join(tmpdir(), 'vx27-assets-'));
  try {
    execFileSync('/usr/bin/python3', [join(TOOLS, 'make_font.py'), join(TOOLS, 'glyphs.txt'), join(out, 'font.ttf')]);
    assert.ok(readFileSync(join(out, 'font.ttf')).equals(readFileSync(join(PANEL, 'VexiloPixel.ttf'))), 'VexiloPixel.ttf');
    execFileSync('/usr/bin/python3', [join(TOOLS, 'make_pointers.py'), out]);
    for (const kind of ['pointer', 'busy']) {
      for (const s of [1, 2, 3]) {
        const name = `${kind}_x${s}.png`;
        assert.ok(readFileSync(join(out, name)).equals(readFileSync(join(PANEL, name))), name);
      }
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

// Reads the few TrueType tables the metrics live in.
function tables(buf) {
  const n = buf.readUInt16BE(4);
  const t = {};
  for (let i = 0; i < n; i++) {
    const at = 12 + 16 * i;
    t[buf.toString('latin1', at, at + 4)] = buf.subarray(buf.readUInt32BE(at + 8), buf.readUInt32BE(at + 8) + buf.readUInt32BE(at + 12));
  }
  return t;
}

test('Vexilo Pixel: 107 glyphs of one 1024-unit cell, ascender 768, descender -256, weight 400', () => {
  const t = tables(readFileSync(join(PANEL, 'VexiloPixel.ttf')));
  assert.equal(t.head.readUInt16BE(18), 1024);
  assert.equal(t.maxp.readUInt16BE(4), 107);
  assert.equal(t.hhea.readInt16BE(4), 768);
  assert.equal(t.hhea.readInt16BE(6), -256);
  assert.equal(t.hhea.readInt16BE(8), 0);
  assert.equal(t['OS/2'].readUInt16BE(4), 400);
  assert.equal(t['OS/2'].readInt16BE(68), 768);   // typo ascender
  assert.equal(t['OS/2'].readInt16BE(70), -256);  // typo descender
  const metrics = t.hhea.readUInt16BE(34);
  for (let g = 0; g < metrics; g++) assert.equal(t.hmtx.readUInt16BE(4 * g), 1024, `advance of glyph ${g}`);
  // The family name (name id 1) in the Windows UTF-16 record.
  const name = t.name;
  const count = name.readUInt16BE(2), strings = name.readUInt16BE(4);
  let family = null;
  for (let i = 0; i < count; i++) {
    const r = 6 + 12 * i;
    if (name.readUInt16BE(r) === 3 && name.readUInt16BE(r + 6) === 1) {
      const len = name.readUInt16BE(r + 8), off = name.readUInt16BE(r + 10);
      family = Buffer.from(name.subarray(strings + off, strings + off + len)).swap16().toString('utf16le');
    }
  }
  assert.equal(family, 'Vexilo Pixel');
  // FreeType auto-hints a TrueType font without any bytecode, which moves edges off the grid
  // in WebKitGTK; a control-value program keeps it on the native path.
  assert.ok(t.prep && t.prep.length > 0, 'a prep program');
  // Every outline point lies on the 128-unit grid.
  const loca = t.loca, glyf = t.glyf, long = t.head.readInt16BE(50) === 1;
  for (let g = 0; g < 107; g++) {
    const start = long ? loca.readUInt32BE(4 * g) : 2 * loca.readUInt16BE(2 * g);
    const end = long ? loca.readUInt32BE(4 * g + 4) : 2 * loca.readUInt16BE(2 * g + 2);
    if (end === start) continue;
    for (const off of [2, 4, 6, 8]) assert.equal(Math.abs(glyf.readInt16BE(start + off) % 128), 0, `glyph ${g} bounds`);
  }
});
