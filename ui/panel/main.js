'use strict';
// The panel's model: themes, constants, the state S, the host functions, number fields,
// rendering and the frame loop. The native side owns the song; the page holds a copy.

// ---- Themes -------------------------------------------------------------------------

const THEME_KEYS = ['bg', 'panel', 'panelHi', 'hi', 'lo', 'btn', 'text', 'label', 'value', 'dim',
  'field', 'header', 'grid', 'grid2', 'trace', 'note', 'empty', 'mute', 'cursor', 'cursorHi',
  'cursorLo', 'curFg', 'curDim', 'beat', 'fxP', 'fxV', 'fxF', 'ok', 'warm', 'hot', 'lampOff',
  'sel', 'scroll', 'shadow'];

// One line per theme: its colours in THEME_KEYS order, its copper bar, its title chrome.
const THEMES = [
  ['COPPER',
    '#011 #334 #779 #99B #112 #446 #DDF #99B #FA0 #779 #000 #223 #224 #123 #0DF #0DF #446 #335 ' +
    '#F80 #FC8 #520 #000 #310 #122 #FD4 #8F4 #F44 #8F4 #FD4 #F33 #411 #231 #FEC #102',
    '#000 #000 #014 #126 #238 #34A #45C #56E #45C #34A #238 #126 #014 #000 #200 #400 #600 #900 ' +
    '#C00 #900 #600 #400 #200 #779',
    '#FFF #CDF #8AE #F80 #FB6 #FEA #FEA #FEA'],
  ['BLUE DISK',
    '#027 #05A #8BF #FFF #002 #16B #FFF #BDF #F80 #7AD #002 #038 #049 #036 #FFF #FFF #47B #359 ' +
    '#F80 #FC8 #520 #002 #420 #038 #FC4 #9EF #F44 #9EF #FC4 #F44 #014 #049 #FFF #002',
    '#000 #000 #014 #027 #05A #38C #6AF #FFF #6AF #38C #05A #027 #014 #000 #310 #620 #840 #A60 ' +
    '#F80 #A60 #840 #620 #310 #FFF',
    '#FFF #FFF #CEF #9CF #F80 #FA4 #FC8 #FC8'],
  ['PHOSPHOR',
    '#010 #020 #3A3 #5D5 #000 #131 #8F8 #5C5 #CFC #393 #000 #020 #031 #021 #8F8 #AFA #262 #141 ' +
    '#8F8 #CFC #040 #000 #131 #021 #DFD #6E6 #BFB #6E6 #AFA #FFF #030 #031 #AFA #000',
    '#000 #000 #010 #020 #030 #050 #070 #0A0 #070 #050 #030 #020 #010 #000 #010 #030 #050 #080 ' +
    '#AFA #080 #050 #030 #010 #3A3',
    '#FFF #DFD #AFA #8F8 #5D5 #3B3 #3B3 #3B3'],
  ['AMBER',
    '#100 #210 #A60 #C80 #000 #320 #FB4 #C80 #FD8 #960 #000 #210 #310 #210 #FB4 #FC6 #530 #310 ' +
    '#FB4 #FD8 #420 #000 #420 #200 #FE9 #D80 #FB4 #E90 #FC6 #FFD #300 #320 #FC6 #000',
    '#000 #000 #100 #210 #320 #530 #750 #A70 #750 #530 #320 #210 #100 #000 #100 #210 #420 #640 ' +
    '#FB4 #640 #420 #210 #100 #A60',
    '#FFE #FEB #FD8 #FB4 #E90 #C70 #C70 #C70'],
].map(function (row) {
  const t = { name: row[0] };
  const colours = row[1].split(' ');
  THEME_KEYS.forEach(function (key, i) { t[key] = colours[i]; });
  t.bars = row[2].split(' ');
  t.chrome = row[3].split(' ');
  return t;
});

// A top-to-bottom gradient of hard bands, each h pixels.
function BANDS(colours, h) {
  return 'linear-gradient(to bottom, ' + colours.map(function (c, i) {
    return c + ' ' + (i * h) + 'px ' + ((i + 1) * h) + 'px';
  }).join(', ') + ')';
}

// The colour object k that every values builder hands to the templates.
function theme() {
  const t = THEMES[((Math.trunc(S.theme) % 4) + 4) % 4];
  const k = Object.assign({}, t);
  k.copper = BANDS(t.bars, 1);
  k.chrome = BANDS(t.chrome, 2);
  return k;
}

// ---- Constants and small functions ---------------------------------------------------

const PER = [856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
  428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
  214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113];
const NAMES = ['C-', 'C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-'];
const CLOCKS = [3546895, 3579545];
const MAXPAT = 100;
const ROWS = 64;
const TRACKS = 4;
const EMPTY_CELL = Object.freeze(['---', 0, 0, 0]);
const CURSOR_FIELDS = ['pos', 'pattern', 'row', 'track', 'sample', 'octave', 'step', 'edit',
  'record', 'recTick', 'recVel'];
const SNAPSHOT_MS = 1000;     // at most one whole-song request a second
const CURSOR_HOLD_MS = 400;   // a cursor field the page sent this recently stands
const SLICE_LIGHT_MS = 150;
const FRAME_MS = 40;          // 25 frames a second
const STALL_MS = 400;         // a longer gap is dropped, not caught up

function keyName(i) { return NAMES[((i % 12) + 12) % 12] + (1 + Math.floor(i / 12)); }
function digits(n, w, radix) {
  const v = Number.isFinite(n) ? Math.max(0, Math.floor(n)) : 0;
  const width = Math.min(w, 8);
  return v.toString(radix).toUpperCase().padStart(width, '0').slice(-width);
}
function hex(n, w) { return digits(n, w, 16); }
function pad(n, w) { return digits(n, w, 10); }
function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
function SANE(s, max) { return String(s === null || s === undefined ? '' : s).replace(/[^ -~]/g, '?').slice(0, max); }
function fxClass(cmd, par) {
  const hi = (par >> 4) & 15;
  if (cmd === 0 && par === 0) return 'n';
  if (cmd <= 6 || (cmd === 14 && hi >= 1 && hi <= 5)) return 'p';
  if (cmd === 7 || cmd === 10 || cmd === 12 || (cmd === 14 && (hi === 7 || hi === 10 || hi === 11 || hi === 12))) return 'v';
  return 'f';
}
// Standard Base64 to signed bytes; text that does not decode gives [].
function b64(text) {
  if (typeof text !== 'string') return [];
  let bin;
  try { bin = atob(text); } catch (e) { return []; }
  const out = new Array(bin.length);
  for (let i = 0; i < bin.length; i++) { const b = bin.charCodeAt(i); out[i] = b > 127 ? b - 256 : b; }
  return out;
}
function clamp(v, lo, hi) { return v < lo ? lo : v > hi ? hi : v; }
function isObj(x) { return x !== null && typeof x === 'object' && !Array.isArray(x); }
function isInt(x, lo, hi) { return Number.isInteger(x) && x >= lo && x <= hi; }
function truthyNum(v) { return v === true || !!Number(v); }
function now() { return Date.now(); }

function emptySample(slot) {
  return { slot: slot, name: '', length: 0, volume: 0, finetune: 0, loopStart: 0, loopLength: 2, bits: 8,
    slices: { starts: [], grid: true, zero: true, gate: true, note: 'C-3', period: 214 } };
}
function emptyPattern() {
  const p = new Array(ROWS);
  for (let r = 0; r < ROWS; r++) p[r] = [EMPTY_CELL, EMPTY_CELL, EMPTY_CELL, EMPTY_CELL];
  return p;
}
function emptySong() {
  const samples = [];
  for (let i = 1; i <= 31; i++) samples.push(emptySample(i));
  return { rev: 0, name: '', songLength: 1, numPatterns: 1, orders: new Array(128).fill(0), patterns: [],
    samples: samples, chipBytes: 0, sliceKeys: 0, undo: false, redo: false, synthPresets: [] };
}

// ---- State -----------------------------------------------------------------------------

const S = {
  f: 0, theme: 0, msgF: undefined, crt: false, screen: 'main', scale: 2, dirty: true,
  song: emptySong(), haveSong: false, rev: 0,
  cur: { pos: 0, pattern: 0, row: 0, track: 0, sample: 1, octave: 2, step: 1,
    edit: false, record: false, recTick: false, recVel: false },
  sent: {}, sentAt: {}, field: 0, sel: null, viewLock: false, prefRec: null,
  ph: { playing: false, pos: 0, pattern: 0, row: 0, tick: 0, speed: 6, patternSync: false,
    selected: 0, queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4 },
  hostPpq: null, wasPlaying: false, lastMode: 'song',
  scope: new Array(512).fill(0), peak: [0, 0, 0, 0],
  ptSafe: { safe: true, issues: [], notes: [] },
  picker: null, pickSel: null, pickTop: 0, alert: null, errN: 0,
  ov: { prefs: false, pt: false, help: false }, params: {}, msgQ: [], msg: null,
  smpTop: 0, sliceSel: 0, sens: 3, impRate: 24, impMode: 0, impGain: 0, impNorm: false,
  equalN: null, rowsN: null, zoom: {}, peaks: null, peaksKey: '',
  dragMarker: null, dragLoop: null, range: null, keyLit: null, aligned: new Set(),
  nameEdit: null, numEdit: null, preview: {}, busy: false, buildInfo: 'v\u2014',
  held: new Map(), syn: { slot: 0, ins: null, pending: 0 }, pl: { row: 0, col: 0, top: 0 },
  autoSlot: null, fit: null, ipage: 'ahx', lastPreset: null,
  askedAt: undefined, lastFile: undefined, lastSmp: undefined,
  waveCache: null, scopeN: 0,
};
let peaksSerial = 0;

// Parameter table, built by init from the markup: path -> {min, max, def, opts}.
const PARAMS = {};
const PARAM_ROOT = '/Vexilo27/';
// Digits of the numeric parameters' fields (radix 10 throughout).
const PNUM = {
  'Sync/LPB': 2, 'Sync/Start_Bar': 3, 'Sync/Pattern_Channel': 2, 'MIDI/C2_Note': 3,
  'MIDI/Bend_Range': 2, 'MIDI/Volume_CC': 3,
  'T1/MIDI_Channel': 2, 'T2/MIDI_Channel': 2, 'T3/MIDI_Channel': 2, 'T4/MIDI_Channel': 2,
};

// ---- Derived values ------------------------------------------------------------------------

function dirty() { S.dirty = true; }
function P(id) { return S.params[PARAM_ROOT + id]; }
function smpOf(slot) { return S.song.samples[slot - 1] || emptySample(slot); }
function curSmp() { return smpOf(S.cur.sample); }
function patternSync() { return P('Sync/Mode') === 1; }
function cellAt(p, r, t) {
  const pat = S.song.patterns[p];
  const row = pat && pat[r];
  return (row && row[t]) || EMPTY_CELL;
}
function follow() { return !!S.ph.playing && !S.viewLock; }
function viewPat() { return follow() ? S.ph.pattern : S.cur.pattern; }
function viewRow() { return follow() ? S.ph.row : S.cur.row; }
function shownPos() { return follow() ? S.ph.pos : S.cur.pos; }

// ---- Calls out -----------------------------------------------------------------------------

// Runs in a plain browser too: the missing senders do nothing.
['onParamChange', 'onSongEdit', 'onFileAction', 'onUiPref'].forEach(function (name) {
  if (typeof window[name] !== 'function') window[name] = function () {};
});
function callOut(name, args) {
  try {
    if (typeof window[name] === 'function') window[name].apply(window, args);
  } catch (e) { /* a failing bridge must not stop the page */ }
}

function op(o) {
  if (o.type !== 'cursor' && o.type !== 'jam') S.lastFile = undefined;
  callOut('onSongEdit', [JSON.stringify(o)]);
  dirty();
}
function fileAction(action, args) {
  if (action !== 'requestPeaks') {
    S.lastFile = action;
    if (action !== 'saveModule') S.busy = true;
  }
  callOut('onFileAction', [action, args || {}]);
  dirty();
}
function sendCursor(fields) {
  const out = { type: 'cursor' };
  let n = 0;
  const t = now();
  for (const key of Object.keys(fields)) {
    const v = fields[key];
    S.cur[key] = v;
    if (S.sent[key] !== v) { S.sent[key] = v; S.sentAt[key] = t; out[key] = v; n++; }
  }
  if (n > 0) op(out);
  dirty();
}
function setP(path, v) {
  const p = PARAMS[path];
  if (!p) return;
  const x = clamp(Math.round(Number(v)), p.min, p.max);
  if (!Number.isFinite(x) || x === S.params[path]) return;
  S.params[path] = x;
  callOut('onParamChange', [path, x]);
  dirty();
}
function pref(key, value) { callOut('onUiPref', [key, value]); }

// ---- Scroller messages ------------------------------------------------------------------

// One scroller message: a list of [text, colour key] segments; at most 6 wait.
function message(segments) {
  S.msgQ.push(segments);
  if (S.msgQ.length > 6) S.msgQ.shift();
  dirty();
}
// Turns an op's reply into a scroller message; counts are read as integers, lists by length.
function infoMessage(info) {
  if (!isObj(info)) return;
  const N = function (v) { const x = Math.trunc(Number(v)); return Number.isFinite(x) ? x : 0; };
  const L = function (v) { return Array.isArray(v) ? v.length : 0; };
  const T = function (v) { return SANE(v, 80).toUpperCase(); };
  const segs = [];
  let text = '';
  const flush = function (col) { if (text !== '') { segs.push([text, col || 'scroll']); text = ''; } };
  const add = function (t, col) {
    if (col) { flush(); segs.push([t, col]); } else text += t;
  };
  switch (info.op) {
    case 'sliceWrite': {
      add(plural(N(info.written), 'SLICE', 'SLICES') + ' WRITTEN OVER ' + N(info.rows) + ' ROWS');
      if (L(info.dropped)) add(' \u00b7 ' + L(info.dropped) + ' DROPPED (SAME ROW)');
      if (L(info.beyond)) add(' \u00b7 ' + L(info.beyond) + ' PAST THE PATTERN END');
      if (L(info.early)) add(' \u00b7 ' + L(info.early) + ' START EARLY');
      if (L(info.split)) {
        const slots = info.split.map(function (e) { return Array.isArray(e) ? N(e[1]) : 0; });
        add(' \u00b7 ' + plural(L(info.split), 'SLICE', 'SLICES') + ' PAST FF00 -> SAMPLES ' +
          hex(Math.min.apply(null, slots), 2) + '-' + hex(Math.max.apply(null, slots), 2));
      }
      if (L(info.unreachable)) {
        add(' \u00b7 ' + plural(L(info.unreachable), 'SLICE', 'SLICES') + ' NOT WRITTEN: NO FREE SAMPLE SLOT', 'hot');
      }
      break;
    }
    case 'sliceToSamples':
      if (L(info.slots)) {
        add('SLICES 01-' + hex(L(info.slots), 2) + ' -> SAMPLES ' + hex(N(info.slots[0]), 2) + '-' +
          hex(N(info.slots[info.slots.length - 1]), 2));
      }
      break;
    case 'align': {
      const len = N(info.length);
      add('ALIGNED: +' + N(info.added) + ' BYTES, NOW ' + hex(len, len > 0xFFFF ? 5 : 4));
      if (L(info.beyond)) add(' \u00b7 ' + plural(L(info.beyond), 'SLICE', 'SLICES') + ' PAST FF00');
      break;
    }
    case 'import': {
      const cut = info.cut === true;
      S.fit = null;
      const m = typeof info.fitsAt === 'string' ? /^([A-G][-#])([1-9])$/.exec(info.fitsAt) : null;
      if (cut && m && NAMES.indexOf(m[1]) >= 0) {
        const idx = (Number(m[2]) - 1) * 12 + NAMES.indexOf(m[1]);
        if (idx >= 0 && idx <= 35) S.fit = { slot: S.cur.sample, idx: idx };
      }
      if (cut) {
        const fits = typeof info.fitsAt === 'string' && info.fitsAt !== '';
        add('SAMPLE CUT TO ' + tenths(info.kept) + ' S OF ' + tenths(info.seconds) + ' S \u00b7 ' +
          (fits ? 'RATE ' + T(info.fitsAt) + ' KEEPS IT ALL' : 'TOO LONG FOR ANY RATE'), 'warm');
      }
      break;
    }
    case 'importModule':
      add(T(info.format) + ' \u00b7 ' + N(info.channels) + ' CHANNELS -> 4 TRACKS \u00b7 ' + plural(N(info.slots), 'SAMPLE', 'SAMPLES'));
      if (N(info.folded)) add(' \u00b7 ' + plural(N(info.folded), 'NOTE', 'NOTES') + ' MOVED BY OCTAVES');
      if (N(info.converted)) add(' \u00b7 ' + plural(N(info.converted), 'EFFECT', 'EFFECTS') + ' TRANSLATED');
      if (N(info.dropped)) add(' \u00b7 ' + N(info.dropped) + ' LEFT OUT', 'warm');
      if (N(info.conflicts)) add(' \u00b7 ' + plural(N(info.conflicts), 'ROW', 'ROWS') + ' LOST TO A FOLD', 'warm');
      if (N(info.envelopes)) add(' \u00b7 INSTRUMENT ENVELOPES NOT PLAYED', 'warm');
      if (N(info.samplesLeftOut)) add(' \u00b7 ' + plural(N(info.samplesLeftOut), 'SAMPLE', 'SAMPLES') + ' PAST 31 LEFT OUT', 'hot');
      if (N(info.notesLeftOut)) add(' \u00b7 ' + plural(N(info.notesLeftOut), 'NOTE', 'NOTES') + ' WITHOUT A SAMPLE', 'warm');
      if (N(info.samplesCut)) add(' \u00b7 ' + plural(N(info.samplesCut), 'SAMPLE', 'SAMPLES') + ' CUT AT 128K', 'warm');
      if (N(info.unsupported)) add(' \u00b7 ADLIB NOTES SKIPPED', 'warm');
      if (N(info.songCut)) add(' \u00b7 SONG CUT AT 100 PATTERNS / 128 POSITIONS', 'hot');
      break;
    case 'importSynth':
      if (L(info.slots)) {
        const n = L(info.slots);
        add(plural(n, 'SYNTH INSTRUMENT', 'SYNTH INSTRUMENTS') + ' -> ' + (n === 1 ? 'SAMPLE ' : 'SAMPLES ') +
          info.slots.map(function (s) { return hex(N(s), 2); }).join(' '));
        if (N(info.ringMod)) add(' \u00b7 ' + plural(N(info.ringMod), 'USES', 'USE') + ' RING MOD: NOT PLAYED', 'warm');
        // A file of more instruments than the song has free slots goes in part.
        if (N(info.leftOut)) add(' \u00b7 ' + plural(N(info.leftOut), 'INSTRUMENT', 'INSTRUMENTS') + ' LEFT OUT: NO FREE SAMPLE SLOT', 'hot');
      }
      break;
    case 'paste': {
      const fmt = typeof info.format === 'string' ? T(info.format) : '';
      add('PASTED ' + N(info.rows) + ' ROWS \u00d7 ' + N(info.tracks) + ' TRACKS' + (fmt !== '' && fmt !== 'MOD' ? ' FROM ' + fmt : ''));
      if (N(info.folded)) add(' \u00b7 ' + plural(N(info.folded), 'NOTE', 'NOTES') + ' MOVED BY OCTAVES');
      if (N(info.converted)) add(' \u00b7 ' + plural(N(info.converted), 'EFFECT', 'EFFECTS') + ' TRANSLATED');
      if (N(info.dropped)) add(' \u00b7 ' + N(info.dropped) + ' LEFT OUT', 'warm');
      if (N(info.outside)) add(' \u00b7 ' + plural(N(info.outside), 'CELL', 'CELLS') + ' PAST THE EDGE', 'warm');
      break;
    }
    default:
      break;
  }
  flush();
  if (segs.length > 0) message(segs);
}
// A number of seconds with one decimal, locale-free.
function tenths(v) {
  const x = Number(v);
  return (Number.isFinite(x) ? Math.max(0, x) : 0).toFixed(1);
}

// ---- Functions the native side calls -------------------------------------------------------

function setParam(path, value) {
  const p = PARAMS[path];
  if (!p || typeof value !== 'number' || !Number.isFinite(value)) return;
  S.params[path] = clamp(Math.round(value), p.min, p.max);
  dirty();
}
if (typeof window.getParam !== 'function') {
  window.getParam = function (path) { return S.params[path]; };
}

function setBuildInfo(text) {
  const t = text === null || text === undefined ? '' : String(text);
  S.buildInfo = t === '' ? 'v\u2014' : t;
  dirty();
}

function setUiPrefs(p) {
  if (!isObj(p)) return;
  const num = function (v) { const x = Number(v); return Number.isFinite(x) ? x : 0; };
  if ('theme' in p) S.theme = clamp(Math.trunc(num(p.theme)), 0, 3);
  if ('crt' in p) S.crt = truthyNum(p.crt);
  if ('sens' in p) S.sens = clamp(Math.round(num(p.sens)), 1, 5);
  if ('impRate' in p) S.impRate = clamp(Math.round(num(p.impRate)), 0, 35);
  if ('impMode' in p) S.impMode = clamp(Math.round(num(p.impMode)), 0, 1);
  if ('impGain' in p) S.impGain = clamp(Math.round(num(p.impGain) * 2) / 2, -24, 24);
  if ('impNorm' in p) S.impNorm = truthyNum(p.impNorm);
  if ('recTick' in p || 'recVel' in p) {
    const pair = {
      recTick: 'recTick' in p ? truthyNum(p.recTick) : S.cur.recTick,
      recVel: 'recVel' in p ? truthyNum(p.recVel) : S.cur.recVel,
    };
    S.prefRec = pair;
    const t = now();
    for (const key of ['recTick', 'recVel']) { S.cur[key] = pair[key]; S.sent[key] = pair[key]; S.sentAt[key] = t; }
    op({ type: 'cursor', recTick: pair.recTick, recVel: pair.recVel });
  }
  dirty();
}

// Normalises one pattern to 64 rows of 4 cells; anything else becomes empty cells.
function normPattern(p) {
  const out = new Array(ROWS);
  for (let r = 0; r < ROWS; r++) {
    const row = Array.isArray(p) ? p[r] : undefined;
    const cells = [];
    for (let t = 0; t < TRACKS; t++) {
      const c = Array.isArray(row) ? row[t] : undefined;
      cells.push(Array.isArray(c) && c.length >= 4 ? c : EMPTY_CELL);
    }
    out[r] = cells;
  }
  return out;
}
function normOrders(list) {
  const out = new Array(128).fill(0);
  if (Array.isArray(list)) for (let i = 0; i < 128 && i < list.length; i++) out[i] = list[i];
  return out;
}
const SONG_SCALARS = ['rev', 'name', 'songLength', 'numPatterns', 'chipBytes', 'sliceKeys', 'undo', 'redo'];

function setSong(s) {
  if (!isObj(s)) return;
  const song = emptySong();
  for (const key of SONG_SCALARS) if (s[key] !== undefined) song[key] = s[key];
  song.orders = normOrders(s.orders);
  if (Array.isArray(s.patterns)) song.patterns = s.patterns.slice(0, MAXPAT).map(normPattern);
  if (Array.isArray(s.samples)) {
    for (const smp of s.samples) if (isObj(smp) && isInt(smp.slot, 1, 31)) song.samples[smp.slot - 1] = smp;
  }
  song.synthPresets = Array.isArray(s.synthPresets) ? s.synthPresets : (S.song.synthPresets || []);
  S.song = song;
  S.haveSong = true;
  S.rev = song.rev;
  S.askedAt = 0;
  S.syn.pending = 0;
  if (isObj(s.cursor)) {
    for (const key of CURSOR_FIELDS) {
      if (s.cursor[key] !== undefined) { S.cur[key] = s.cursor[key]; S.sent[key] = s.cursor[key]; }
    }
    const pr = S.prefRec;
    if (pr && (pr.recTick !== S.cur.recTick || pr.recVel !== S.cur.recVel)) {
      const t = now();
      for (const key of ['recTick', 'recVel']) { S.cur[key] = pr[key]; S.sent[key] = pr[key]; S.sentAt[key] = t; }
      op({ type: 'cursor', recTick: pr.recTick, recVel: pr.recVel });
    }
  }
  S.sel = null;
  S.aligned = new Set();
  S.busy = false;
  S.lastFile = undefined;
  S.peaksKey = '';
  S.zoom = {};
  S.equalN = null;
  wantPeaks(false);
  dirty();
}

function sameList(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function applySongDelta(d) {
  if (!isObj(d)) return;
  if (S.haveSong && d.rev === S.rev) {
    if (isObj(d.info)) infoMessage(d.info);
    S.busy = false;
    dirty();
    return;
  }
  if (!S.haveSong || d.rev !== S.rev + 1) { needSnapshot(); return; }
  const song = S.song;
  S.rev = d.rev;
  song.rev = d.rev;
  if (Array.isArray(d.cells)) {
    for (const c of d.cells) {
      if (!Array.isArray(c) || c.length < 7) continue;
      const p = c[0], r = c[1], t = c[2];
      if (!isInt(p, 0, MAXPAT - 1) || !isInt(r, 0, ROWS - 1) || !isInt(t, 0, TRACKS - 1)) continue;
      while (song.patterns.length <= p) song.patterns.push(emptyPattern());
      song.patterns[p][r][t] = c.slice(3);
    }
  }
  if (Array.isArray(d.orders)) song.orders = normOrders(d.orders);
  for (const key of ['numPatterns', 'songLength', 'name', 'chipBytes', 'sliceKeys', 'undo', 'redo']) {
    if (d[key] !== undefined) song[key] = d[key];
  }
  let peaksAgain = false;
  if (Array.isArray(d.samples)) {
    for (const smp of d.samples) {
      if (!isObj(smp) || !isInt(smp.slot, 1, 31)) continue;
      const slot = smp.slot;
      const old = song.samples[slot - 1] || emptySample(slot);
      if ((old.length !== smp.length || old.loopStart !== smp.loopStart || old.loopLength !== smp.loopLength ||
           old.name !== smp.name) && slot === S.cur.sample) peaksAgain = true;
      if (old.length !== smp.length) {
        delete S.zoom[slot];
        if (S.range && S.range.slot === slot) S.range = null;
      }
      const sl = isObj(smp.slices) ? smp.slices : {};
      const oldSl = isObj(old.slices) ? old.slices : {};
      if (!sameList(sl.starts, oldSl.starts) || !sl.grid) S.aligned.delete(slot);
      if (S.syn.pending > 0 && S.syn.slot === slot) S.syn.pending--;
      song.samples[slot - 1] = smp;
    }
  }
  if (isObj(d.cursor)) {
    const t = now();
    for (const key of CURSOR_FIELDS) {
      const v = d.cursor[key];
      if (v === undefined || v === S.cur[key]) continue;
      if (S.sentAt[key] !== undefined && t - S.sentAt[key] < CURSOR_HOLD_MS) continue;
      S.cur[key] = v;
      S.sent[key] = v;
    }
  }
  if (isObj(d.info)) {
    if (d.info.op === 'align') { S.aligned.add(S.cur.sample); peaksAgain = true; }
    if (d.info.op === 'import') peaksAgain = true;
    infoMessage(d.info);
  }
  S.busy = false;
  S.lastFile = undefined;
  if (peaksAgain) wantPeaks(true);
  dirty();
}

// A revision gap: forget the song and ask for it again, at most once a second.
function needSnapshot() {
  S.haveSong = false;
  const t = now();
  if (S.askedAt && t - S.askedAt < SNAPSHOT_MS) return;
  S.askedAt = t;
  callOut('uiReady', []);
}

// The playhead keys the page shows or acts on; the editor's timer sends the playhead every
// 33 ms while the host runs, mostly unchanged, and only a change asks for a redraw.
const PH_SHOWN = ['playing', 'pos', 'pattern', 'row', 'speed', 'selected', 'queued', 'slice', 'sliceHits', 'bpm', 'lpb'];

function setPlayhead(p) {
  if (!isObj(p)) return;
  const prevHits = S.ph.sliceHits;
  const before = PH_SHOWN.map(function (key) { return S.ph[key]; });
  const wasFollowing = follow();
  Object.assign(S.ph, p);
  const moved = PH_SHOWN.filter(function (key, i) { return S.ph[key] !== before[i]; });
  let changed = moved.length > 0;
  // Only the row moved: the Main screen's pattern view is all that shows it (and only while it
  // follows the playhead), so the next frame redraws the pattern rows alone, or nothing.
  let rowOnly = moved.length === 1 && moved[0] === 'row';
  if (p.sliceHits !== undefined && p.sliceHits !== prevHits && S.ph.slice >= 0) {
    S.keyLit = { i: S.ph.slice, until: now() + SLICE_LIGHT_MS };
    changed = true;
    rowOnly = false;
  }
  const playing = !!S.ph.playing;
  if (S.wasPlaying && !playing) {
    S.viewLock = false;
    sendCursor({ pos: S.ph.pos, pattern: S.ph.pattern, row: S.ph.row });
  }
  S.wasPlaying = playing;
  if (!changed) return;
  if (!rowOnly || follow() !== wasFollowing) dirty();
  else if (follow() && S.screen === 'main') FR.rows = true;
}

function setHostPpq(n) {
  const shown = hostText();
  S.hostPpq = typeof n === 'number' && Number.isFinite(n) ? n : null;
  if (hostText() !== shown) dirty();
}

// The text of the last scope bytes: the editor's timer sends the same silent scopes again
// and again while nothing plays, and the same text decodes to the bytes already taken.
let scopeText = null;
function setScopes(d) {
  if (!isObj(d)) return;
  let changed = false;
  if (Array.isArray(d.peak)) {
    const peak = [0, 1, 2, 3].map(function (i) {
      const v = d.peak[i];
      return typeof v === 'number' && Number.isFinite(v) ? v : 0;
    });
    if (peak.some(function (v, i) { return v !== S.peak[i]; })) { S.peak = peak; changed = true; }
  }
  const bytes = d.scope === scopeText ? [] : b64(d.scope);
  if (typeof d.scope === 'string') scopeText = d.scope;
  if (bytes.length >= 512) {
    for (let i = 0; i < 512 && !changed; i++) if (bytes[i] !== S.scope[i]) changed = true;
    if (changed) S.scope = bytes.length === 512 ? bytes : bytes.slice(0, 512);
  }
  // No redraw asked for: the next 40-ms frame draws the scopes when they changed.
  if (changed) S.scopeN++;
}

function setSamplePeaks(p) {
  if (!isObj(p) || p.slot !== S.cur.sample) return;
  S.peaks = { slot: p.slot, from: p.from, to: p.to, buckets: p.buckets, data: b64(p.peaks), id: ++peaksSerial };
  dirty();
}

function setPtSafe(r) {
  if (!isObj(r)) return;
  S.ptSafe = { safe: !!r.safe, issues: Array.isArray(r.issues) ? r.issues : [],
    notes: Array.isArray(r.notes) ? r.notes : [] };
  dirty();
}

function setPicker(d) {
  if (!isObj(d) || d.ok === false) return;
  const channels = Number(d.channels) || 0;
  S.picker = d;
  S.pickTop = 0;
  S.pickSel = [0, 1, 2, 3].map(function (t) { return { a: t < channels ? t : -1, b: -1 }; });
  S.busy = false;
  dirty();
}

function songError(text) {
  S.syn.pending = 0;
  const t = text === null || text === undefined || String(text) === '' ? 'unknown error' : String(text);
  if (S.lastFile) {
    S.errN++;
    S.alert = { n: S.errN, text: t };
    S.lastFile = undefined;
  } else {
    S.msgQ.unshift([[t.toUpperCase(), 'hot']]);
    S.msg = null;  // the error shows at once
  }
  S.busy = false;
  dirty();
}

// A file chooser closed, with or without a choice, after the answer to a chosen file: nothing
// is awaited any more (a chooser closed without a choice answers nothing else).
function chooserClosed() {
  S.busy = false;
  S.lastFile = undefined;
  dirty();
}

// Asks for the waveform overview of the cursor's slot (Sample screen only).
function wantPeaks(force) {
  if (S.screen !== 'sample' || !S.haveSong) return;
  const smp = curSmp();
  if (!(smp.length > 0)) { S.peaks = null; S.peaksKey = ''; return; }
  const view = zoomOf(smp.slot);
  const key = [smp.slot, view.from, view.to, smp.length].join(':');
  if (!force && key === S.peaksKey) return;
  S.peaksKey = key;
  if (S.peaks && S.peaks.slot !== smp.slot) S.peaks = null;
  fileAction('requestPeaks', { slot: smp.slot, buckets: 600, from: view.from, to: view.to });
}

// Next theme, with its notice in the scroller.
function themeTap() {
  S.theme = (S.theme + 1) % 4;
  S.msgF = S.f;
  pref('theme', S.theme);
  dirty();
}

// ---- Editing helpers the number fields use ------------------------------------------------

function setPattern(v) {
  const p = clamp(Math.round(v), 0, MAXPAT - 1);
  if (patternSync()) {
    op({ type: 'launch', pattern: p });
  } else {
    op({ type: 'order', pos: shownPos(), pattern: p });
    sendCursor({ pattern: p });
  }
}

function loopOn(smp) { return smp.loopLength > 2; }

const NUMS = {
  pos: { get: function () { return shownPos(); }, min: function () { return 0; },
    max: function () { return Math.max(0, S.song.songLength - 1); }, radix: 10, digits: 4, live: true, step: 1,
    apply: function (v) { sendCursor({ pos: v, pattern: S.song.orders[v] }); } },
  pat: { get: function () { return patternSync() ? S.ph.selected : viewPat(); }, min: function () { return 0; },
    max: function () { return MAXPAT - 1; }, radix: 10, digits: 4, live: false, step: 1, apply: setPattern },
  len: { get: function () { return S.song.songLength; }, min: function () { return 1; },
    max: function () { return 128; }, radix: 10, digits: 4, live: false, step: 1,
    apply: function (v) { op({ type: 'songLength', length: v }); } },
  vol: { get: function () { return curSmp().volume; }, min: function () { return 0; },
    max: function () { return 64; }, radix: 16, digits: 2, live: false, def: 64, step: 1,
    apply: function (v) { op({ type: 'sampleHeader', slot: S.cur.sample, volume: v }); } },
  fine: { get: function () { const f = curSmp().finetune; return f >= 8 ? f - 16 : f; },
    min: function () { return -8; }, max: function () { return 7; }, live: false, def: 0, step: 1, noType: true,
    apply: function (v) { op({ type: 'sampleHeader', slot: S.cur.sample, finetune: v < 0 ? v + 16 : v }); } },
  rate: { get: function () { return S.impRate; }, min: function () { return 0; }, max: function () { return 35; },
    live: true, def: 24, step: 1, noType: true,
    apply: function (v) { S.impRate = v; pref('impRate', v); } },
  gain: { get: function () { return S.impGain * 2; }, min: function () { return -48; }, max: function () { return 48; },
    live: true, def: 0, step: 1, noType: true,
    apply: function (v) { S.impGain = v / 2; pref('impGain', v / 2); } },
  slices: { get: function () {
      if (S.equalN !== null) return S.equalN;
      const sl = curSmp().slices;
      return sl && Array.isArray(sl.starts) ? sl.starts.length : 0;
    }, min: function () { return 1; }, max: function () { return 64; }, radix: 16, digits: 2, live: true, step: 1,
    apply: function (v) { S.equalN = v; } },
  rows: { get: function () { return S.rowsN; }, min: function () { return 1; }, max: function () { return 64; },
    radix: 16, digits: 2, live: true, def: null, step: 1, apply: function (v) { S.rowsN = v; } },
  step: { get: function () { return S.cur.step; }, min: function () { return 0; }, max: function () { return 16; },
    radix: 16, digits: 2, live: true, def: 1, step: 1, apply: function (v) { sendCursor({ step: v }); } },
  lpS: { get: function () { return curSmp().loopStart; }, min: function () { return 0; },
    max: function () { return Math.max(0, curSmp().length - 2); }, radix: 16, digits: 5, live: false, step: 2,
    apply: function (v) {
      const smp = curSmp();
      const start = v - (v % 2);
      const end = loopOn(smp) ? smp.loopStart + smp.loopLength : smp.length;
      let len = end - start;
      if (len < 4) len = Math.min(4, smp.length - start);
      len = Math.max(2, len);
      op({ type: 'sampleHeader', slot: smp.slot, loopStart: start, loopLength: len - (len % 2) });
    } },
  lpL: { get: function () { const smp = curSmp(); return loopOn(smp) ? smp.loopLength : 0; },
    min: function () { return 0; },
    max: function () { const smp = curSmp(); return smp.length - (loopOn(smp) ? smp.loopStart : 0); },
    radix: 16, digits: 5, live: false, step: 2,
    apply: function (v) {
      const smp = curSmp();
      const len = v - (v % 2);
      if (len > 2) op({ type: 'sampleHeader', slot: smp.slot, loopStart: loopOn(smp) ? smp.loopStart : 0, loopLength: len });
      else op({ type: 'sampleHeader', slot: smp.slot, loopStart: 0, loopLength: 2 });
    } },
};

// ---- Number fields ------------------------------------------------------------------------

// One interface over parameter fields ("/..."), instrument fields ("y.") and NUMS.
function numDef(key) {
  if (typeof key !== 'string') return null;
  if (key.charAt(0) === '/') {
    const p = PARAMS[key];
    if (!p) return null;
    const d = PNUM[key.slice(PARAM_ROOT.length)];
    return { get: function () { return S.params[key]; }, min: function () { return p.min; },
      max: function () { return p.max; }, radix: 10, digits: d || 3, live: true, def: p.def, step: 1,
      noType: false, apply: function (v) { setP(key, v); } };
  }
  if (key.slice(0, 2) === 'y.') return typeof instrNumDef === 'function' ? instrNumDef(key) : null;
  return Object.prototype.hasOwnProperty.call(NUMS, key) ? NUMS[key] : null;
}

function numValue(key) {
  const d = numDef(key);
  if (!d) return null;
  if (!d.live && Object.prototype.hasOwnProperty.call(S.preview, key)) return S.preview[key];
  const v = d.get();
  return v === undefined ? null : v;
}

function numSet(key, v, final) {
  const d = numDef(key);
  if (!d || typeof v !== 'number' || !Number.isFinite(v)) return;
  const x = clamp(Math.round(v), d.min(), d.max());
  if (d.live) {
    delete S.preview[key];
    if (x !== d.get()) d.apply(x);
  } else if (final) {
    delete S.preview[key];
    if (x !== d.get()) d.apply(x);
  } else {
    S.preview[key] = x;
  }
  dirty();
}

function numStep(key, dir) {
  const d = numDef(key);
  if (!d) return;
  let base = numValue(key);
  if (base === null || base === undefined) base = key === 'rows' ? 0 : d.min();
  numSet(key, base + dir * (d.step || 1), true);
}

function numCommitEdit() {
  const e = S.numEdit;
  if (!e) return;
  S.numEdit = null;
  const d = numDef(e.key);
  if (d && e.buf !== '') {
    const v = parseInt(e.buf, d.radix || 10);
    if (Number.isFinite(v)) numSet(e.key, v, true);
  }
  dirty();
}

// A field's text and colours: while typed into, the buffer and underscores in cursor colours.
function fieldView(key, text, k, base) {
  const e = S.numEdit;
  if (e && e.key === key) {
    const d = numDef(key);
    const w = d && d.digits ? d.digits : e.buf.length;
    return { t: e.buf + '_'.repeat(Math.max(0, w - e.buf.length)), bg: k.cursor, fg: k.curFg };
  }
  const b = base || {};
  return { t: text, bg: b.bg, fg: b.fg };
}

// ---- Values builders ------------------------------------------------------------------------
// Each returns a fresh object on every render; the templates name only what these hold.

// ---- Bevels and button looks ----------------------------------------------------------------

function raised(k) { return 'border-color:' + k.hi + ' ' + k.lo + ' ' + k.lo + ' ' + k.hi; }
function sunken(k) { return 'border-color:' + k.lo + ' ' + k.hi + ' ' + k.hi + ' ' + k.lo; }
function panelSt(k) { return 'background:' + k.panel + ';border-color:' + k.panelHi + ' ' + k.lo + ' ' + k.lo + ' ' + k.panelHi; }
// A raised button, unlit or lit (on the given colour, cursor colours by default).
function btnSt(k, lit, litBg) {
  if (lit) {
    return 'background:' + (litBg || k.cursor) + ';color:' + k.curFg + ';border-color:' + k.cursorHi + ' ' +
      k.cursorLo + ' ' + k.cursorLo + ' ' + k.cursorHi;
  }
  return 'background:' + k.btn + ';color:' + k.text + ';' + raised(k);
}
function valSt(k) { return 'background:' + k.field + ';color:' + k.value + ';' + sunken(k); }
function fieldSt(v) { return 'background:' + (v.bg || 'transparent') + ';color:' + (v.fg || 'inherit'); }
// The shown name of a cycle parameter's value.
function optName(id) {
  const p = PARAMS[PARAM_ROOT + id];
  const v = P(id);
  return p && p.opts && v !== undefined ? (p.opts[v] || '') : '';
}
// A number field's view: the value in its digits, or the typing buffer.
function numView(key, k, base, text) {
  const v = numValue(key);
  const d = numDef(key);
  let t = text;
  if (t === undefined) {
    t = v === null || v === undefined || !d ? '' : digits(v, d.digits || 2, d.radix || 10);
  }
  const fv = fieldView(key, t, k, base);
  return { t: fv.t, st: fieldSt(fv) };
}

// ---- Pattern editing -------------------------------------------------------------------------

const FIELD_X = [0, 32, 40, 56, 64, 72];
const FIELD_W = [24, 8, 8, 8, 8, 8];

function selOnShown() { return S.sel && S.sel.pattern === viewPat() ? S.sel : null; }
function selRange() {
  const s = selOnShown();
  if (s) return { pattern: s.pattern, row0: s.r0, row1: s.r1, track0: s.t0, track1: s.t1 };
  const r = viewRow();
  return { pattern: viewPat(), row0: r, row1: r, track0: S.cur.track, track1: S.cur.track };
}
function patBase() {
  if (patternSync() && S.ph.queued >= 0) return S.ph.queued;
  return numValue('pat');
}
function transport(mode) {
  if (mode === 'stop') op({ type: 'transport', mode: 'stop' });
  else if (mode === 'song') op({ type: 'transport', mode: 'song', pos: S.cur.pos });
  else op({ type: 'transport', mode: 'pattern', pattern: patternSync() ? S.ph.selected : viewPat() });
  if (mode !== 'stop') S.lastMode = mode;
  dirty();
}
function advance() {
  if (follow()) return;
  sendCursor({ row: ((S.cur.row + S.cur.step) % ROWS + ROWS) % ROWS });
}
function writeNote(n) {
  const note = keyName(n);
  const track = S.cur.track, sample = S.cur.sample;
  op({ type: 'cell', pattern: viewPat(), row: viewRow(), track: track, note: note, sample: sample });
  op({ type: 'jam', note: note, track: track, sample: sample });
  advance();
}
function writeNibble(d) {
  const c = cellAt(viewPat(), viewRow(), S.cur.track);
  const smp = Number(c[1]) || 0, cmd = Number(c[2]) || 0, par = Number(c[3]) || 0;
  const o = { type: 'cell', pattern: viewPat(), row: viewRow(), track: S.cur.track };
  switch (S.field) {
    case 1: o.sample = d * 16 + (smp & 15); break;
    case 2: o.sample = (smp >> 4) * 16 + d; break;
    case 3: o.cmd = d; break;
    case 4: o.param = d * 16 + (par & 15); break;
    case 5: o.param = ((par >> 4) & 15) * 16 + d; break;
    default: return;
  }
  if (o.sample !== undefined && o.sample > 31) return;
  op(o);
  advance();
}
function moveRow(r) {
  if (follow()) return;
  sendCursor({ row: ((r % ROWS) + ROWS) % ROWS });
}
function moveField(d) {
  const col = ((S.cur.track * 6 + S.field + d) % 24 + 24) % 24;
  S.field = col % 6;
  const t = Math.floor(col / 6);
  if (t !== S.cur.track) sendCursor({ track: t });
  dirty();
}
function extendSel(dr, dt) {
  let s = selOnShown();
  if (!s) {
    const r = viewRow();
    s = { pattern: viewPat(), ar: r, at: S.cur.track, cr: r, ct: S.cur.track };
  }
  s.cr = clamp(s.cr + dr, 0, ROWS - 1);
  s.ct = clamp(s.ct + dt, 0, TRACKS - 1);
  setSel(s);
  const f = {};
  if (dr !== 0 && !follow()) f.row = s.cr;
  if (dt !== 0) f.track = s.ct;
  sendCursor(f);
}
function setSel(s) {
  S.sel = { pattern: s.pattern, ar: s.ar, at: s.at, cr: s.cr, ct: s.ct,
    r0: Math.min(s.ar, s.cr), r1: Math.max(s.ar, s.cr), t0: Math.min(s.at, s.ct), t1: Math.max(s.at, s.ct) };
  dirty();
}

// Picks a sample slot for the cursor (sample list, names, the sample screens).
function pickSample(slot) {
  const s = clamp(Math.round(slot), 1, 31);
  if (s !== S.cur.sample) { S.sliceSel = 0; S.equalN = null; }
  sendCursor({ sample: s });
  wantPeaks(false);
}
// Shows one of the three screens; typing ends there.
function showScreen(name) {
  if (name !== 'main' && name !== 'sample' && name !== 'instr') return;
  S.sel = null;
  endTyping(false);
  S.screen = name;
  applyScreens();
  wantPeaks(false);
  dirty();
}
// Ends number and name typing; apply decides whether the typed text is kept.
function endTyping(apply) {
  if (S.numEdit) { if (apply) numCommitEdit(); else S.numEdit = null; }
  if (S.nameEdit) { if (apply) nameCommit(); else S.nameEdit = null; }
  dirty();
}
function nameCommit() {
  const e = S.nameEdit;
  if (!e) return;
  S.nameEdit = null;
  if (e.kind === 'sample') {
    if (e.text !== String(smpOf(e.slot).name || '')) op({ type: 'sampleHeader', slot: e.slot, name: e.text });
  } else if (e.text !== String(S.song.name || '')) {
    op({ type: 'songName', name: e.text });
  }
  dirty();
}

// ---- Main screen values ----------------------------------------------------------------------

function chipText(b) {
  const kib = Math.ceil(b / 1024);
  return kib < 1000 ? kib + 'K' : (b / 1048576).toFixed(1) + 'M';
}
function followList() {
  const slot = clamp(Math.round(Number(S.cur.sample) || 1), 1, 31);
  if (slot !== S.lastSmp) {
    if (slot - 1 < S.smpTop) S.smpTop = slot - 1;
    else if (slot - 1 > S.smpTop + 4) S.smpTop = slot - 5;
    S.lastSmp = slot;
  }
  S.smpTop = clamp(S.smpTop, 0, 26);
}
function smpRow(k, slot) {
  const smp = smpOf(slot);
  const synth = isObj(smp.synth);
  const wide = smp.bits === 14;
  // At most 17 characters: a blank always stands before the length column.
  const name = SANE(smp.name, synth || wide ? 14 : 17).padEnd(18);
  const on = slot === S.cur.sample;
  return {
    slot: slot, top: 8 * (slot - 1 - S.smpTop),
    t: hex(slot, 2) + ' ' + name + hex(smp.length, 5) + '  ' + hex(smp.volume, 2),
    badge: synth ? 'SY' : wide ? '14' : '',
    st: 'background:' + (on ? k.cursor : 'transparent') + ';color:' + (on ? k.curFg : k.text),
    badgeFg: on ? k.curDim : k.dim,
  };
}
function mutedTrack(t) {
  if (P('T' + (t + 1) + '/Mute')) return true;
  let anySolo = false;
  for (let i = 1; i <= 4; i++) if (P('T' + i + '/Solo')) anySolo = true;
  return anySolo && !P('T' + (t + 1) + '/Solo');
}
function fxCol(k, cls) { return cls === 'p' ? k.fxP : cls === 'v' ? k.fxV : cls === 'f' ? k.fxF : k.empty; }
const BLANK_CELLS = [0, 1, 2, 3].map(function (t) {
  return { x: 68 + 152 * t, note: '', smp: '', fx: '', nFg: 'transparent', sFg: 'transparent', fFg: 'transparent', bg: 'transparent' };
});
function patternRows(k) {
  const pat = viewPat(), shown = viewRow();
  const sel = selOnShown();
  const rows = [];
  const muted = [0, 1, 2, 3].map(mutedTrack);
  for (let i = 0; i < 16; i++) {
    const r = shown - 8 + i;
    const top = 96 + 8 * i;
    // A line past either end of the pattern keeps its four cells, blank: the view is drawn in
    // place, so playing on across a pattern's ends makes and drops no elements.
    if (r < 0 || r >= ROWS) { rows.push({ top: top, bg: 'transparent', num: '', numFg: k.dim, cells: BLANK_CELLS }); continue; }
    const curLine = i === 8;
    const beat = r % 4 === 0;
    const cells = [];
    for (let t = 0; t < TRACKS; t++) {
      const c = cellAt(pat, r, t);
      const note = typeof c[0] === 'string' ? SANE(c[0], 3).padEnd(3) : '---';
      const smp = Number(c[1]) || 0, cmd = Number(c[2]) || 0, par = Number(c[3]) || 0;
      const inSel = sel && r >= sel.r0 && r <= sel.r1 && t >= sel.t0 && t <= sel.t1;
      let nFg, sFg, fFg;
      if (curLine) { nFg = k.curFg; sFg = k.curDim; fFg = k.curDim; }
      else if (muted[t]) { nFg = sFg = fFg = k.mute; }
      else {
        nFg = note === '---' ? k.empty : k.note;
        sFg = smp === 0 ? k.empty : k.text;
        fFg = fxCol(k, fxClass(cmd, par));
      }
      cells.push({ x: 68 + 152 * t, note: note, smp: hex(smp, 2), fx: hex(cmd, 1) + hex(par, 2),
        nFg: nFg, sFg: sFg, fFg: fFg, bg: inSel ? k.sel : 'transparent' });
    }
    rows.push({ top: top, bg: curLine ? k.cursor : beat ? k.beat : 'transparent', num: hex(r, 2),
      numFg: curLine ? k.curFg : beat ? k.value : k.dim, cells: cells });
  }
  return rows;
}
// A scope's bars: column x (0..n-1) shows the scope byte at(x), v = byte / 127 clamped to
// -1..1, h = round(|v| x 11); the bar starts at 13 - h for v >= 0, at 13 otherwise, and is
// max(1, h) high. The bars are background layers of one element, one solid layer a bar (every
// edge on whole pixels): a frame rewrites one style per scope, not one per bar, and the web
// view fills rectangles where a clip shape would be rasterised anew for every frame.
function scopeLayers(n, at, col) {
  const fill = 'linear-gradient(' + col + ',' + col + ') ';
  const out = [];
  for (let x = 0; x < n; x++) {
    const v = clamp((at(x) || 0) / 127, -1, 1);
    const h = Math.round(Math.abs(v) * 11);
    out.push(fill + x + 'px ' + (v >= 0 ? 13 - h : 13) + 'px / 1px ' + Math.max(1, h) + 'px no-repeat');
  }
  return 'background:' + out.join(',');
}
function scopeVals(k) {
  const out = [];
  for (let t = 0; t < TRACKS; t++) {
    const bars = scopeLayers(66, function (x) { return S.scope[t * 128 + Math.floor(x * 128 / 66)]; }, k.trace);
    const pk = Number(S.peak[t]) || 0;
    const m = clamp(Math.round(pk * 26), 0, 26);
    out.push({ x: 6 + 78 * t, mx: 74 + 78 * t, bars: bars,
      meter: 'top:' + (26 - m) + 'px;height:' + m + 'px;background:' + (m > 20 ? k.hot : m > 14 ? k.warm : k.ok) });
  }
  return out;
}
function hostText() {
  if (S.hostPpq === null) return 'HOST \u25ba BAR ---\u00b7-';
  const q = Math.max(0, S.hostPpq);
  return 'HOST \u25ba BAR ' + pad(Math.floor(q / 4) + 1, 3) + '\u00b7' + (Math.floor(q % 4) + 1);
}
function playLit() {
  const playing = !!S.ph.playing;
  const patt = playing && (patternSync() || S.lastMode === 'pattern');
  return { song: playing && !patt, patt: patt, stop: !playing };
}
function mainScrollText() {
  const song = S.song;
  let t = "VEXILO '27 \u00b7 ";
  const name = SANE(song.name, 20);
  if (name.trim() !== '') t += name + ' \u00b7 ';
  const playing = !!S.ph.playing;
  t += (playing ? 'PLAYING' : 'STOPPED') + ' POS ' + pad(playing ? S.ph.pos : S.cur.pos, 2) +
    ' / PATT ' + pad(playing ? S.ph.pattern : viewPat(), 2) + ' \u00b7 ';
  if (patternSync()) {
    const ch = P('Sync/Pattern_Channel');
    t += 'PATTERN SYNC \u00b7 CH ' + pad(ch === undefined ? 16 : ch, 2) + ' \u00b7 C3 = 00 \u00b7 ';
  }
  t += reportLine();
  t += 'A QUORVANE PRODUCTION \u00b7 FOUR PAULA VOICES \u00b7 PROTRACKER 2.3D REPLAYER \u00b7 LOCKED TO YOUR DAW TO THE SAMPLE' +
    ' \u00b7 4 OUTPUTS \u00b7 MIDI OUT PER TRACK \u00b7 GREETINGS TO ALL TRACKERS, CODERS, GRAPHICIANS AND SWAPPERS \u00b7      ';
  return t.toUpperCase();
}
function reportLine() {
  const r = S.ptSafe;
  let t = '';
  const txt = function (x) { return SANE(x, 200); };
  if (!r.safe) t += 'NOT PT-SAFE: ' + r.issues.map(txt).join(' \u00b7 ') + ' \u00b7 ';
  if (r.notes.length > 0) t += r.notes.map(txt).join(' \u00b7 ') + ' \u00b7 ';
  return t;
}

function mainVals(k) {
  followList();
  const lit = playLit();
  const chip = Math.max(0, Number(S.song.chipBytes) || 0);
  const bar = clamp(Math.round(chip / 524288 * 40), 0, 40);
  const smps = [];
  for (let i = 1; i <= 5; i++) smps.push(smpRow(k, S.smpTop + i));
  const tracks = [];
  for (let t = 0; t < TRACKS; t++) {
    const n = 'T' + (t + 1) + '/';
    const route = P(n + 'Route') | 0;
    tracks.push({
      mute: btnSt(k, !!P(n + 'Mute')), solo: btnSt(k, !!P(n + 'Solo'), k.warm), out: optName(n + 'Out_Mode'),
      ch: numView(PARAM_ROOT + n + 'MIDI_Channel', k, { fg: k.label }),
      bits: [0, 1, 2, 3].map(function (b) {
        const on = (route >> b) & 1;
        return 'background:' + (on ? k.note : k.header) + ';color:' + (on ? k.curFg : k.dim);
      }),
    });
  }
  const nextOn = nextShown();
  const led = P('Board/LED');
  const fld = { bg: k.field, fg: k.value };
  FR.text = mainScrollText();
  return {
    k: k, themeTap: themeTap,
    panel: panelSt(k), val: valSt(k),
    scroll: scrollerView(scrollerChars(k, FR.text, 392), 392),
    prefsBtn: btnSt(k, false),
    F: {
      pos: numView('pos', k, { bg: k.field, fg: patternSync() ? k.dim : k.value }),
      pat: numView('pat', k, fld), len: numView('len', k, fld),
      lpb: numView(PARAM_ROOT + 'Sync/LPB', k, fld),
    },
    btn: btnSt(k, false),
    speed: pad(S.ph.speed, 2), bpm: String(Math.round(Number(S.ph.bpm) || 0)).padEnd(3).slice(0, 3),
    host: hostText(),
    next: nextOn ? 'NEXT ' + pad(S.ph.queued, 2) : '', nextFg: nextFg(k),
    playSt: btnSt(k, lit.song), playPattSt: btnSt(k, lit.patt), stopSt: btnSt(k, lit.stop),
    editSt: btnSt(k, !!S.cur.edit, k.hot), recSt: btnSt(k, !!S.cur.record, k.hot),
    timing: S.cur.recTick ? 'TICK' : 'QUANT', velSt: btnSt(k, !!S.cur.recVel, k.warm),
    sync: optName('Sync/Mode'), oct: String(S.cur.octave),
    chipBar: 'width:' + bar + 'px;background:' + (chip > 524288 ? k.hot : chip > 393216 ? k.warm : k.ok),
    chip: chipText(chip), bits: optName('Board/Paula_Bits'), smps: smps,
    tracks: tracks, levels: levelVals(), rows: patternRows(k), cursorBox: cursorBox(k),
    scopes: scopeVals(k),
    model: optName('Board/Model'), led: optName('Board/LED'), clock: optName('Board/Clock'),
    stereo: optName('Board/Stereo'), voicing: optName('Board/Voicing'),
    ptLamp: S.ptSafe.safe ? k.ok : k.lampOff, pwr: led === 2 ? k.hot : led === 1 ? k.lampOff : k.warm,
    openPrefs: function () { S.ov.prefs = true; dirty(); },
    openPtSafe: function () { S.ov.pt = true; dirty(); },
    openSample: function () { showScreen('sample'); },
    posUp: function () { numStep('pos', 1); }, posDn: function () { numStep('pos', -1); },
    patUp: function () { setPattern(patBase() + 1); }, patDn: function () { setPattern(patBase() - 1); },
    lenUp: function () { numStep('len', 1); }, lenDn: function () { numStep('len', -1); },
    play: function () { transport('song'); }, playPatt: function () { transport('pattern'); },
    stop: function () { transport('stop'); },
    edit: function () { sendCursor({ edit: !S.cur.edit }); },
    rec: function () { sendCursor({ record: !S.cur.record }); },
    cycleTiming: function () { setRecPref('recTick', !S.cur.recTick); },
    vel: function () { setRecPref('recVel', !S.cur.recVel); },
    octUp: function () { sendCursor({ octave: clamp(S.cur.octave + 1, 1, 3) }); },
    octDn: function () { sendCursor({ octave: clamp(S.cur.octave - 1, 1, 3) }); },
  };
}
function nextShown() { return patternSync() && S.ph.queued >= 0; }
// NEXT blinks while it is shown.
function nextFg(k) { return nextShown() && S.f % 12 < 7 ? k.warm : k.dim; }
function levelVals() {
  return [0, 1, 2, 3].map(function (t) { return clamp(Math.round((Number(S.peak[t]) || 0) * 64), 0, 64); });
}
// What a frame changes on the Main screen, in two parts of the screen: above the pattern view
// the scroller, the blinking NEXT and the track levels; below it the scopes with their meters
// (levels and scopes only when new ones came).
function mainFrameVals(k, part) {
  if (part === 0) {
    const v = { scroll: scrollerView(scrollerChars(k, FR.text, 392), 392), nextFg: nextFg(k) };
    if (FR.levelN !== S.scopeN) { FR.levelN = S.scopeN; v.levels = levelVals(); }
    return v;
  }
  if (FR.scopeN.main === S.scopeN) return {};
  FR.scopeN.main = S.scopeN;
  return { scopes: scopeVals(k) };
}
// Timing and VEL: the pair becomes the remembered preference pair; the changed one is stored.
function setRecPref(key, v) {
  sendCursor({ [key]: v });
  S.prefRec = { recTick: S.cur.recTick, recVel: S.cur.recVel };
  pref(key, v ? 1 : 0);
}
function cursorBox(k) {
  if (viewRow() < 0 || viewRow() >= ROWS) return 'display:none';
  const f = clamp(S.field, 0, 5);
  return 'left:' + (68 + 152 * S.cur.track + FIELD_X[f] - 1) + 'px;width:' + (FIELD_W[f] + 2) + 'px;background:' +
    (S.cur.edit ? k.hot : k.cursorHi);
}

// ---- Scroller ----------------------------------------------------------------------------------

const THEME_NOTICE_FRAMES = 90;
// One frame of the title scroller: the theme notice, a message, or the screen's text.
function scrollerChars(k, text, width) {
  const f = S.f;
  const out = [];
  const sine = function (x) { return 6 + Math.round(4 * Math.sin(x / width * 3 * Math.PI + 0.12 * f)); };
  if (S.msgF !== undefined && f >= S.msgF && f - S.msgF < THEME_NOTICE_FRAMES) {
    const t = 'COLOUR CYCLE: ' + k.name;
    const x0 = Math.round((width - 8 * t.length) / 2);
    for (let i = 0; i < t.length; i++) {
      out.push({ c: t.charAt(i), x: x0 + 8 * i, y: 6 + Math.round(4 * Math.sin(0.6 * i + 0.35 * f)), col: k.scroll });
    }
    return out;
  }
  if (!S.msg && S.msgQ.length > 0) S.msg = { segs: S.msgQ.shift(), f0: f };
  if (S.msg) {
    const chars = [];
    for (const seg of S.msg.segs) {
      const col = Array.isArray(seg) && THEME_KEYS.indexOf(seg[1]) >= 0 ? k[seg[1]] : k.scroll;
      const s = Array.isArray(seg) ? String(seg[0]) : '';
      for (const c of s) chars.push([c, col]);
    }
    const x0 = width - 2 * (f - S.msg.f0);
    if (x0 + 8 * chars.length < -8) {
      S.msg = null;
      if (S.msgQ.length > 0) return scrollerChars(k, text, width);
    } else {
      for (let i = 0; i < chars.length; i++) {
        const x = x0 + 8 * i;
        if (x >= -8 && x <= width) out.push({ c: chars[i][0], x: x, y: sine(x), col: chars[i][1] });
      }
      return out;
    }
  }
  const n = text.length;
  if (n === 0) return out;
  const sx = (2 * f) % (8 * n);
  for (let i = 0; i < 2 * n; i++) {
    const x = 8 * i - sx;
    if (x >= -8 && x <= width) out.push({ c: text.charAt(i % n), x: x, y: sine(x), col: k.scroll });
  }
  return out;
}

// The scroller's characters stand 8 pixels apart: they are drawn in cells of a strip that
// moves as a whole, so a frame moves one element and writes only the characters whose
// height or letter changed. The strip keeps as many cells as a box of width can show (the
// ones past the text stay empty), so that no frame adds or removes an element, and reaches
// the box's right edge, so that the web view repaints one box for it, not one per character.
// It spans only the rows the characters can reach (y 2 to 10, 8 high): 2 to 18 of the box.
function scrollerCells(width) { return Math.floor((width + 8) / 8) + 1; }
function scrollerView(chars, width) {
  const x = chars.length ? chars[0].x : 0;
  const cells = chars.map(function (ch, j) { return { c: ch.c, x: 8 * j, y: ch.y - 2, col: ch.col }; });
  for (let j = cells.length; j < scrollerCells(width); j++) cells.push({ c: '', x: 8 * j, y: 4, col: 'transparent' });
  return { x: x, w: Math.max(0, width - x), chars: cells };
}

// ---- Sample screen ---------------------------------------------------------------------------

const SMP_SCROLL = 'SAMPLE EDIT \u00b7 BEAT SLICER \u00b7 AUTO-SLICE ON THE HITS \u00b7 SNAP TO THE 9xx GRID AND THE BREAK PLAYS ON A REAL A500' +
  ' \u00b7 ALIGN 9xx PUTS EVERY HIT EXACTLY ON A 9xx STEP \u00b7 NUDGE ANY SLICE BY A SAMPLE, A WORD OR A 9xx STEP' +
  ' \u00b7 MAP SLICES TO KEYS \u00b7 GATE STOPS EACH KEY AT ITS SLICE END \u00b7      ';
const KEY_MS = 150;

function smpLen(smp) { const n = Number(smp.length); return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0; }
function isSynth(smp) { return isObj(smp.synth); }
// Slice starts as numbers; the native side keeps at most 64, the page draws no more than 256.
function startsOf(smp) {
  const sl = isObj(smp.slices) && Array.isArray(smp.slices.starts) ? smp.slices.starts.slice(0, 256) : [];
  return sl.map(function (v) { return Math.max(0, Math.floor(Number(v) || 0)); });
}
function slicesOf(smp) { return isObj(smp.slices) ? smp.slices : {}; }
// The slot's waveform view, reset to the whole sample when missing or no longer fitting.
function zoomOf(slot) {
  const len = smpLen(smpOf(slot));
  let z = S.zoom[slot];
  if (!z || z.to > len || z.to - z.from < 2 || z.from < 0) { z = { from: 0, to: len }; S.zoom[slot] = z; }
  return z;
}
function selSlice() {
  const n = startsOf(curSmp()).length;
  return n === 0 ? -1 : clamp(S.sliceSel, 0, n - 1);
}
function sliceSpan(i) {
  const smp = curSmp();
  const st = startsOf(smp);
  if (i < 0 || i >= st.length) return null;
  return { s0: st[i], s1: i + 1 < st.length ? st[i + 1] : smpLen(smp) };
}
function waveX(b, z) { return 20 + Math.round((b - z.from) / Math.max(1, z.to - z.from) * 600); }
function byteAt(x) {
  const smp = curSmp();
  const z = zoomOf(smp.slot);
  return clamp(Math.round(z.from + (x - 20) / 600 * (z.to - z.from)), 0, Math.max(0, smpLen(smp) - 2));
}
function sliceAtByte(b) {
  const st = startsOf(curSmp());
  let found = -1;
  for (let i = 0; i < st.length; i++) if (st[i] <= b) found = i;
  return found;
}
function rangeOn(slot) { return S.range && S.range.slot === slot && S.range.b !== S.range.a ? S.range : null; }

function sliceOp(o) {
  if (o.action === 'auto') S.autoSlot = S.cur.sample;
  else if (['snap', 'keys', 'gate', 'align', 'note'].indexOf(o.action) < 0) S.autoSlot = null;
  op(Object.assign({ type: 'slice', slot: S.cur.sample }, o));
}
function sampleEdit(action, needsRange) {
  const r = rangeOn(S.cur.sample);
  if (needsRange && !r) { message([['SELECT A RANGE FIRST: DRAG ACROSS THE WAVEFORM', 'warm']]); return; }
  const o = { type: 'sampleEdit', slot: S.cur.sample, action: action };
  if (r) { o.from = Math.min(r.a, r.b); o.to = Math.max(r.a, r.b); }
  op(o);
}
function sensTo(v) {
  const s = clamp(Math.round(v), 1, 5);
  if (s === S.sens) return;
  S.sens = s;
  pref('sens', s);
  const smp = curSmp();
  if (S.autoSlot === smp.slot && smpLen(smp) > 0 && !isSynth(smp)) {
    S.equalN = null;
    sliceOp({ action: 'auto', sens: s });
  }
  dirty();
}
function aligned(smp) {
  const sl = slicesOf(smp);
  return typeof sl.aligned === 'boolean' ? sl.aligned : S.aligned.has(smp.slot);
}
function clockHz() { return CLOCKS[P('Board/Clock') === 1 ? 1 : 0]; }

// Columns of the wave from peaks of any range, where they overlap the view; cached.
function waveCols(k, smp, z, sp) {
  const pk = S.peaks;
  const key = [pk ? pk.id : 0, z.from, z.to, sp ? sp.s0 : -1, sp ? sp.s1 : -1, S.theme, smpLen(smp)].join(':');
  if (S.waveCache && S.waveCache.key === key) return S.waveCache.cols;
  const cols = [];
  if (pk && pk.slot === smp.slot && pk.buckets > 0 && pk.to > pk.from && Array.isArray(pk.data)) {
    const rs = pk.to - pk.from;
    const nb = Math.min(Math.floor(pk.buckets), Math.floor(pk.data.length / 2));
    const span = z.to - z.from;
    for (let x = 0; x < 600 && nb > 0; x++) {
      const b0 = z.from + x * span / 600, b1 = z.from + (x + 1) * span / 600;
      let j0 = Math.floor((b0 - pk.from) / rs * nb);
      let j1 = Math.ceil((b1 - pk.from) / rs * nb) - 1;
      if (j1 < 0 || j0 >= nb) continue;
      j0 = clamp(j0, 0, nb - 1);
      j1 = clamp(Math.max(j1, j0), 0, nb - 1);
      let mn = 127, mx = -128;
      for (let j = j0; j <= j1; j++) { mn = Math.min(mn, pk.data[2 * j]); mx = Math.max(mx, pk.data[2 * j + 1]); }
      const upx = Math.round(Math.max(0, mx) / 128 * 29), dn = Math.round(Math.max(0, -mn) / 128 * 29);
      const mid = (b0 + b1) / 2;
      const inSl = sp && mid >= sp.s0 && mid < sp.s1;
      cols.push({ st: 'left:' + (20 + x) + 'px;top:' + (97 - upx) + 'px;height:' + Math.max(1, upx + dn + 1) + 'px;background:' +
        (inSl ? k.scroll : k.trace) });
    }
  }
  S.waveCache = { key: key, cols: cols };
  return cols;
}
// The waveform box's right border (16 + 608 - 1): what the box draws stays left of it.
const WAVE_BOX_RIGHT = 623;
function rulerTicks(smp, z) {
  if (smpLen(smp) === 0) return [];
  const span = z.to - z.from;
  let step = 256;
  while (span / step > 16) step *= 2;
  const out = [];
  for (let b = Math.ceil(z.from / step) * step; b <= z.to && out.length < 17; b += step) {
    const x = waveX(b, z);
    const n = b / 256;
    const t = hex(n, n > 0xFF ? 3 : 2);
    // A label that would cross the box's right border is left out: cut to the characters
    // that fit, it would read as another position.
    out.push({ x: x, lx: x + 2, t: x + 2 + 8 * t.length <= WAVE_BOX_RIGHT ? t : '' });
  }
  return out;
}
function markerVals(k, smp, z, sel) {
  const st = startsOf(smp).slice();
  const dm = S.dragMarker && S.dragMarker.slot === smp.slot ? S.dragMarker : null;
  if (dm && dm.index < st.length) st[dm.index] = dm.at;
  const lines = [], labels = [];
  let lastShown = -Infinity;
  for (let i = 0; i < st.length; i++) {
    const b = st[i];
    const inView = b >= z.from && b <= z.to;
    if (!inView && !(dm && dm.index === i)) continue;
    const x = clamp(waveX(b, z), 20, 620);
    const on = i === sel;
    lines.push({ st: 'left:' + x + 'px;background:' + (on ? k.cursor : k.warm) });
    let show = on;
    if (!on && x - lastShown >= 16) {
      const nx = i + 1 < st.length ? clamp(waveX(st[i + 1], z), 20, 620) : Infinity;
      show = !(i + 1 === sel && nx - x < 16);
    }
    if (show) lastShown = x;
    labels.push({ i: i, t: show ? hex(i + 1, 2) : '', st: 'left:' + x + 'px;width:' + (show ? 16 : 3) + 'px;background:' +
      (on ? k.cursor : k.field) + ';color:' + (on ? k.curFg : k.value) });
  }
  return { lines: lines, labels: labels };
}
// The loop as shown: a tab drag's preview, else the slot's loop (the whole sample when off).
function loopView(smp) {
  const len = smpLen(smp);
  const dl = S.dragLoop && S.dragLoop.slot === smp.slot ? S.dragLoop : null;
  if (dl) return { on: true, start: dl.start, end: dl.end };
  if (loopOn(smp)) return { on: true, start: smp.loopStart, end: smp.loopStart + smp.loopLength };
  return { on: false, start: 0, end: len };
}
function sampleVals(k) {
  // The cursor's slot may change by a delta too; an unchanged view asks for nothing.
  wantPeaks(false);
  const smp = curSmp();
  const slot = smp.slot;
  const len = smpLen(smp);
  const synth = isSynth(smp);
  const plain = len > 0 && !synth;
  const z = zoomOf(slot);
  const sel = selSlice();
  const sp = sliceSpan(sel);
  const sl = slicesOf(smp);
  const st = startsOf(smp);
  const lv = loopView(smp);
  const fld = { bg: k.field, fg: k.value };
  const name = smpNameView(k, smp, smpNameMax(smp));
  const badge = S.nameEdit && S.nameEdit.kind === 'sample' ? '' : synth ? 'SY' : smp.bits === 14 ? '14' : '';
  const chip = Math.max(0, Number(S.song.chipBytes) || 0);
  const rate = clamp(S.impRate, 0, 35);
  const g = S.impGain;
  // Waveform overlays.
  const loopLines = [];
  if (lv.on) {
    for (const b of [lv.start, lv.end]) if (b >= z.from && b <= z.to) loopLines.push({ st: 'left:' + clamp(waveX(b, z), 20, 620) + 'px' });
  }
  const tabs = [];
  if (plain) {
    if (lv.start >= z.from && lv.start <= z.to) tabs.push({ w: 's', label: 'Loop start', st: 'left:' + clamp(waveX(lv.start, z), 16, 617) + 'px' });
    if (lv.end >= z.from && lv.end <= z.to) tabs.push({ w: 'e', label: 'Loop end', st: 'left:' + clamp(waveX(lv.end, z) - 7, 16, 617) + 'px' });
  }
  let note = '';
  if (len === 0) note = 'SLOT ' + hex(slot, 2) + ' IS EMPTY \u00b7 LOAD FILE IMPORTS A SAMPLE';
  else if (!S.peaks || S.peaks.slot !== slot) note = 'READING ...';
  const r = rangeOn(slot);
  let rangeBox = null;
  if (r) {
    const a = Math.min(r.a, r.b), b = Math.max(r.a, r.b);
    if (b >= z.from && a <= z.to) {
      const x0 = clamp(waveX(a, z), 20, 620), x1 = clamp(waveX(b, z), 20, 620);
      rangeBox = { st: 'left:' + x0 + 'px;width:' + Math.max(1, x1 - x0) + 'px;border-color:' + k.warm };
    }
  }
  const mk = markerVals(k, smp, z, sel);
  const selSpan = sp && sp.s1 >= z.from && sp.s0 <= z.to ? (function () {
    const x0 = waveX(Math.max(sp.s0, z.from), z), x1 = waveX(Math.min(sp.s1, z.to), z);
    return 'left:' + x0 + 'px;width:' + Math.max(1, x1 - x0) + 'px;background:' + k.sel;
  })() : 'display:none';
  // Slice panel.
  let nine = '--', nineFg = k.dim;
  if (sp) {
    if (sp.s0 > 0xFF00) { nine = '--'; nineFg = k.warm; }
    else { nine = hex(sp.s0 / 256, 2); nineFg = sp.s0 % 256 === 0 ? k.ok : k.hot; }
  }
  const state = sliceState(k, smp);
  FR.past = state.past;
  const period = Number(sl.period) || 214;
  const keys = keyVals(k, smp, sel);
  const txt = function (on) { return btnSt(k, false) + ';color:' + (on ? k.text : k.dim); };
  const fit = S.fit && S.fit.slot === slot ? S.fit : null;
  const lpSv = lv.on ? numView('lpS', k, fld, hex(lv.start, 5)) : numView('lpS', k, { bg: k.field, fg: k.dim }, '00000');
  const lpLv = lv.on ? numView('lpL', k, fld, hex(lv.end - lv.start, 5)) : numView('lpL', k, { bg: k.field, fg: k.dim }, '00000');
  const fineV = numValue('fine');
  FR.text = SMP_SCROLL;
  return {
    k: k, themeTap: themeTap, panel: panelSt(k), btn: btnSt(k, false), val: valSt(k), sunk: sunken(k),
    scroll: scrollerView(scrollerChars(k, FR.text, 326), 326),
    instrSt: btnSt(k, synth), name: name, badge: badge,
    len: hex(len, 5), chip: Math.ceil(chip / 1024) + 'K/512K', chipFg: chip > 524288 ? k.hot : k.value,
    F: {
      vol: numView('vol', k, fld), fine: numView('fine', k, fld, (fineV > 0 ? '+' : '') + fineV),
      rate: numView('rate', k, fld, keyName(rate) + ' ' + Math.round(clockHz() / PER[rate]) + ' HZ'),
      gain: numView('gain', k, fld, (g < 0 ? '-' : '+') + Math.abs(g).toFixed(1) + ' DB'),
      slices: numView('slices', k, { bg: k.field, fg: S.equalN !== null ? k.warm : k.value }),
      rows: numView('rows', k, fld, S.rowsN === null ? '  ' : hex(S.rowsN, 2)),
      lpS: lpSv, lpL: lpLv,
    },
    mode: S.impMode === 1 ? 'CLEAN' : 'CARTRIDGE', norm: S.impNorm ? 'ON' : 'OFF', normSt: btnSt(k, S.impNorm),
    selSpan: selSpan, loopLines: loopLines, cols: waveCols(k, smp, z, sp), note: note,
    mlines: mk.lines, mlabels: mk.labels, ticks: rulerTicks(smp, z), rangeBox: rangeBox, tabs: tabs,
    rangeText: r ? 'SEL ' + hex(Math.min(r.a, r.b), 5) + '-' + hex(Math.max(r.a, r.b), 5) : plain ? 'DRAG TO SELECT' : '',
    rangeFg: r ? k.warm : k.dim,
    cropSt: txt(!!r && !synth), editSt: txt(plain), fit: fit ? 'FIT ' + keyName(fit.idx) : '',
    fitSt: fit ? 'display:block;background:' + k.warm + ';color:' + k.curFg + ';' + raised(k) : 'display:none',
    loopSt: btnSt(k, loopOn(smp)),
    sliceNo: sel >= 0 ? hex(sel + 1, 2) : '--', keyNm: sel >= 0 ? keyName(sel) : '---',
    start: sp ? hex(sp.s0, 5) : '-----', nine: nine, nineFg: nineFg,
    sliceLen: sp ? hex(sp.s1 - sp.s0, 5) : '-----',
    plays: sp ? 'PLAYS ' + Math.round((sp.s1 - sp.s0) * period / clockHz() * 1000) + ' MS AT ' + SANE(sl.note, 3) : '',
    gridSt: btnSt(k, !!sl.grid),
    zeroSt: sl.grid ? btnSt(k, false) + ';color:' + k.dim + (sl.zero ? ';background:' + k.cursorLo : '') : btnSt(k, !!sl.zero),
    alignSt: btnSt(k, aligned(smp)), state: state.t, stateFg: state.fg,
    sensBar: 'width:' + (13 * S.sens) + 'px;background:' + k.ok,
    keysSt: btnSt(k, Number(S.song.sliceKeys) === slot), gateSt: btnSt(k, !!sl.gate),
    gateText: sl.gate ? 'KEYS STOP AT THE SLICE END' : 'KEYS PLAY ON PAST THE END',
    autoSt: btnSt(k, true), keys: keys,
    openInstr: function () { showScreen('instr'); }, openMain: function () { showScreen('main'); },
    toggleMode: function () { S.impMode = S.impMode === 1 ? 0 : 1; pref('impMode', S.impMode); dirty(); },
    toggleNorm: function () { S.impNorm = !S.impNorm; pref('impNorm', S.impNorm ? 1 : 0); dirty(); },
    loadFile: function () {
      fileAction('importSample', { slot: slot, period: PER[clamp(S.impRate, 0, 35)], cartridge: S.impMode === 0,
        gainDb: S.impGain, normalize: !!S.impNorm });
    },
    crop: function () { sampleEdit('crop', true); }, cut: function () { sampleEdit('cut', true); },
    reverse: function () { sampleEdit('reverse', false); }, fadeIn: function () { sampleEdit('fadeIn', false); },
    fadeOut: function () { sampleEdit('fadeOut', false); },
    doFit: function () {
      if (!fit) return;
      S.impRate = fit.idx;
      pref('impRate', fit.idx);
      S.fit = null;
      op({ type: 'reimport', slot: slot, period: PER[fit.idx] });
    },
    loop: function () {
      if (loopOn(smp)) op({ type: 'sampleHeader', slot: slot, loopStart: 0, loopLength: 2 });
      else if (len >= 4) op({ type: 'sampleHeader', slot: slot, loopStart: 0, loopLength: len - (len % 2) });
    },
    nudge: [-1, 1, -2, 2, -256, 256].map(function (by) {
      return function () { if (sel >= 0) sliceOp({ action: 'nudge', index: sel, by: by }); };
    }),
    audition: function () { if (sel >= 0) op({ type: 'jam', slice: sel, sample: slot }); },
    grid: function () { sliceOp({ action: 'snap', grid: !sl.grid }); },
    zero: function () { sliceOp({ action: 'snap', zero: !sl.zero }); },
    align: function () { sliceOp({ action: 'align' }); },
    auto: function () { S.equalN = null; sliceOp({ action: 'auto', sens: S.sens }); },
    sensDn: function () { sensTo(S.sens - 1); }, sensUp: function () { sensTo(S.sens + 1); },
    write: function () {
      const o = { type: 'sliceWrite', slot: slot, pattern: S.cur.pattern, row: S.cur.row, track: S.cur.track,
        bpm: Number.isFinite(Number(S.ph.bpm)) && Number(S.ph.bpm) > 0 ? Number(S.ph.bpm) : 125,
        lpb: isInt(S.ph.lpb, 1, 16) ? S.ph.lpb : 4 };
      if (S.rowsN !== null) o.rows = S.rowsN;
      op(o);
    },
    toSamples: function () { op({ type: 'sliceToSamples', slot: slot }); },
    mapKeys: function () { sliceOp({ action: 'keys', on: Number(S.song.sliceKeys) !== slot }); },
    equal: function () {
      const n = S.equalN !== null ? S.equalN : st.length > 0 ? st.length : 8;
      S.equalN = null;
      sliceOp({ action: 'equal', count: n });
    },
    gate: function () { sliceOp({ action: 'gate', on: !sl.gate }); },
    keyPress: function (e) {
      const i = Number(this.getAttribute('data-key'));
      if (!isInt(i, 0, 255)) return;
      S.sliceSel = i;
      op({ type: 'jam', slice: i, sample: slot });
      dirty();
    },
  };
}
// The name zone of the Sample and INSTRUMENT screens: slot, blank and name (cut to max), or
// while typed the slot, a blank and the last 17 characters with the blinking cursor.
// The characters of a name the Sample screen shows: fewer when a badge follows it.
function smpNameMax(smp) { return isSynth(smp) || smp.bits === 14 ? 14 : 17; }
function smpNameView(k, smp, max) {
  const ed = S.nameEdit;
  if (ed && ed.kind === 'sample') {
    const v = typedView(hex(ed.slot, 2) + ' ' + ed.text.slice(-17), 20, 0);
    v.st = 'background:' + k.cursor + ';color:' + k.curFg;
    return v;
  }
  return { t: hex(smp.slot, 2) + ' ' + SANE(smp.name, max), cur: '', cx: 0, st: 'background:' + k.field + ';color:' + k.value };
}
// A typed text and its cursor "_" (blinking every 8 frames) in the cell after it, or on the
// last whole cell of the box (cells of 8 pixels from x0) when there is none after it.
function typedView(t, cells, x0) {
  return { t: t, cur: Math.floor(S.f / 8) % 2 === 0 ? '_' : '', cx: x0 + 8 * Math.min(t.length, cells - 1) };
}
// The slice panel's state line; past: a marker lies past FF00, so the line alternates.
function sliceState(k, smp) {
  const st = startsOf(smp);
  const past = st.some(function (b) { return b > 0xFF00; });
  const out = { t: '', fg: k.dim, past: past };
  if (st.length === 0) out.t = smpLen(smp) > 0 ? 'NO SLICES: AUTO-SLICE OR EQUAL SLICES' : '';
  else if (past && S.f % 120 >= 60) { out.t = 'PAST FF00: OWN SAMPLE ON WRITE'; out.fg = k.warm; }
  else if (slicesOf(smp).grid) { out.t = aligned(smp) ? 'ALIGNED: EVERY HIT ON A 9xx STEP' : 'EVERY SLICE IS A 9xx'; out.fg = k.ok; }
  else { out.t = 'OFF GRID: 9xx STARTS UP TO FF EARLY'; out.fg = k.warm; }
  return out;
}
// The KEYS strip: up to 19 keys around the selected slice; a key playback lit in the last
// 150 ms is drawn lit.
function keyVals(k, smp, sel) {
  const st = startsOf(smp);
  const k0 = clamp(sel - 9, 0, Math.max(0, st.length - 19));
  const keys = [];
  const litNow = S.keyLit && now() < S.keyLit.until ? S.keyLit.i : -1;
  for (let j = 0; j < 19 && k0 + j < st.length; j++) {
    const i = k0 + j;
    const on = i === sel, lit = i === litNow;
    keys.push({ i: i, x: 40 + 31 * j, t1: keyName(i), t2: ' ' + hex(i + 1, 2),
      st: 'background:' + (lit ? (on ? k.cursorHi : k.cursor) : on ? k.cursor : k.btn) + ';color:' + (on || lit ? k.curFg : k.text) + ';' +
        (on || lit ? 'border-color:' + k.cursorHi + ' ' + k.cursorLo + ' ' + k.cursorLo + ' ' + k.cursorHi : raised(k)) });
  }
  return keys;
}
// What a frame changes on the Sample screen: at the top the scroller and the name being typed;
// at the bottom the state line that alternates for a marker past FF00, and a slice key while
// playback lights it.
function sampleFrameVals(k, part) {
  const smp = curSmp();
  if (part === 0) {
    const v = { scroll: scrollerView(scrollerChars(k, FR.text, 326), 326) };
    // Always: the name a whole render held back for this part may have changed since (a delta).
    v.name = smpNameView(k, smp, smpNameMax(smp));
    return v;
  }
  const v = {};
  if (FR.past) {
    const state = sliceState(k, smp);
    v.state = state.t;
    v.stateFg = state.fg;
  }
  if (S.keyLit) {
    v.keys = keyVals(k, smp, selSlice());
    if (now() >= S.keyLit.until) S.keyLit = null;
  }
  return v;
}
// ---- INSTRUMENT screen -----------------------------------------------------------------------

// Field -> [JSON key, index (-1 the plain key, -2 the list's step count), min, max].
const SYF = {
  vol: ['volume', -1, 0, 64], wl: ['waveLength', -1, 0, 5],
  aF: ['env', 0, 0, 255], aV: ['env', 1, 0, 64], dF: ['env', 2, 0, 255], dV: ['env', 3, 0, 64],
  sF: ['env', 4, 0, 255], rF: ['env', 5, 0, 255], rV: ['env', 6, 0, 64],
  fL: ['filter', 0, 0, 63], fU: ['filter', 1, 0, 63], fS: ['filter', 2, 0, 63],
  qL: ['square', 0, 0, 255], qU: ['square', 1, 0, 255], qS: ['square', 2, 0, 255],
  vD: ['vibrato', 0, 0, 255], vS: ['vibrato', 1, 0, 255], vP: ['vibrato', 2, 0, 15],
  hF: ['hardCut', 0, 0, 7], pS: ['plSpeed', -1, 0, 255], pL: ['plist', -2, 0, 255],
};
// Field -> [key in ext, index, min, max, display].
const XF = {
  xC: ['clock', -1, 0, 4, 'word'], xR: ['reso', -1, 0, 63, 'hex'], xE: ['envFilter', -1, -63, 63, 'signed'],
  xV: ['velFilter', -1, -63, 63, 'signed'], xWt: ['wheel', 0, 0, 3, 'word'], xWa: ['wheel', 1, -63, 63, 'signed'],
  xLs: ['lfo', 0, 0, 4, 'word'], xLr: ['lfo', 1, 0, 255, 'hex'], xLf: ['lfo', 2, -63, 63, 'signed'],
  xLq: ['lfo', 3, -63, 63, 'signed'], xLw: ['lfo', 4, -63, 63, 'signed'], xWs: ['wave', 0, 0, 31, 'slot'],
  xWf: ['wave', 1, 1, 256, 'decimal'], xWo: ['wave', 2, 0, 255, 'hex'], xWc: ['wave', 3, -63, 63, 'signed'],
};
const XF_WORDS = { xC: ['TICK', '50HZ', '100HZ', '150HZ', '200HZ'], xWt: ['OFF', 'FLT', 'LFO', 'VOL'],
  xLs: ['TRI', 'SIN', 'SAW', 'SQR', 'RND'] };
const XF_DEF = { clock: 0, reso: 0, envFilter: 0, velFilter: 0, wheel: [0, 0], lfo: [0, 0, 0, 0, 0], wave: [0, 1, 0, 0] };
const PL_X = [350, 374, 390, 422, 430, 438, 454, 462, 470];
const PL_W = [24, 8, 24, 8, 8, 8, 8, 8, 8];
const PL_ROWS = 17;
const PL_HELP_CHARS = 18;
const PL_WAVES = ['---', 'TRI', 'SAW', 'SQR', 'NSE', 'WAV'];
const FX_HELP = {
  0: ['0 FILTER POSITION', '  01-3F'], 1: ['1 SLIDE PITCH UP', '  BY xx A FRAME'], 2: ['2 SLIDE PITCH DOWN', '  BY xx A FRAME'],
  3: ['3 SQUARE POSITION', '  (PULSE WIDTH)'], 4: ['4 MODULATION ON/OFF', '  x0 FILTER, 0y SQ', '  F = START DOWN'],
  5: ['5 JUMP TO STEP xx'], 7: ['7 RING MOD', '  NOT ON PAULA'], 8: ['8 RING MOD', '  NOT ON PAULA'], 9: ['9 PAN', '  NOT ON PAULA'],
  12: ['C VOLUME', '  00-40 NOTE', '  50-90 STEP', '  A0-E0 MASTER'], 15: ['F SPEED: FRAMES', '  PER STEP'],
};
const EMPTY_STEP = [0, 0, 0, 0, 0, 0, 0];

function copyIns(ins) { return JSON.parse(JSON.stringify(ins)); }
// What edits build on: the copy last sent while its edits are pending, else the song's.
function curIns() {
  const slot = S.cur.sample;
  if (S.syn.pending > 0 && S.syn.slot === slot && isObj(S.syn.ins)) return S.syn.ins;
  const smp = smpOf(slot);
  return isObj(smp.synth) ? smp.synth : null;
}
function insSend(ins) {
  const slot = S.cur.sample;
  const pending = (S.syn.slot === slot ? S.syn.pending : 0) + 1;
  S.syn = { slot: slot, ins: ins, pending: pending };
  op({ type: 'synth', slot: slot, action: 'set', ins: ins });
  dirty();
}
function insEdit(fn) {
  const ins = curIns();
  if (!ins) return;
  const c = copyIns(ins);
  fn(c);
  insSend(c);
}
function numAt(list, i) { const v = Array.isArray(list) ? Number(list[i]) : NaN; return Number.isFinite(v) ? v : 0; }
function plistOf(ins) { return ins && Array.isArray(ins.plist) ? ins.plist : []; }
function extOf(ins) { return ins && isObj(ins.ext) ? ins.ext : XF_DEF; }
function synGet(ins, f) {
  if (!ins) return null;
  if (SYF[f]) {
    const [key, idx] = SYF[f];
    if (idx === -2) return plistOf(ins).length;
    if (idx === -1) { const v = Number(ins[key]); return Number.isFinite(v) ? v : 0; }
    return numAt(ins[key], idx);
  }
  if (XF[f]) {
    const [key, idx] = XF[f];
    const ext = extOf(ins);
    const val = ext[key] !== undefined ? ext[key] : XF_DEF[key];
    if (idx === -1) { const v = Number(val); return Number.isFinite(v) ? v : 0; }
    return Array.isArray(val) ? numAt(val, idx) : numAt(XF_DEF[key], idx);
  }
  return null;
}
function synPut(ins, f, v) {
  if (SYF[f]) {
    const [key, idx, lo, hi] = SYF[f];
    const x = clamp(Math.round(v), lo, hi);
    if (idx === -2) {
      const pl = plistOf(ins).slice(0, x);
      while (pl.length < x) pl.push(EMPTY_STEP.slice());
      ins.plist = pl;
    } else if (idx === -1) ins[key] = x;
    else {
      if (!Array.isArray(ins[key])) ins[key] = [];
      while (ins[key].length <= idx) ins[key].push(0);
      ins[key][idx] = x;
    }
    return;
  }
  if (XF[f]) {
    const [key, idx, lo, hi] = XF[f];
    const x = clamp(Math.round(v), lo, hi);
    // A missing ext, or a missing list in it, is made from the defaults on the first edit.
    const ext = isObj(ins.ext) ? ins.ext : {};
    for (const k of Object.keys(XF_DEF)) {
      if (Array.isArray(XF_DEF[k])) {
        if (!Array.isArray(ext[k])) ext[k] = XF_DEF[k].slice();
        while (ext[k].length < XF_DEF[k].length) ext[k].push(XF_DEF[k][ext[k].length]);
      } else if (typeof ext[k] !== 'number') ext[k] = XF_DEF[k];
    }
    ins.ext = ext;
    if (idx === -1) ext[key] = x; else ext[key][idx] = x;
  }
}
// The "y." number fields (numDef's instrument keys); synNum is the same interface.
function synNum(key) { return instrNumDef(key); }
function instrNumDef(key) {
  const f = key.slice(2);
  const ahx = SYF[f], xf = XF[f];
  if (!ahx && !xf) return null;
  const lo = ahx ? ahx[2] : xf[2], hi = ahx ? ahx[3] : xf[3];
  const disp = xf ? xf[4] : 'hex';
  return {
    get: function () { return synGet(curIns(), f); },
    min: function () { return lo; }, max: function () { return hi; },
    radix: 16, digits: 2, live: false, step: 1,
    def: xf ? (f === 'xWf' ? 1 : 0) : undefined,
    noType: ahx ? f === 'wl' : !(disp === 'hex' || disp === 'slot'),
    apply: function (v) { insEdit(function (ins) { synPut(ins, f, v); }); },
  };
}
// The instrument as drawn: previews of dragged fields put into a copy.
function insView() {
  const ins = curIns();
  if (!ins) return null;
  const keys = Object.keys(S.preview).filter(function (k) { return k.slice(0, 2) === 'y.'; });
  if (keys.length === 0) return ins;
  const c = copyIns(ins);
  for (const k of keys) synPut(c, k.slice(2), S.preview[k]);
  return c;
}
function xfText(f, v) {
  if (v === null || v === undefined) return '--';
  const d = XF[f][4];
  if (d === 'hex') return hex(v, 2);
  if (d === 'signed') return (v < 0 ? '-' : '+') + hex(Math.abs(v), 2);
  if (d === 'decimal') return pad(v, 3);
  if (d === 'slot') return v === 0 ? '--' : hex(v, 2);
  const w = XF_WORDS[f];
  return w && isInt(v, 0, w.length - 1) ? w[v] : '?';
}
function fps(ins) {
  const c = synGet(ins, 'xC');
  return c >= 1 && c <= 4 ? 50 * c : 50;
}
function plMove(dr, dc) {
  const n = plistOf(curIns()).length;
  const pl = S.pl;
  pl.row = clamp(pl.row + dr, 0, Math.max(0, n - 1));
  pl.col = clamp(pl.col + dc, 0, 8);
  if (pl.row < pl.top) pl.top = pl.row;
  if (pl.row > pl.top + PL_ROWS - 1) pl.top = pl.row - (PL_ROWS - 1);
  pl.top = clamp(pl.top, 0, Math.max(0, n - PL_ROWS));
  dirty();
}
function plEdit(fn) {
  insEdit(function (ins) {
    if (!Array.isArray(ins.plist)) ins.plist = [];
    fn(ins.plist);
  });
}
function plStep(list, r) {
  if (!Array.isArray(list[r])) list[r] = EMPTY_STEP.slice();
  while (list[r].length < 7) list[r].push(0);
  return list[r];
}
function plNibble(d) {
  const c = S.pl.col, r = S.pl.row;
  if (c === 0 || r >= plistOf(curIns()).length) return;
  plEdit(function (list) {
    const s = plStep(list, r);
    if (c === 1) s[1] = d !== 0 ? 1 : 0;
    else if (c === 2) s[2] = Math.min(d, 5);
    else if (c === 3) s[3] = d;
    else if (c === 4) s[4] = d * 16 + (s[4] & 15);
    else if (c === 5) s[4] = (s[4] & 0xF0) + d;
    else if (c === 6) s[5] = d;
    else if (c === 7) s[6] = d * 16 + (s[6] & 15);
    else if (c === 8) s[6] = (s[6] & 0xF0) + d;
  });
  if (c === 3 || c === 4 || c === 6 || c === 7) plMove(0, 1); else plMove(1, 0);
}
function plClear() {
  const c = S.pl.col, r = S.pl.row;
  if (r >= plistOf(curIns()).length) return;
  plEdit(function (list) {
    const s = plStep(list, r);
    if (c <= 1) { s[0] = 0; s[1] = 0; }
    else if (c === 2) s[2] = 0;
    else if (c <= 5) { s[3] = 0; s[4] = 0; }
    else { s[5] = 0; s[6] = 0; }
  });
  plMove(1, 0);
}
function plWheel(dir) { if (dir !== 0) plMove(-dir, 0); }
// Packs the preset categories into three columns of 18 rows.
function presetLayout(k) {
  const list = Array.isArray(S.song.synthPresets) ? S.song.synthPresets.slice(0, 256) : [];
  const cats = [];
  const byName = {};
  list.forEach(function (p, i) {
    if (!Array.isArray(p)) return;
    const c = SANE(p[0], 20).toUpperCase();
    if (!byName[c]) { byName[c] = { name: c, items: [] }; cats.push(byName[c]); }
    byName[c].items.push({ i: i, name: SANE(p[1], 23) });
  });
  const fill = [0, 0, 0];
  const heads = [], items = [];
  const last = S.lastPreset && S.lastPreset.slot === S.cur.sample ? S.lastPreset.i : -1;
  for (const c of cats) {
    const rows = 1 + c.items.length;
    let col = fill.findIndex(function (f) { return f + rows <= 18; });
    if (col < 0) col = fill.indexOf(Math.min.apply(null, fill));
    let row = fill[col];
    heads.push({ t: c.name, st: 'left:' + (8 + 212 * col) + 'px;top:' + (60 + 9 * row) + 'px' });
    for (const it of c.items) {
      row++;
      const on = it.i === last;
      const idx = it.i;
      items.push({ t: it.name, label: 'Preset ' + it.name,
        st: 'left:' + (16 + 212 * col) + 'px;top:' + (60 + 9 * row) + 'px;background:' + (on ? k.cursor : 'transparent') +
          ';color:' + (on ? k.curFg : k.value),
        pick: function () {
          S.lastPreset = { i: idx, slot: S.cur.sample };
          S.pl = { row: 0, col: S.pl.col, top: 0 };
          op({ type: 'synth', slot: S.cur.sample, action: 'preset', preset: idx });
        } });
    }
    fill[col] = row + 1;
  }
  return { heads: heads, items: items, n: list.length };
}
function envColumns(k, ins) {
  const e = [0, 1, 2, 3, 4, 5, 6].map(function (i) { return Math.max(0, numAt(ins.env, i)); });
  const segs = [[e[0], 0, e[1], k.trace], [e[2], e[1], e[3], k.trace], [e[4], e[3], e[3], k.ok], [e[5], e[3], e[6], k.trace]];
  const used = e[0] + e[2] + e[4] + e[5];
  const total = Math.max(8, Math.round(used * 1.15) + 4);
  const out = [];
  for (let x = 0; x < 174; x++) {
    let fr = x * total / 174;
    let level = e[6], col = k.dim;
    for (const s of segs) {
      if (s[0] > fr) { level = s[1] + (s[2] - s[1]) * fr / Math.max(1, s[0]); col = s[3]; break; }
      fr -= s[0];
    }
    const h = Math.max(1, Math.round(level / 64 * 52));
    out.push({ st: 'left:' + (138 + x) + 'px;top:' + (118 - h) + 'px;height:' + h + 'px;background:' + col });
  }
  return { cols: out, secs: (used / fps(ins)).toFixed(2) + ' S' };
}
function plHelp(ins) {
  const c = S.pl.col;
  const st = plistOf(ins)[S.pl.row];
  if (c === 0) {
    if (S.pl.row === 0 && !(Array.isArray(st) && numAt(st, 0) > 0)) {
      return ['NOTE: STEP 00 HAS', 'NO NOTE, SO IT', 'PLAYS A SEMITONE', 'LOW (AS IN AHX).', 'C-1 = IN TUNE'];
    }
    return ['NOTE: C-1 = THE', 'NOTE PLAYED, D-1 =', 'UP A TONE ...', '--- KEEPS IT'];
  }
  if (c === 1) return ['* = FIXED PITCH', '(NOTE C-1 = C-1)'];
  if (c === 2) return ['WAVE:', '1 TRI 2 SAW', '3 SQUARE 4 NOISE', '5 WAVE (EXTRA PAGE)', '0 KEEPS IT'];
  const cmd = numAt(st, c <= 5 ? 3 : 5) & 15;
  return FX_HELP[cmd] || [hex(cmd, 1) + ' NO COMMAND'];
}
const INS_SCROLL_A = 'AMIGA SYNTH \u00b7 AHX AND HIVELYTRACKER INSTRUMENTS ON PAULA \u00b7 THE WAVEFORM IS REWRITTEN IN CHIP RAM EVERY FRAME' +
  ' \u00b7 FILTER AND PULSE-WIDTH SWEEPS, ENVELOPE, VIBRATO, AND A PERFORMANCE LIST THAT STEPS THROUGH WAVES, NOTES AND COMMANDS' +
  ' \u00b7 EXTRA: RESONANCE, A FILTER MOVED BY ENVELOPE, VELOCITY, LFO AND MOD WHEEL, WAVES FROM ANY WAV, A FIXED CLOCK \u00b7 ';

function instrVals(k) {
  const smp = curSmp();
  const slot = smp.slot;
  const synth = isSynth(smp);
  const ins = insView();
  const page = S.ipage === 'extra' || S.ipage === 'presets' ? S.ipage : 'ahx';
  const presets = presetLayout(k);
  const fld = { bg: k.field, fg: k.value };
  const yv = function (f, text) {
    const key = 'y.' + f;
    const v = synGet(ins, f);
    const t = text !== undefined ? text : v === null ? '--' : XF[f] ? xfText(f, v) : hex(v, 2);
    const fv = fieldView(key, t, k, fld);
    return { t: fv.t, st: fieldSt(fv) };
  };
  const F = {};
  for (const f of Object.keys(SYF)) F[f] = yv(f);
  for (const f of Object.keys(XF)) F[f] = yv(f);
  const wl = synGet(ins, 'wl');
  if (ins) F.wl = yv('wl', hex(4 << clamp(wl, 0, 5), 2));
  const name = smpNameView(k, smp, 14);
  const badge = synth && !(S.nameEdit && S.nameEdit.kind === 'sample') ? 'SY' : '';
  const len = smpLen(smp);
  let status, statusFg = k.dim;
  if (page === 'presets') {
    status = synth || len > 0 ? 'A PRESET REPLACES SLOT ' + hex(slot, 2) + ' \u00b7 UNDO GOES BACK' : 'A PRESET PUTS A SYNTH IN SLOT ' + hex(slot, 2);
  } else if (synth) {
    status = 'AMIGA SYNTH \u00b7 ' + (len > 0 ? 'RENDER ' + hex(len, 5) + ' BYTES AT C-3' : '');
    statusFg = k.ok;
  } else status = 'SLOT ' + hex(slot, 2) + (len > 0 ? ' HOLDS A SAMPLE' : ' IS EMPTY');
  const tab = function (p) { return btnSt(k, page === p); };
  const showSynth = synth && !!ins;
  const noteText = !synth && page !== 'presets'
    ? wrap(len > 0 ? 'NEW SYNTH REPLACES THIS SAMPLE WITH A SYNTH INSTRUMENT. UNDO BRINGS THE SAMPLE BACK.'
      : 'NEW SYNTH PUTS A SYNTH INSTRUMENT IN THIS SLOT. LOAD FILE ON THE SAMPLE SCREEN ALSO TAKES .INS, .AHX AND .HVL FILES FROM HIVELYTRACKER AND AHX.', 60)
      .map(function (t, i) { return { t: t, st: 'left:' + (320 - 4 * t.length) + 'px;top:' + (120 + 12 * i) + 'px' }; })
    : [];
  // The two panels meet at x 320, where the note is centred: their border stops at the note.
  const noteW = noteText.reduce(function (w, l) { return Math.max(w, 8 * l.t.length); }, 0);
  const noteGap = noteText.length ? 'left:' + (318 - noteW / 2) + 'px;top:118px;width:' + (noteW + 4) + 'px;height:' +
    (12 * noteText.length) + 'px;background:' + k.panel : null;
  const env = showSynth ? envColumns(k, ins) : { cols: [], secs: '' };
  const rate = showSynth ? fps(ins) : 50;
  const fixed = showSynth && synGet(ins, 'xC') >= 1;
  // EXTRA texts.
  let waveText = '';
  if (showSynth) {
    const ws = synGet(ins, 'xWs'), wf = synGet(ins, 'xWf');
    if (ws === 0) waveText = 'NO WAVE YET \u00b7 ANY .WAV FILE';
    else if (!(smpLen(smpOf(ws)) > 0)) waveText = 'SLOT ' + hex(ws, 2) + ' IS EMPTY';
    else waveText = 'SLOT ' + hex(ws, 2) + ' ' + SANE(smpOf(ws).name, 12).replace(/\s+$/, '') + ' \u00b7 ' + wf + (wf === 1 ? ' CYCLE' : ' FRAMES');
  }
  const lfoHz = showSynth ? synGet(ins, 'xLr') * rate / 1024 : 0;
  // Performance list.
  const list = plistOf(ins);
  const n = list.length;
  const pl = S.pl;
  pl.row = n === 0 ? 0 : clamp(pl.row, 0, n - 1);
  pl.col = clamp(pl.col, 0, 8);
  pl.top = clamp(pl.top, 0, Math.max(0, n - PL_ROWS));
  if (pl.row < pl.top) pl.top = pl.row;
  if (pl.row > pl.top + PL_ROWS - 1) pl.top = pl.row - (PL_ROWS - 1);
  const rows = [];
  for (let i = 0; i < PL_ROWS && pl.top + i < n; i++) {
    const r = pl.top + i;
    const s = Array.isArray(list[r]) ? list[r] : EMPTY_STEP;
    const note = numAt(s, 0);
    const wv = numAt(s, 2);
    const fx = function (c, p) { return (c === 0 && p === 0) || c === 7 || c === 8 || c === 9 ? k.dim : k.fxF; };
    const c1 = numAt(s, 3) & 15, p1 = numAt(s, 4) & 255, c2 = numAt(s, 5) & 15, p2 = numAt(s, 6) & 255;
    rows.push({ top: 82 + 8 * i, bg: r === pl.row ? k.beat : 'transparent', n: hex(r, 2), nFg: r === pl.row ? k.value : k.dim,
      note: note > 0 && note <= 60 ? keyName(note - 1) : '---', noteFg: note > 0 ? k.note : k.dim,
      fixed: numAt(s, 1) ? '*' : '', wave: PL_WAVES[wv] || '---', waveFg: wv > 0 && wv <= 5 ? k.value : k.dim,
      fx1: hex(c1, 1) + hex(p1, 2), fx1Fg: fx(c1, p1), fx2: hex(c2, 1) + hex(p2, 2), fx2Fg: fx(c2, p2) });
  }
  const plBox = n > 0 ? 'left:' + (PL_X[pl.col] - 1) + 'px;top:' + (82 + 8 * (pl.row - pl.top) - 1) + 'px;width:' + (PL_W[pl.col] + 2) +
    'px;height:9px;border-color:' + (S.cur.edit ? k.hot : k.cursorHi) : 'display:none';
  // The help column runs from x 490 to the panel's border: 18 characters; longer lines are
  // cut there.
  const help = showSynth ? plHelp(ins).map(function (t, i) {
    return { t: t.slice(0, PL_HELP_CHARS), st: 'top:' + (82 + 10 * i) + 'px;color:' + (i === 0 ? k.label : k.dim) };
  }) : [];
  const tr = clamp(S.cur.track | 0, 0, 3);
  const hc = showSynth ? numAt(ins.hardCut, 1) : 0;
  FR.text = INS_SCROLL_A + presets.n + ' FACTORY PRESETS \u00b7      ';
  return {
    k: k, themeTap: themeTap, panel: panelSt(k), btn: btnSt(k, false), val: valSt(k), sunk: sunken(k),
    scroll: scrollerView(scrollerChars(k, FR.text, 318), 318),
    name: name, badge: badge, F: F, synth: showSynth, bytes: showSynth ? (4 << clamp(wl, 0, 5)) + ' BYTES' : '',
    status: status, statusFg: statusFg, ahxTab: tab('ahx'), extraTab: tab('extra'), presetsTab: tab('presets'),
    newSt: btnSt(k, !synth), renderSt: btnSt(k, false) + (synth ? '' : ';color:' + k.dim),
    twoPanels: page !== 'presets', onePanel: page === 'presets',
    ahx: showSynth && page === 'ahx', extra: showSynth && page === 'extra', presets: page === 'presets',
    plistOn: showSynth && page !== 'presets', noSynth: noteText, noteGap: noteGap,
    envCols: env.cols, secs: env.secs, secsX: 312 - 8 * env.secs.length,
    relSt: btnSt(k, !!hc),
    frames: fixed ? 'TIMES ARE IN FRAMES: ' + rate + ' = 1 S' : 'FRAMES: 50 = 1 S AT 125 BPM (TICK)',
    waveText: waveText, wavBtn: btnSt(k, false) + (synth ? '' : ';color:' + k.dim),
    help3: 'WAVE: PLIST WAVE 5 \u00b7 LFO ' + lfoHz.toFixed(lfoHz < 10 ? 2 : 1) + ' HZ',
    help4: fixed ? 'CLOCK ' + rate + ' HZ: SAME SPEED AT ANY BPM' : 'TICK: FRAMES FOLLOW THE TEMPO (AHX)',
    heads: presets.heads, items: presets.items,
    plRows: rows, plBox: plBox, plEmpty: showSynth && n === 0 ? 'NO STEPS \u00b7 INS ADDS ONE' : '', plHelp: help,
    bars: instrBars(k), trk: 'TRK ' + (tr + 1) + ' OCT ' + S.cur.octave, editTxt: S.cur.edit ? 'EDIT ON' : 'EDIT OFF',
    editFg: S.cur.edit ? k.hot : k.dim,
    openSample: function () { showScreen('sample'); }, openMain: function () { showScreen('main'); },
    pageAhx: function () { S.ipage = 'ahx'; dirty(); }, pageExtra: function () { S.ipage = 'extra'; dirty(); },
    pagePresets: function () { S.ipage = 'presets'; dirty(); },
    newSynth: function () { S.pl = { row: 0, col: 0, top: 0 }; op({ type: 'synth', slot: slot, action: 'new' }); },
    renderIns: function () { if (isSynth(smpOf(slot))) op({ type: 'synth', slot: slot, action: 'render' }); },
    release: function () { insEdit(function (c) { if (!Array.isArray(c.hardCut)) c.hardCut = [0, 0]; c.hardCut[1] = c.hardCut[1] ? 0 : 1; }); },
    loadWav: function () { if (isSynth(smpOf(slot))) fileAction('importWave', { slot: 0, synthSlot: slot }); },
  };
}

// The scope of the cursor's track, as on the Main screen.
function instrBars(k) {
  const tr = clamp(S.cur.track | 0, 0, 3);
  return scopeLayers(128, function (x) { return S.scope[tr * 128 + x]; }, k.trace);
}
// What a frame changes on the INSTRUMENT screen: at the top the scroller and the name being
// typed; at the bottom the scope when new bytes came.
function instrFrameVals(k, part) {
  if (part === 0) {
    const v = { scroll: scrollerView(scrollerChars(k, FR.text, 318), 318) };
    v.name = smpNameView(k, curSmp(), 14);
    return v;
  }
  if (FR.scopeN.instr === S.scopeN) return {};
  FR.scopeN.instr = S.scopeN;
  return { bars: instrBars(k) };
}

// ---- Overlays ------------------------------------------------------------------------------------

const HELP_L = ['PATTERN EDITOR', 'Z S X D C V G B H N J M  LOW OCTAVE', 'Q 2 W 3 E R 5 T 6 Y 7 U  HIGH OCTAVE',
  'F1 / F2     OCTAVE DOWN / UP', 'SPACE       EDIT ON / OFF', '0-9 A-F     SAMPLE AND EFFECT DIGITS',
  'ARROWS      MOVE THE CURSOR', 'PGUP PGDN   16 ROWS  (HOME / END)', 'SHIFT+ARROW SELECT A BLOCK',
  'DEL         CLEAR NOTE AND SAMPLE', 'SHIFT+DEL   ALL    ALT+DEL  EFFECT', 'BACKSPACE   DELETE ROW (SHIFT: ALL)',
  'INS         INSERT ROW (SHIFT: ALL)', 'CTRL+C X V  COPY CUT PASTE (OPENMPT)', 'SHIFT+CTRL+V MIX PASTE (EMPTY ONLY)',
  'CTRL+Z / Y  UNDO / REDO', 'CTRL+UP/DN  TRANSPOSE (SHIFT: OCT)', 'ALT+UP/DN   EDIT ANOTHER PATTERN',
  'CTRL+I / D  INSERT / DELETE POSITION'];
const HELP_R = ['RECORDING', 'REC TIMING: QUANT SNAPS TO ROWS,', '  TICK KEEPS THE TIMING (EDx)', 'VEL: VELOCITY -> Cxx', '',
  'SAMPLE SCREEN', 'LEFT/RIGHT  SELECT A SLICE', 'DEL         DELETE THE SLICE', 'DBL-CLICK   ADD A SLICE THERE',
  'DRAG A NUMBER TO MOVE ITS MARKER', 'WHEEL       ZOOM (SHIFT: SCROLL)', 'UP / DOWN   PREVIOUS / NEXT SAMPLE',
  'NOTE KEYS   PLAY THE SAMPLE', '', 'FIELDS', 'DRAG UP/DOWN, WHEEL, OR CLICK AND', '  TYPE A VALUE, THEN ENTER',
  'DBL-CLICK   BACK TO THE DEFAULT', 'SHIFT-CLICK CYCLE BACKWARDS', 'ESC CLOSES  HELP OR SHIFT+F1 OPENS'];
const HELP_HEADS = ['PATTERN EDITOR', 'RECORDING', 'SAMPLE SCREEN', 'FIELDS'];
const PICK_ROWS = 18;
// The maker's web site; a link, opened only on a click, never loaded by the page.
const SITE = 'https://quorvane.example/';

function closeOverlay(name) {
  if (name === 'alert') S.alert = null;
  else if (name === 'prefs' || name === 'pt' || name === 'help') S.ov[name] = false;
  S.numEdit = null;
  S.nameEdit = null;
  dirty();
}
function anyOverlay() { return S.ov.prefs || S.ov.pt || S.ov.help || !!S.picker; }

// Greedy line filling at runs of white space; a word longer than the width is cut to it.
function wrap(text, width) {
  const words = String(text === null || text === undefined ? '' : text).split(/\s+/).filter(function (w) { return w !== ''; });
  const lines = [];
  let line = '';
  for (let w of words) {
    if (w.length > width) w = w.slice(0, width);
    if (line === '') line = w;
    else if (line.length + 1 + w.length <= width) line += ' ' + w;
    else { lines.push(line); line = w; }
  }
  if (line !== '') lines.push(line);
  return lines;
}

function pickChannels() { return clamp(Math.trunc(Number(S.picker && S.picker.channels)) || 0, 0, 1024); }
function pickTopMax() { return Math.max(0, pickChannels() - PICK_ROWS); }
// A count from the picker data; short or missing lists read 0.
function pickCount(list, i) {
  const v = Array.isArray(list) ? Number(list[i]) : 0;
  return Number.isFinite(v) ? Math.max(0, Math.trunc(v)) : 0;
}
function pickClash(a, b) {
  const c = S.picker && S.picker.conflicts;
  const row = Array.isArray(c) ? c[a] : null;
  if (!Array.isArray(row) || b >= row.length) return null;
  const v = Number(row[b]);
  return Number.isFinite(v) ? Math.max(0, Math.trunc(v)) : null;
}
// Steps a pick through none and the channels, skipping the track's own source for a fold.
function pickCycle(t, which, back) {
  const sel = S.pickSel && S.pickSel[t];
  const n = pickChannels();
  if (!sel) return;
  let v = sel[which];
  for (let i = 0; i <= n + 1; i++) {
    v += back ? -1 : 1;
    if (v > n - 1) v = -1;
    if (v < -1) v = n - 1;
    if (!(which === 'b' && v >= 0 && v === sel.a)) break;
  }
  sel[which] = v;
  if (which === 'a' && v >= 0 && sel.b === v) sel.b = -1;
  dirty();
}
function pickOk() {
  const tracks = S.pickSel.map(function (p) { return { a: p.a, b: p.b }; });
  S.picker = null;
  S.pickSel = null;
  fileAction('pickChannels', { tracks: tracks });
}
function pickCancel() { S.picker = null; S.pickSel = null; dirty(); }

function prefsVals(k) {
  const fld = { bg: k.field, fg: k.value };
  const num = function (id) { return numView(PARAM_ROOT + id, k, fld); };
  const vcc = P('MIDI/Volume_CC');
  let song;
  if (S.nameEdit && S.nameEdit.kind === 'song') {
    // 20 characters fill the box: the cursor then stands on the last one.
    song = typedView(S.nameEdit.text.slice(-20), 20, 3);
    song.st = 'background:' + k.cursor + ';color:' + k.curFg + ';' + sunken(k);
  } else {
    song = { t: SANE(S.song.name, 20), cur: '', cx: 3, st: 'background:' + k.field + ';color:' + k.value + ';' + sunken(k) };
  }
  return {
    show: S.ov.prefs ? 'block' : 'none', song: song,
    startBar: num('Sync/Start_Bar'), patCh: num('Sync/Pattern_Channel'), c2: num('MIDI/C2_Note'),
    bend: num('MIDI/Bend_Range'), volcc: numView(PARAM_ROOT + 'MIDI/Volume_CC', k, fld, vcc >= 128 ? 'OFF' : undefined),
    pans: [1, 2, 3, 4].map(function (i) { return optName('Bus' + i + '/Pan_Mode'); }),
    step: numView('step', k, fld),
    crt: S.crt ? 'ON' : 'OFF', crtSt: btnSt(k, S.crt),
    build: String(S.buildInfo),
  };
}
function ptVals(k) {
  const r = S.ptSafe;
  const lines = [];
  for (const is of r.issues) {
    wrap(String(is).toUpperCase(), 46).forEach(function (l, i) { lines.push({ t: (i === 0 ? '! ' : '  ') + l, col: k.hot }); });
  }
  for (const n of r.notes) {
    wrap(String(n).toUpperCase(), 46).forEach(function (l, i) { lines.push({ t: (i === 0 ? '\u00b7 ' : '  ') + l, col: k.text }); });
  }
  if (lines.length === 0) lines.push({ t: 'NOTHING TO REPORT', col: k.dim });
  return {
    lamp: r.safe ? k.ok : k.hot,
    title: r.safe ? 'PT-SAFE: A REAL A500 PLAYS IT UNCHANGED' : 'NOT PT-SAFE: A REAL A500 PLAYS IT OTHERWISE',
    lines: lines.slice(0, 14).map(function (l, i) { return { t: l.t, st: 'top:' + (70 + 8 * i) + 'px;color:' + l.col }; }),
  };
}
// A title of at most max characters: a longer one ends at a word, with "..." after it (cut
// inside a word only when that word alone is longer than half the title).
function cutTitle(t, max) {
  if (t.length <= max) return t;
  let c = t.slice(0, max - 3);
  if (t.charAt(max - 3) !== ' ') {
    const sp = c.lastIndexOf(' ');
    if (sp >= (max - 3) / 2) c = c.slice(0, sp);
  }
  return c.replace(/[ \u00b7]+$/, '') + '...';
}
function pickerVals(k) {
  const d = S.picker;
  const n = pickChannels();
  S.pickTop = clamp(S.pickTop, 0, pickTopMax());
  const T = function (v) { return SANE(v, 72); };
  const title = cutTitle(('IMPORT \u00b7 ' + T(d.name) + ' \u00b7 ' + T(d.format) + ' \u00b7 ' + T(d.tracker) + ' \u00b7 ' + n +
    ' CHANNELS').toUpperCase(), 72);
  const src = new Set(), fold = new Set();
  for (const p of S.pickSel) { if (p.a >= 0) src.add(p.a); if (p.b >= 0) fold.add(p.b); }
  const rows = [];
  for (let i = 0; i < PICK_ROWS && S.pickTop + i < n; i++) {
    const c = S.pickTop + i;
    const on = src.has(c), fd = fold.has(c);
    rows.push({ t: ' ' + pad(c + 1, 2) + '  ' + pad(pickCount(d.notes, c), 5) + '  ' + pad(pickCount(d.busyRows, c), 5),
      st: 'top:' + (8 * i) + 'px;background:' + (on ? k.cursor : fd ? k.sel : 'transparent') + ';color:' + (on ? k.curFg : k.text) });
  }
  const chName = function (v, none) { return v >= 0 ? 'CH ' + pad(v + 1, 2) : none; };
  const tracks = S.pickSel.map(function (p, t) {
    const y = 52 + 34 * t;
    let clash = '', clashFg = k.ok;
    if (p.a >= 0 && p.b >= 0) {
      const c = pickClash(p.a, p.b);
      if (c !== null && c > 0) { clash = plural(c, 'ROW CLASHES', 'ROWS CLASH') + ', FIRST CHANNEL WINS'; clashFg = k.warm; }
      else if (c === 0) { clash = 'NO CLASHES'; clashFg = k.ok; }
    }
    return { y: y, y2: y + 2, y16: y + 16, name: 'TRACK ' + (t + 1), from: chName(p.a, 'EMPTY'), fold: chName(p.b, ' -- '),
      clash: clash, clashFg: clashFg,
      cycA: function (e) { pickCycle(t, 'a', !!(e && e.shiftKey)); },
      cycB: function (e) { pickCycle(t, 'b', !!(e && e.shiftKey)); } };
  });
  return { title: title, rows: rows, hint: n > PICK_ROWS ? 'WHEEL SCROLLS THE CHANNELS' : '', tracks: tracks,
    ok: btnSt(k, true), cancel: btnSt(k, false), okFn: pickOk, cancelFn: pickCancel };
}
function alertVals(k) {
  const a = S.alert;
  const texts = ['VEXILO MEDITATION #' + pad(a.n, 8)].concat(wrap(String(a.text).toUpperCase(), 76).slice(0, 3),
    ['CLICK OR PRESS A KEY TO CONTINUE']);
  const lines = texts.map(function (t, i) {
    return { t: t, st: 'left:' + Math.round((640 - 8 * t.length) / 2) + 'px;top:' + (6 + 10 * i) + 'px;color:' +
      (i === texts.length - 1 ? k.dim : k.hot) };
  });
  return { st: 'height:' + (8 + 10 * texts.length) + 'px;background:' + k.field + ';border-color:' +
    (S.f % 25 < 13 ? k.hot : k.field), lines: lines };
}
function helpVals(k) {
  const col = function (list) {
    return list.map(function (t, i) {
      return { t: t, st: 'top:' + (46 + 9 * i) + 'px;color:' + (HELP_HEADS.indexOf(t) >= 0 ? k.label : k.text) };
    });
  };
  return { l: col(HELP_L), r: col(HELP_R) };
}

// What a frame changes in the overlays (drawn with the top of the screen): the song name
// being typed and the blinking alert.
function overlayFrameVals(k) {
  const v = {};
  if (S.nameEdit && S.nameEdit.kind === 'song') v.prefs = prefsVals(k);
  if (S.alert) v.alert = alertVals(k);
  return v;
}

function overlayVals(k) {
  return {
    k: k, panel: panelSt(k), btn: btnSt(k, false), val: valSt(k), field: k.field,
    hdr: k.header, lo: k.lo, site: SITE,
    prefs: prefsVals(k),
    pt: S.ov.pt ? ptVals(k) : null,
    picker: S.picker && S.pickSel ? pickerVals(k) : null,
    help: S.ov.help ? helpVals(k) : null,
    alert: S.alert ? alertVals(k) : null,
    closePrefs: function () { closeOverlay('prefs'); },
    closePt: function () { closeOverlay('pt'); },
    closeHelp: function () { closeOverlay('help'); },
    loadModule: function () { closeOverlay('prefs'); fileAction('loadModule', {}); },
    saveModule: function () { closeOverlay('prefs'); fileAction('saveModule', {}); },
    stepUp: function () { numStep('step', 1); }, stepDn: function () { numStep('step', -1); },
    crtToggle: function () { S.crt = !S.crt; pref('crt', S.crt ? 1 : 0); applyScale(); dirty(); },
    openHelp: function () { S.ov.prefs = false; S.ov.help = true; endTyping(false); },
  };
}

// ---- Rendering and the frame loop -----------------------------------------------------------

const R = { tk: null, outer: null, crt: null, cursorCss: null, main: null, sample: null, instr: null,
  ovl: null, crtShown: null, tkBg: null, tkFg: null, busy: null, k: null };
// What frames go on from: the theme and the scroller's text of the last whole render, the
// serial of the scope bytes each screen's scope shows and the Main screen's levels show,
// whether the slice state line alternates, the values each screen's moving parts were last
// drawn with, the parts of the current frame still to draw and the frame they became due, and
// whether the pattern rows wait to be redrawn (the playhead moved to another row, nothing else).
const FR = { text: '', scopeN: { main: -1, instr: -1 }, levelN: -1, past: false,
  drawn: { main: {}, sample: {}, instr: {} }, due: [], dueF: 0, rows: false };
// Each screen's values that move with the frames, by part of the screen: 0 above the pattern
// view or waveform, 1 below it.
const FRAME_KEYS = {
  main: [['scroll', 'nextFg', 'levels'], ['scopes']],
  sample: [['scroll', 'name'], ['state', 'stateFg', 'keys']],
  instr: [['scroll', 'name'], ['bars']],
};

// The whole screen and the overlays. hold: the moving parts above the pattern view (or
// waveform) keep what they were last drawn with, for the next animation frame to draw (see
// frame); what changes below it is drawn now.
function render(hold) {
  const k = theme();
  R.k = k;
  if (R.tkBg !== k.bg) { R.tk.style.background = k.bg; R.tkBg = k.bg; }
  if (R.tkFg !== k.text) { R.tk.style.color = k.text; R.tkFg = k.text; }
  if (R.busy !== S.busy) { R.tk.classList.toggle('busy', S.busy); R.busy = S.busy; }
  if (R.crtShown !== S.crt) applyScale();
  const screen = S.screen === 'main' || S.screen === 'instr' ? S.screen : 'sample';
  const v = screen === 'main' ? mainVals(k) : screen === 'instr' ? instrVals(k) : sampleVals(k);
  const drawn = FR.drawn[screen];
  const keys = [].concat.apply([], FRAME_KEYS[screen]);
  const held = hold === true ? FRAME_KEYS[screen][0] : [];
  for (const key of held) if (Object.prototype.hasOwnProperty.call(drawn, key)) v[key] = drawn[key];
  FR.scopeN[screen] = S.scopeN;
  if (screen === 'main' && held.length === 0) FR.levelN = S.scopeN;
  R[screen](v);
  for (const key of keys) drawn[key] = v[key];
  R.ovl(overlayVals(k));
}

// One part of the screen that moves with the frames: only what changed there is written.
function renderPart(part) {
  const k = R.k || theme();
  const screen = S.screen === 'main' || S.screen === 'instr' ? S.screen : 'sample';
  const v = screen === 'main' ? mainFrameVals(k, part) : screen === 'instr' ? instrFrameVals(k, part) : sampleFrameVals(k, part);
  R[screen].part(v);
  const drawn = FR.drawn[screen];
  for (const key of Object.keys(v)) drawn[key] = v[key];
  if (part === 0) R.ovl.part(overlayFrameVals(k));
}
// The Main screen's pattern rows after the playhead moved on by rows, with the parts that move
// with the frames as a whole render draws them (hold as there): what does not show the
// playhead's row is not built again.
function renderRows(hold) {
  const k = R.k || theme();
  const v = { rows: patternRows(k), cursorBox: cursorBox(k) };
  const parts = FRAME_KEYS.main;
  for (let i = hold === true ? 1 : 0; i < parts.length; i++) Object.assign(v, mainFrameVals(k, i));
  R.main.part(v);
  const drawn = FR.drawn.main;
  for (const key of Object.keys(v)) drawn[key] = v[key];
  if (hold !== true) R.ovl.part(overlayFrameVals(k));
}
// Every part at once.
function renderFrame() {
  const screen = S.screen === 'main' || S.screen === 'instr' ? S.screen : 'sample';
  for (let i = 0; i < FRAME_KEYS[screen].length; i++) renderPart(i);
}

function applyScreens() {
  const shown = { scrMain: 'main', scrSample: 'sample', scrInstr: 'instr' };
  for (const id of Object.keys(shown)) {
    const el = document.getElementById(id);
    const want = S.screen === shown[id] ? 'block' : 'none';
    if (el.style.display !== want) el.style.display = want;
  }
}

// Integer scale: each logical pixel s device pixels wide and 2s tall.
function applyScale() {
  const w = window.innerWidth, h = window.innerHeight;
  const s = clamp(Math.min(Math.floor(w / 640), Math.floor(h / 512)), 1, 3);
  S.scale = s;
  const ow = 640 * s, oh = 512 * s;
  const os = R.outer.style;
  os.width = ow + 'px';
  os.height = oh + 'px';
  // The body centres the screen; an odd free width or height would put it on half a device
  // pixel and blur every glyph, so the offset is rounded to whole device pixels.
  const dpr = window.devicePixelRatio || 1;
  const cx = (w - ow) / 2, cy = (h - oh) / 2;
  os.left = (Math.round(cx * dpr) / dpr - cx) + 'px';
  os.top = (Math.round(cy * dpr) / dpr - cy) + 'px';
  R.tk.style.transform = 'scale(' + s + ', ' + (2 * s) + ')';
  const x = 'x' + s;
  const spot = 14 * s;
  R.cursorCss.textContent =
    '.tk, .tk button, .tk a { cursor: url(' + POINTERS[x] + ') 0 0, default; }\n' +
    '.tk.busy, .tk.busy button, .tk.busy a { cursor: url(' + BUSY[x] + ') ' + spot + ' ' + spot + ', wait; }\n';
  const cs = R.crt.style;
  if (S.crt) {
    cs.display = 'block';
    cs.background = 'repeating-linear-gradient(to bottom, transparent 0px, transparent ' + s + 'px, ' +
      'rgba(0, 0, 0, 0.35) ' + s + 'px, rgba(0, 0, 0, 0.35) ' + (2 * s) + 'px)';
  } else {
    cs.display = 'none';
    cs.background = '';
  }
  R.crtShown = S.crt;
}

// 25 frames a second on a 40-ms accumulator; a stall of over 400 ms is dropped.
let frameLast = null;
let frameAcc = 0;
function frame(t) {
  if (frameLast === null) {
    frameLast = t;
  } else {
    frameAcc += t - frameLast;
    frameLast = t;
  }
  if (frameAcc > STALL_MS) frameAcc = 0;
  let advanced = false;
  while (frameAcc >= FRAME_MS) {
    frameAcc -= FRAME_MS;
    S.f++;
    advanced = true;
  }
  // The web view repaints the box around everything one animation frame changed, so the
  // parts that move with the frames lie in separate boxes (FRAME_KEYS) and each animation frame
  // draws one of them: the first when a frame advances, then the others in turn. A whole
  // render leaves the part above the pattern view to the next animation frame, unless it has
  // waited two frames (as while a drag redraws every animation frame): then it draws all.
  try {
    const parts = FRAME_KEYS[S.screen === 'main' || S.screen === 'instr' ? S.screen : 'sample'].length;
    if (S.dirty || FR.rows) {
      const whole = S.dirty || S.screen !== 'main';
      S.dirty = false;
      FR.rows = false;
      const hold = FR.due.length === 0 || S.f - FR.dueF < 2;
      if (whole) render(hold);
      else renderRows(hold);
      if (hold && FR.due.length === 0) FR.dueF = S.f;
      FR.due = hold ? [0].concat(FR.due.filter(function (i) { return i > 0 && i < parts - 1; })) : [];
    } else {
      if (advanced) {
        if (FR.due.length === 0) FR.dueF = S.f;
        FR.due = [];
        for (let i = 0; i < parts; i++) FR.due.push(i);
      }
      if (FR.due.length > 0) renderPart(FR.due.shift());
    }
  } finally {
    // A failing render is reported by the bridge; the loop itself keeps running.
    requestAnimationFrame(frame);
  }
}
