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
// Turns an op's reply into a scroller message; the texts belong to the overlays layer.
function infoMessage(info) {}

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

function setPlayhead(p) {
  if (!isObj(p)) return;
  const prevHits = S.ph.sliceHits;
  Object.assign(S.ph, p);
  if (p.sliceHits !== undefined && p.sliceHits !== prevHits && S.ph.slice >= 0) {
    S.keyLit = { i: S.ph.slice, until: now() + SLICE_LIGHT_MS };
  }
  const playing = !!S.ph.playing;
  if (S.wasPlaying && !playing) {
    S.viewLock = false;
    sendCursor({ pos: S.ph.pos, pattern: S.ph.pattern, row: S.ph.row });
  }
  S.wasPlaying = playing;
  dirty();
}

function setHostPpq(n) {
  S.hostPpq = typeof n === 'number' && Number.isFinite(n) ? n : null;
  dirty();
}

function setScopes(d) {
  if (!isObj(d)) return;
  if (Array.isArray(d.peak)) {
    S.peak = [0, 1, 2, 3].map(function (i) {
      const v = d.peak[i];
      return typeof v === 'number' && Number.isFinite(v) ? v : 0;
    });
  }
  const bytes = b64(d.scope);
  if (bytes.length >= 512) S.scope = bytes.slice(0, 512);
  // No redraw asked for: the next 40-ms frame draws the scopes.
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

// Asks for the waveform overview of the cursor's slot (Sample screen only).
function wantPeaks(force) {
  if (S.screen !== 'sample' || !S.haveSong) return;
  const smp = curSmp();
  if (!(smp.length > 0)) { S.peaks = null; S.peaksKey = ''; return; }
  const view = S.zoom[smp.slot] || { from: 0, to: smp.length };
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

function mainVals(k) { return { k: k, F: {}, themeTap: themeTap }; }
function sampleVals(k) { return { k: k, F: {} }; }
function instrVals(k) { return { k: k, F: {} }; }
function overlayVals(k) { return { k: k, F: {}, S: S }; }

// ---- Rendering and the frame loop -----------------------------------------------------------

const R = { tk: null, outer: null, crt: null, cursorCss: null, main: null, sample: null, instr: null,
  ovl: null, crtShown: null, tkBg: null, tkFg: null, busy: null };

function render() {
  const k = theme();
  if (R.tkBg !== k.bg) { R.tk.style.background = k.bg; R.tkBg = k.bg; }
  if (R.tkFg !== k.text) { R.tk.style.color = k.text; R.tkFg = k.text; }
  if (R.busy !== S.busy) { R.tk.classList.toggle('busy', S.busy); R.busy = S.busy; }
  if (R.crtShown !== S.crt) applyScale();
  if (S.screen === 'main') R.main(mainVals(k));
  else if (S.screen === 'instr') R.instr(instrVals(k));
  else R.sample(sampleVals(k));
  R.ovl(overlayVals(k));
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
  try {
    if (advanced || S.dirty) {
      S.dirty = false;
      render();
    }
  } finally {
    // A failing render is reported by the bridge; the loop itself keeps running.
    requestAnimationFrame(frame);
  }
}
