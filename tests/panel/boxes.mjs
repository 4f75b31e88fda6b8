// Texts at the edges of their boxes: each case sets the page up (a script that runs the same
// in Chromium and in WebKitGTK), names the screen region of its reference image and checks in
// the page that every text of the case stays inside its box, by the texts' own extents (DOM
// ranges, cut by every clipping ancestor) in logical pixels.
import { songText, sample, cursor } from './fixtures.mjs';

const LEAD = { volume: 64, waveLength: 3, env: [1, 64, 1, 64, 1, 1, 0], filter: [0, 0, 0], square: [0, 0, 0],
  vibrato: [0, 0, 0], hardCut: [0, 0], plSpeed: 1, plist: [[13, 0, 5, 0, 0, 0, 0], [0, 0, 2, 0, 0, 0, 0]] };

function songWith(slots) {
  const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1));
  for (const [slot, s, synth] of slots) {
    samples[slot - 1] = sample(slot, s);
    if (synth) samples[slot - 1].synth = JSON.parse(JSON.stringify(synth));
  }
  return songText({ samples, cursor: cursor() });
}

// Runs in the page: the visible extent of every text node under the element root (a
// selector), in logical pixels, cut by every overflow-hidden ancestor:
// [{t, x0, y0, x1, y1, ex, ey}], ex and ey the top left of the text's element.
function textExtents(root) {
  const tk = document.getElementById('tk').getBoundingClientRect();
  const sx = tk.width / 640, sy = tk.height / 256;
  const L = (v, o, s) => Math.round(((v - o) / s) * 100) / 100;
  const out = [];
  const walk = document.createTreeWalker(document.querySelector(root), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (n.data.trim() === '' || el.getClientRects().length === 0) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (r.width === 0) continue;
    let x0 = r.left, y0 = r.top, x1 = r.right, y1 = r.bottom;
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflow !== 'hidden') continue;
      const c = a.getBoundingClientRect();
      x0 = Math.max(x0, c.left); y0 = Math.max(y0, c.top); x1 = Math.min(x1, c.right); y1 = Math.min(y1, c.bottom);
    }
    const e = el.getBoundingClientRect();
    out.push({ t: n.data, x0: L(x0, tk.left, sx), y0: L(y0, tk.top, sy), x1: L(x1, tk.left, sx), y1: L(y1, tk.top, sy),
      ex: L(e.left, tk.left, sx), ey: L(e.top, tk.top, sy) });
  }
  return out;
}

// Runs in the page: the shown elements under root whose box starts at x, y (logical pixels),
// each with its box and background colour.
function elementsAt(root, x, y) {
  const tk = document.getElementById('tk').getBoundingClientRect();
  const sx = tk.width / 640, sy = tk.height / 256;
  const L = (v, o, s) => Math.round(((v - o) / s) * 100) / 100;
  const out = [];
  for (const el of document.querySelector(root).querySelectorAll('*')) {
    if (el.getClientRects().length === 0) continue;
    const r = el.getBoundingClientRect();
    const b = { x0: L(r.left, tk.left, sx), y0: L(r.top, tk.top, sy), x1: L(r.right, tk.left, sx), y1: L(r.bottom, tk.top, sy),
      bg: getComputedStyle(el).backgroundColor };
    if (b.x0 === x && b.y0 === y) out.push(b);
  }
  return out;
}

// Runs in the page before each setup: no overlay, no typing, frame 0.
function resetPage() {
  S.ov = { prefs: false, pt: false, help: false };
  S.picker = null;
  S.pickSel = null;
  S.alert = null;
  S.nameEdit = null;
  S.numEdit = null;
  S.msgQ = [];
  S.msg = null;
  S.f = 0;
}

// [name, reference region [x, y, w, h], setup (runs in the page with arg), arg, check (runs in
// the page with the two helpers above as ext and ext.at; answers a list of faults)].
export const BOX_CASES = [
  ['help lines', [486, 80, 154, 52],
    (a) => { setSong(JSON.parse(a.song)); showScreen('instr'); S.ipage = 'ahx'; S.pl = { row: 0, col: 2, top: 0 }; },
    { song: songWith([[1, { name: 'LEAD', length: 512, volume: 64 }, LEAD]]) },
    (ext) => {
      // The right panel's border is at x 639: every help line ends left of it, the long one
      // cut at a character.
      const lines = ext('#scrInstr').filter((e) => e.ex === 490);
      const f = lines.length === 5 ? [] : [`${lines.length} help lines`];
      for (const l of lines) if (l.x1 > 639) f.push(`"${l.t}" reaches ${l.x1}`);
      if (!lines.some((l) => l.t === '5 WAVE (EXTRA PAGE')) f.push(`no line cut to 18 characters: ${lines.map((l) => l.t)}`);
      return f;
    }],
  ['sample list names', [396, 37, 240, 41],
    (a) => { setSong(JSON.parse(a.song)); showScreen('main'); },
    { song: songWith([[1, { name: 'Armani Sawtooth Wave', length: 0x20, volume: 0x40 }],
      [2, { name: 'Synthetic Strings!!', length: 0x100, volume: 0x30 }, LEAD],
      [3, { name: 'Fourteen Bit Snares', length: 0x400, volume: 0x20, bits: 14 }],
      [4, { name: 'Seventeen chars..', length: 0x2000, volume: 0x10 }]]) },
    (ext) => {
      // Each row: slot, blank, the name in its column, a blank, then the length.
      const rows = ext('[data-zone="smplist"]').filter((e) => e.t.length > 20);
      const f = rows.length === 5 ? [] : [`${rows.length} rows`];
      for (const r of rows) {
        if (r.t.charAt(20) !== ' ') f.push(`"${r.t}": no blank before the length column`);
        if (r.x1 > 636) f.push(`"${r.t}" reaches ${r.x1}`);
      }
      return f;
    }],
  ['waveform ruler', [560, 120, 80, 22],
    (a) => { setSong(JSON.parse(a.song)); showScreen('sample'); },
    { song: songWith([[1, { name: 'PAD', length: 4096, volume: 64 }]]) },
    (ext) => {
      // 17 ticks; the labels 2 pixels right of them; the box's right border is at x 623.
      const labels = ext('#scrSample').filter((e) => e.ey === 130);
      const f = labels.length === 16 ? [] : [`${labels.length} labels: ${labels.map((l) => l.t)}`];
      for (const l of labels) if (l.x1 > 623) f.push(`label "${l.t}" reaches ${l.x1}`);
      return f;
    }],
  ['channel picker title', [26, 32, 592, 11],
    (a) => {
      setSong(JSON.parse(a.song));
      showScreen('main');
      const n = 8;
      setPicker({ ok: true, name: 'Ascension Of The Long Named Song', format: 'XM', tracker: 'MULTI-CHANNEL MOD TRACKER',
        channels: n, notes: new Array(n).fill(10), busyRows: new Array(n).fill(10),
        conflicts: Array.from({ length: n }, () => new Array(n).fill(0)) });
    },
    { song: songWith([]) },
    (ext) => {
      // At most 72 characters inside the box (24..615), ended at a word with "...".
      const t = ext('#ovl').filter((e) => e.ex === 30 && e.ey === 33);
      const whole = 'IMPORT \u00b7 ASCENSION OF THE LONG NAMED SONG \u00b7 XM \u00b7 MULTI-CHANNEL MOD TRACKER \u00b7 8 CHANNELS';
      if (t.length !== 1) return [`${t.length} titles`];
      const f = [];
      const shown = t[0].t;
      if (shown.length > 72) f.push(`${shown.length} characters`);
      const kept = shown.slice(0, -3);
      if (!shown.endsWith('...') || !whole.startsWith(kept) || /[A-Z0-9-]/.test(whole.charAt(kept.length))) {
        f.push(`"${shown}" does not end at a word with an ellipsis`);
      }
      if (t[0].x1 > 615) f.push(`the title reaches ${t[0].x1}`);
      return f;
    }],
  ['INSTRUMENT note over the panels', [160, 112, 320, 36],
    (a) => { setSong(JSON.parse(a.song)); showScreen('instr'); S.ipage = 'ahx'; },
    { song: songWith([[1, { name: 'DRUMLOOP', length: 5000, volume: 64 }]]) },
    (ext) => {
      // The panels meet at x 320 (borders at 319 and 320): a block of the panels' colour lies
      // over them under the note's lines.
      const lines = ext('#scrInstr').filter((e) => e.ey === 120 || e.ey === 132);
      const f = lines.length === 2 ? [] : [`${lines.length} note lines`];
      const panel = ext.at('#scrInstr', 0, 56)[0];
      const gap = ext.at('#scrInstr', 320 - Math.max(...lines.map((l) => l.t.length)) * 4 - 2, 118)[0];
      if (!gap || !panel || gap.bg !== panel.bg) return f.concat([`no block of the panels' colour: ${JSON.stringify(gap)}`]);
      for (const l of lines) {
        if (!(gap.x0 <= l.x0 && gap.x1 >= l.x1 && gap.x0 <= 319 && gap.x1 >= 321 && gap.y0 <= l.y0 && gap.y1 >= l.y1)) {
          f.push(`"${l.t}" lies outside the block`);
        }
      }
      return f;
    }],
  ['empty slot note over the zero line', [16, 88, 400, 16],
    (a) => { setSong(JSON.parse(a.song)); showScreen('sample'); },
    { song: songWith([]) },
    (ext) => {
      // The note lies on the box's colour, over the zero line at y 97, inside the box.
      const t = ext('#scrSample').filter((e) => e.ex === 24 && e.ey === 93);
      if (t.length !== 1 || !t[0].t.startsWith('SLOT 01 IS EMPTY')) return [`note ${JSON.stringify(t)}`];
      const note = ext.at('#scrSample', 24, 93).find((b) => b.x1 > 100);
      const box = ext.at('#scrSample', 16, 58)[0];
      const f = [];
      if (!note || !box || note.bg !== box.bg || !(note.y0 <= 97 && note.y1 >= 98)) f.push('the zero line shows through the note');
      if (t[0].x1 > 623) f.push(`the note reaches ${t[0].x1}`);
      return f;
    }],
  ['song name typed in PREFS', [192, 71, 176, 10],
    (a) => {
      setSong(JSON.parse(a.song));
      showScreen('main');
      S.ov.prefs = true;
      S.nameEdit = { kind: 'song', slot: 0, text: a.text, el: null };
    },
    { song: songWith([]), text: 'TWENTY CHARACTERS OK' },
    (ext) => {
      // All 20 characters and the cursor inside the sunken box's border (196..363).
      const t = ext('[data-zone="songname"]');
      const f = [];
      if (!t.some((e) => e.t === 'TWENTY CHARACTERS OK')) f.push(`shows ${JSON.stringify(t.map((e) => e.t))}`);
      if (!t.some((e) => e.t === '_')) f.push('no cursor');
      for (const e of t) if (e.x0 < 197 || e.x1 > 363) f.push(`"${e.t}" at ${e.x0}..${e.x1}`);
      return f;
    }],
  ['sample name typed', [56, 25, 176, 14],
    (a) => {
      setSong(JSON.parse(a.song));
      showScreen('sample');
      S.nameEdit = { kind: 'sample', slot: 1, text: a.text, el: null };
    },
    { song: songWith([[1, { name: 'BREAK', length: 4096, volume: 64 }]]), text: 'AMEN BREAK 172 BPM HOT' },
    (ext) => {
      // The slot, the last 17 characters and the cursor inside the name zone (60..222).
      const t = ext('#scrSample [data-zone="smpname"]');
      const f = [];
      if (!t.some((e) => e.t === '01 BREAK 172 BPM HOT')) f.push(`shows ${JSON.stringify(t.map((e) => e.t))}`);
      if (!t.some((e) => e.t === '_')) f.push('no cursor');
      for (const e of t) if (e.x0 < 60 || e.x1 > 222) f.push(`"${e.t}" at ${e.x0}..${e.x1}`);
      return f;
    }],
];

// The script that sets a case up and draws it, and the expression that answers its faults:
// both run the same in Chromium (page.evaluate) and in WebKitGTK (the driver's eval).
export function setupScript([, , setup, arg]) {
  return `(${resetPage})(); (${setup})(${JSON.stringify(arg)}); render();`;
}
export function checkExpr([, , , arg, check]) {
  return `(() => { const ext = ${textExtents}; ext.at = ${elementsAt};
    try { return (${check})(ext, ${JSON.stringify(arg)}); } catch (e) { return ['check failed: ' + e.message]; } })()`;
}
// The file name of a case's reference image (without .png).
export function refName([name]) { return 'box_' + name.toLowerCase().replace(/[^a-z0-9]+/g, '_'); }
