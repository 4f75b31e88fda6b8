// Texts in the exact shapes the native side writes: whole song, change delta, playhead,
// scopes and parameter calls (keys in the native order, no spaces).

export const emptyCell = ['---', 0, 0, 0];

export function pattern(rows = 64, fill = () => emptyCell) {
  return Array.from({ length: rows }, (_, r) => [0, 1, 2, 3].map((t) => fill(r, t)));
}

export function sample(slot, o = {}) {
  const s = {
    slot, name: o.name ?? '', length: o.length ?? 0, volume: o.volume ?? 0, finetune: o.finetune ?? 0,
    loopStart: o.loopStart ?? 0, loopLength: o.loopLength ?? 2, bits: o.bits ?? 8,
    slices: { starts: o.starts ?? [], grid: o.grid ?? true, zero: true, gate: true, aligned: false, note: 'C-3', period: 214 },
  };
  return s;
}

export function cursor(o = {}) {
  return { pos: 0, pattern: 0, row: 0, track: 0, sample: 1, octave: 2, step: 1,
    edit: false, record: false, recTick: false, recVel: false, ...o };
}

// The whole-song text.
export function songText(o = {}) {
  const orders = o.orders ?? new Array(128).fill(0);
  const song = {
    rev: o.rev ?? 1, name: o.name ?? '', songLength: o.songLength ?? 1, numPatterns: o.numPatterns ?? 1,
    orders, patterns: o.patterns ?? [pattern()],
    samples: o.samples ?? Array.from({ length: 31 }, (_, i) => sample(i + 1)),
    chipBytes: o.chipBytes ?? 0, sliceKeys: o.sliceKeys ?? 0, undo: o.undo ?? false, redo: o.redo ?? false,
    cursor: o.cursor ?? cursor(), synthPresets: o.synthPresets ?? [['BASS', 'ACID LINE']],
  };
  return JSON.stringify(song);
}

// A change delta text: only the keys given, in the native order.
export function deltaText(o) {
  const d = { rev: o.rev };
  if (o.cells) d.cells = o.cells;
  if (o.orders) { d.orders = o.orders; d.numPatterns = o.numPatterns ?? 1; }
  if (o.songLength !== undefined) d.songLength = o.songLength;
  if (o.name !== undefined) d.name = o.name;
  if (o.sliceKeys !== undefined) d.sliceKeys = o.sliceKeys;
  if (o.info) d.info = o.info;
  if (o.samples) { d.samples = o.samples; d.chipBytes = o.chipBytes ?? 0; }
  d.undo = o.undo ?? true;
  d.redo = o.redo ?? false;
  d.cursor = o.cursor ?? cursor();
  return JSON.stringify(d);
}

// The playhead text, numbers printed as the native side prints them (bpm with three decimals).
export function playheadText(o = {}) {
  const p = { playing: false, pos: 0, pattern: 0, row: 0, tick: 0, speed: 6, patternSync: false,
    selected: 0, queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4, ...o };
  return '{' + Object.entries(p).map(([k, v]) =>
    `"${k}":${k === 'bpm' ? Number(v).toFixed(3) : JSON.stringify(v)}`).join(',') + '}';
}

// The scopes text: four peaks with four decimals and the scope bytes in Base64.
export function scopesText(peaks, bytes) {
  const b = Buffer.from(bytes.map((v) => v & 255));
  return `{"peak":[${peaks.map((v) => Number(v).toFixed(4)).join(',')}],"scope":"${b.toString('base64')}"}`;
}

// setParam's argument text: the identifier as a JSON string, then the value with six decimals.
export function paramArgs(path, value) {
  return `${JSON.stringify(path)}, ${typeof value === 'number' ? value.toFixed(6) : value}`;
}
