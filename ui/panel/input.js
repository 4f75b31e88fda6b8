'use strict';
// Input: the listeners on the screen, the document and the window, and start-up.
// Every handled gesture asks for a whole redraw (frames in between draw only what moves).
// Drags act only on pointerdown, pointermove and pointerup of the pointer that owns them;
// where a click lands after a drag, and the coordinates of capture events, are never used
// (some web views send that click to a common ancestor and capture events at 0,0).

const NOTE_KEYS = {
  KeyZ: 0, KeyS: 1, KeyX: 2, KeyD: 3, KeyC: 4, KeyV: 5, KeyG: 6, KeyB: 7, KeyH: 8, KeyN: 9, KeyJ: 10, KeyM: 11,
  Comma: 12, KeyL: 13, Period: 14, Semicolon: 15, Slash: 16,
  KeyQ: 12, Digit2: 13, KeyW: 14, Digit3: 15, KeyE: 16, KeyR: 17, Digit5: 18, KeyT: 19, Digit6: 20, KeyY: 21,
  Digit7: 22, KeyU: 23, KeyI: 24, Digit9: 25, KeyO: 26, Digit0: 27, KeyP: 28,
};
const drags = new Map();
// The element and logical point of the last two primary presses: a double-click acts on
// them, since the browser may aim it at a common ancestor after capture.
let lastPress = null;

function isNoteKey(e) { return Object.prototype.hasOwnProperty.call(NOTE_KEYS, e.code); }
function noteOf(e) {
  if (!isNoteKey(e)) return -1;
  const n = (S.cur.octave - 1) * 12 + NOTE_KEYS[e.code];
  return n >= 0 && n <= 35 ? n : -1;
}
// A hex digit typed: the character when it is one, else the physical digit or A-F key.
function hexOf(e) {
  if (typeof e.key === 'string' && e.key.length === 1 && /[0-9a-fA-F]/.test(e.key)) return parseInt(e.key, 16);
  const m = /^(?:Digit|Numpad)([0-9])$/.exec(e.code || '') || /^Key([A-F])$/.exec(e.code || '');
  return m ? parseInt(m[1], 16) : -1;
}
function ctrlOf(e) { return e.ctrlKey || e.metaKey; }

function logical(e) {
  const r = R.tk.getBoundingClientRect();
  return { x: (e.clientX - r.left) * 640 / (r.width || 640), y: (e.clientY - r.top) * 256 / (r.height || 256) };
}
function patternHit(x, y) {
  const row = viewRow() - 8 + Math.floor((y - 96) / 8);
  const track = clamp(Math.floor((x - 32) / 152), 0, 3);
  const dx = x - (68 + 152 * track);
  let field = 0;
  for (let i = 0; i < FIELD_X.length; i++) if (dx >= FIELD_X[i]) field = i;
  return { row: row, track: track, field: field, valid: row >= 0 && row < ROWS };
}
function elOf(e) { return e.target && e.target.nodeType === 1 ? e.target : (e.target && e.target.parentElement) || null; }
function inTk(el) { return el && R.tk.contains(el) ? el : null; }
function up(el, sel) { const x = el && el.closest ? el.closest(sel) : null; return inTk(x); }
// The number field key of an element: data-num, or a numeric parameter.
function numKeyOf(el) {
  const n = up(el, '[data-num]');
  if (n) return n.getAttribute('data-num');
  const p = up(el, '[data-param][data-kind="num"]');
  return p ? p.getAttribute('data-param') : null;
}
function capture(e, el) {
  try { (el || R.tk).setPointerCapture(e.pointerId); } catch (err) { /* the pointer may be gone */ }
}

// Ends one pointer's drag; cancelled drags send nothing.
function endDrag(id, cancelled, e) {
  const d = drags.get(id);
  if (!d) return;
  drags.delete(id);
  if (d.kind === 'num') {
    if (cancelled) { delete S.preview[d.key]; }
    else if (d.moved) {
      const v = Object.prototype.hasOwnProperty.call(S.preview, d.key) ? S.preview[d.key] : null;
      if (v !== null) numSet(d.key, v, true);
    } else {
      const def = numDef(d.key);
      if (def && !def.noType) S.numEdit = { key: d.key, buf: '', el: d.el };
    }
  } else if (d.kind === 'name') {
    if (!cancelled) startName(d.zone);
  } else {
    dragEndExtra(d, cancelled, e);
  }
  dirty();
}
function cancelAllDrags() {
  for (const id of Array.from(drags.keys())) endDrag(id, true);
  S.dragMarker = null;
  S.dragLoop = null;
}
function startName(zone) {
  // A press on the name already being typed keeps the text typed so far.
  const ed = S.nameEdit;
  if (ed && ((zone === 'songname' && ed.kind === 'song') || (zone === 'smpname' && ed.kind === 'sample'))) return;
  if (zone === 'songname') {
    S.nameEdit = { kind: 'song', slot: 0, text: SANE(S.song.name, 20), el: null };
  } else if (zone === 'smpname') {
    const slot = S.cur.sample;
    S.nameEdit = { kind: 'sample', slot: slot, text: SANE(smpOf(slot).name, 22), el: null };
  }
  dirty();
}
function nameMax(e) { return e.kind === 'sample' ? 22 : 20; }

// ---- Pointer ------------------------------------------------------------------------------------

function onDown(e) {
  if (e.button !== 0) return;
  dirty();
  if (S.alert) { closeOverlay('alert'); lastPress = null; e.preventDefault(); return; }
  if (S.busy) { S.busy = false; dirty(); }
  if (drags.has(e.pointerId)) { endDrag(e.pointerId, true); S.dragMarker = null; S.dragLoop = null; }
  const el = inTk(elOf(e));
  if (!el) return;
  const pos = logical(e);
  lastPress = { el: el, x: pos.x, y: pos.y, prev: lastPress ? lastPress.el : null };
  const zoneEl = up(el, '[data-zone]');
  const zone = zoneEl ? zoneEl.getAttribute('data-zone') : null;
  const nkey = numKeyOf(el);
  if (S.numEdit && nkey !== S.numEdit.key) numCommitEdit();
  if (S.nameEdit && !((S.nameEdit.kind === 'song' && zone === 'songname') ||
                      (S.nameEdit.kind === 'sample' && zone === 'smpname'))) nameCommit();
  if (zone === 'backdrop') {
    const name = zoneEl.getAttribute('data-close');
    if (name) closeOverlay(name);
    e.preventDefault();
    return;
  }
  if (nkey !== null && numDef(nkey)) {
    capture(e);
    drags.set(e.pointerId, { kind: 'num', key: nkey, el: up(el, '[data-num],[data-param]'), y0: pos.y,
      v0: numValue(nkey), moved: false, fine: e.shiftKey });
    e.preventDefault();
    return;
  }
  if (S.screen === 'sample' && sampleDown(e, el, zone, pos)) { e.preventDefault(); return; }
  if (zone === 'plist') { plistDown(pos); e.preventDefault(); return; }
  if (zone === 'pattern') {
    e.preventDefault();
    const hit = patternHit(pos.x, pos.y);
    if (!hit.valid) return;
    capture(e);
    const sel = selOnShown();
    if (e.shiftKey && sel) {
      setSel({ pattern: sel.pattern, ar: sel.ar, at: sel.at, cr: hit.row, ct: hit.track });
      drags.set(e.pointerId, { kind: 'psel', ar: sel.ar, at: sel.at, pattern: sel.pattern, el: zoneEl });
      return;
    }
    S.sel = null;
    S.field = hit.field;
    const f = { track: hit.track };
    if (!follow()) f.row = hit.row;
    sendCursor(f);
    drags.set(e.pointerId, { kind: 'psel', ar: hit.row, at: hit.track, pattern: viewPat(), el: zoneEl });
    return;
  }
  if (zone === 'smpname' || zone === 'songname') {
    capture(e);
    drags.set(e.pointerId, { kind: 'name', zone: zone, el: zoneEl });
    e.preventDefault();
    return;
  }
  const row = up(el, '[data-smp]');
  if (row) {
    const slot = Number(row.getAttribute('data-smp'));
    if (isInt(slot, 1, 31)) pickSample(slot);
    e.preventDefault();
  }
}

function onMove(e) {
  const d = drags.get(e.pointerId);
  if (!d) return;
  dirty();
  if ((e.pointerType === 'mouse' && e.buttons === 0) || (d.el && !d.el.isConnected)) {
    endDrag(e.pointerId, true);
    return;
  }
  const pos = logical(e);
  if (d.kind === 'num') {
    const steps = Math.trunc((d.y0 - pos.y) / (d.fine ? 6 : 2));
    if (steps !== 0) d.moved = true;
    if (!d.moved) return;
    const def = numDef(d.key);
    if (!def) return;
    const base = d.v0 === null || d.v0 === undefined ? (d.key === 'rows' ? 0 : def.min()) : d.v0;
    numSet(d.key, base + steps * (def.step || 1), false);
  } else if (d.kind === 'loop' || d.kind === 'range' || d.kind === 'marker') {
    sampleMove(d, pos);
  } else if (d.kind === 'psel') {
    if (d.pattern !== viewPat()) return;
    const hit = patternHit(pos.x, clamp(pos.y, 96, 223));
    const r = clamp(hit.row, 0, ROWS - 1);
    if (r !== d.ar || hit.track !== d.at || selOnShown()) {
      setSel({ pattern: d.pattern, ar: d.ar, at: d.at, cr: r, ct: hit.track });
    }
  }
}

// Release; a "pointercancel" ends the drag without applying it.
function onUp(e) { endDrag(e.pointerId, e.type === 'pointercancel', e); }
function onLostCapture(e) { if (drags.has(e.pointerId)) endDrag(e.pointerId, true); }

// ---- Wheel, double-click, click -----------------------------------------------------------------

function onWheel(e) {
  const el = inTk(elOf(e));
  if (!el) return;
  dirty();
  const dir = e.deltaY < 0 ? 1 : e.deltaY > 0 ? -1 : 0;
  const zoneEl = up(el, '[data-zone]');
  const zone = zoneEl ? zoneEl.getAttribute('data-zone') : null;
  const nkey = numKeyOf(el);
  if (anyOverlay() && zone !== 'picklist' && !(nkey !== null && up(el, '#ovl'))) { e.preventDefault(); return; }
  if (nkey !== null && numDef(nkey)) {
    e.preventDefault();
    if (dir !== 0) numStep(nkey, dir);
    return;
  }
  if (!zone) return;
  e.preventDefault();
  if (zone === 'pattern') { if (dir !== 0) moveRow(viewRow() - dir); }
  else if (zone === 'smplist') { S.smpTop = clamp(S.smpTop - dir, 0, 26); dirty(); }
  else if (zone === 'picklist') { S.pickTop = clamp(S.pickTop - dir, 0, pickTopMax()); dirty(); }
  else if (zone === 'smpname') { if (dir !== 0) pickSample(S.cur.sample - dir); }
  else if (zone === 'wave') waveWheel(e, logical(e));
  else if (zone === 'plist') plWheel(dir);
}

function onDbl(e) {
  const lp = lastPress;
  if (!lp || lp.prev !== lp.el || !inTk(lp.el) || !lp.el.isConnected) return;
  dirty();
  const el = lp.el;
  const pel = up(el, '[data-param]');
  if (pel && pel.getAttribute('data-kind') !== 'bits') {
    const path = pel.getAttribute('data-param');
    endTyping(false);
    if (PARAMS[path]) setP(path, PARAMS[path].def);
    return;
  }
  const nkey = numKeyOf(el);
  if (nkey !== null) {
    endTyping(false);
    const d = numDef(nkey);
    if (!d) return;
    if (nkey === 'rows') { S.rowsN = null; dirty(); }
    else if (d.def !== undefined && d.def !== null) numSet(nkey, d.def, true);
    return;
  }
  const wz = up(el, '[data-zone="wave"]');
  if (wz) {
    if (smpLen(curSmp()) > 0) sliceOp({ action: 'add', at: byteAt(lp.x) });
    return;
  }
  const row = up(el, '[data-smp]');
  if (row) {
    const slot = Number(row.getAttribute('data-smp'));
    if (!isInt(slot, 1, 31)) return;
    pickSample(slot);
    showScreen(isObj(smpOf(slot).synth) ? 'instr' : 'sample');
  }
}

function onClick(e) {
  const el = inTk(elOf(e));
  if (!el) return;
  dirty();
  const bit = up(el, '[data-bit]');
  const bits = bit ? up(bit, '[data-param][data-kind="bits"]') : null;
  if (bits) {
    const path = bits.getAttribute('data-param');
    const b = Number(bit.getAttribute('data-bit'));
    if (isInt(b, 0, 3)) setP(path, (S.params[path] | 0) ^ (1 << b));
  } else {
    const pel = up(el, '[data-param]');
    const kind = pel ? pel.getAttribute('data-kind') : null;
    if (kind === 'cycle' || kind === 'toggle') {
      const path = pel.getAttribute('data-param');
      const p = PARAMS[path];
      const v = S.params[path];
      if (p && kind === 'toggle') setP(path, v === 0 ? 1 : 0);
      else if (p) {
        let n = v + (e.shiftKey ? -1 : 1);
        if (n > p.max) n = p.min;
        if (n < p.min) n = p.max;
        setP(path, n);
      }
    }
    const ps = up(el, '[data-pstep]');
    if (ps) {
      const path = ps.getAttribute('data-pstep');
      const dir = Number(ps.getAttribute('data-dir'));
      if (PARAMS[path] && (dir === 1 || dir === -1)) setP(path, S.params[path] + dir);
    }
  }
  // A pointer click leaves no focus behind, so keys go to the editor again.
  if (e.detail > 0) {
    const f = up(el, 'button, a');
    if (f && typeof f.blur === 'function') f.blur();
  }
}

// ---- Keys -----------------------------------------------------------------------------------------

function nameKey(e) {
  const ed = S.nameEdit;
  const k = e.key;
  if (k === 'Enter' || k === 'Tab') { nameCommit(); e.preventDefault(); return; }
  if (k === 'Escape') { S.nameEdit = null; dirty(); e.preventDefault(); return; }
  if (k === 'Backspace') { ed.text = ed.text.slice(0, -1); dirty(); e.preventDefault(); return; }
  if (ctrlOf(e) && e.code === 'KeyV') return;
  if (typeof k === 'string' && k.length === 1 && k >= ' ' && k <= '~' && !e.ctrlKey && !e.metaKey) {
    if (ed.text.length < nameMax(ed)) ed.text += k;
    dirty();
    e.preventDefault();
  }
}
// Returns true when the key was taken; other keys go on with the typing still open.
function numKey(e) {
  const ed = S.numEdit;
  const d = numDef(ed.key);
  const k = e.key;
  if (!d) { S.numEdit = null; return false; }
  if (k === 'Enter' || k === 'Tab') { numCommitEdit(); return true; }
  if (k === 'Escape') { S.numEdit = null; dirty(); return true; }
  if (k === 'Backspace') { ed.buf = ed.buf.slice(0, -1); dirty(); return true; }
  if (typeof k === 'string' && k.length === 1 && !ctrlOf(e) && !e.altKey) {
    const c = k.toUpperCase();
    const radix = d.radix || 10;
    const v = parseInt(c, 36);
    if (/[0-9A-Z]/.test(c) && v < radix) {
      if (ed.buf.length < (d.digits || 8)) ed.buf += c;
      dirty();
      return true;
    }
  }
  return false;
}

function jamKey(e, note, sample) {
  if (e.repeat) return;
  S.held.set(e.code, S.cur.track);
  op({ type: 'jam', note: keyName(note), track: S.cur.track, sample: sample });
}

function patternKey(e) {
  const k = e.key;
  const edit = !!S.cur.edit;
  if (k === 'ArrowUp' || k === 'ArrowDown') {
    const d = k === 'ArrowUp' ? -1 : 1;
    if (e.altKey) {
      const p = clamp(viewPat() - d, 0, MAXPAT - 1);
      S.sel = null;
      if (S.ph.playing && p !== S.ph.pattern) S.viewLock = true;
      sendCursor({ pattern: p });
    } else if (e.shiftKey) extendSel(d, 0);
    else { S.sel = null; moveRow(viewRow() + d); }
    return true;
  }
  if (k === 'ArrowLeft' || k === 'ArrowRight') {
    const d = k === 'ArrowLeft' ? -1 : 1;
    if (e.shiftKey) extendSel(0, d); else moveField(d);
    return true;
  }
  if (k === 'PageUp' || k === 'PageDown' || k === 'Home' || k === 'End') {
    const r = k === 'Home' ? 0 : k === 'End' ? ROWS - 1 : clamp(viewRow() + (k === 'PageUp' ? -16 : 16), 0, ROWS - 1);
    if (!follow()) sendCursor({ row: r });
    return true;
  }
  if (k === 'Delete') {
    if (!edit) return true;
    const hadSel = !!selOnShown();
    const what = e.shiftKey ? 'all' : e.altKey ? 'fx' : 'note';
    op(Object.assign({ type: 'clear', what: what }, selRange()));
    if (!hadSel) advance();
    return true;
  }
  if (k === 'Insert' || k === 'Backspace') {
    if (!edit) return true;
    op({ type: k === 'Insert' ? 'insertRow' : 'deleteRow', pattern: viewPat(), row: viewRow(),
      track: e.shiftKey ? -1 : S.cur.track });
    return true;
  }
  if (e.altKey) return false;
  const hx = hexOf(e);
  if (edit && S.field >= 1 && (hx >= 0 || isNoteKey(e))) {
    if (hx >= 0 && !e.repeat) writeNibble(hx);
    return true;
  }
  if (isNoteKey(e)) {
    const n = noteOf(e);
    if (n < 0 || e.repeat) return true;
    if (edit) { S.held.set(e.code, S.cur.track); writeNote(n); }
    else jamKey(e, n, S.cur.sample);
    return true;
  }
  return false;
}

function ctrlKey(e) {
  const c = e.code;
  const main = S.screen === 'main';
  if (c === 'KeyZ') op({ type: e.shiftKey ? 'redo' : 'undo' });
  else if (c === 'KeyY') op({ type: 'redo' });
  else if (c === 'KeyC' || c === 'KeyX') { if (main) op(Object.assign({ type: c === 'KeyC' ? 'copy' : 'cut' }, selRange())); }
  else if (c === 'KeyV') { if (main) op({ type: 'paste', pattern: viewPat(), row: viewRow(), track: S.cur.track, mix: !!e.shiftKey }); }
  else if (c === 'ArrowUp' || c === 'ArrowDown') {
    if (main) op(Object.assign({ type: 'transpose', semitones: (c === 'ArrowUp' ? 1 : -1) * (e.shiftKey ? 12 : 1) }, selRange()));
  } else if (c === 'KeyI') op({ type: 'insertOrder', pos: shownPos(), pattern: viewPat() });
  else if (c === 'KeyD') op({ type: 'deleteOrder', pos: shownPos() });
  else return false;
  return true;
}

function onKey(e) {
  dirty();
  if (S.busy) S.busy = false;
  if (S.alert) { closeOverlay('alert'); e.preventDefault(); return; }
  if (S.nameEdit) { nameKey(e); return; }
  if (S.numEdit && numKey(e)) { e.preventDefault(); return; }
  const k = e.key;
  if (k === 'Escape') {
    if (S.ov.help) closeOverlay('help');
    else if (S.ov.pt) closeOverlay('pt');
    else if (S.ov.prefs) closeOverlay('prefs');
    else if (S.picker) pickCancel();
    else if (S.sel) { S.sel = null; dirty(); }
    else if (S.range) { S.range = null; dirty(); }
    e.preventDefault();
    return;
  }
  if (k === 'Help' || e.code === 'Help' || (k === 'F1' && e.shiftKey)) {
    S.ov.help = true;
    dirty();
    e.preventDefault();
    return;
  }
  if (anyOverlay()) return;
  if (ctrlOf(e)) {
    if (ctrlKey(e)) e.preventDefault();
    return;
  }
  if (k === 'F1' || k === 'F2') {
    sendCursor({ octave: clamp(S.cur.octave + (k === 'F1' ? -1 : 1), 1, 3) });
    e.preventDefault();
    return;
  }
  if (k === ' ' || e.code === 'Space') {
    sendCursor({ edit: !S.cur.edit });
    e.preventDefault();
    return;
  }
  let taken = false;
  if (S.screen === 'main') taken = patternKey(e);
  else if (S.screen === 'sample') taken = sampleKey(e);
  else if (S.screen === 'instr') taken = instrKey(e);
  if (taken) e.preventDefault();
}

function onKeyUp(e) {
  if (!S.held.has(e.code)) return;
  const t = S.held.get(e.code);
  S.held.delete(e.code);
  for (const other of S.held.values()) if (other === t) return;
  op({ type: 'jam', off: true, track: t });
}

function onPaste(e) {
  const ed = S.nameEdit;
  if (!ed) return;
  const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
  ed.text = (ed.text + String(text).replace(/\r\n|\r|\n/g, ' ').replace(/[^ -~]/g, '?')).slice(0, nameMax(ed));
  e.preventDefault();
  dirty();
}

// Key releases and pointer releases never come while hidden or unfocused.
function releaseAll() {
  const tracks = new Set(S.held.values());
  S.held.clear();
  for (const t of Array.from(tracks).sort()) op({ type: 'jam', off: true, track: t });
  cancelAllDrags();
  dirty();
}
function onVisibility() { if (document.hidden) releaseAll(); }
function onBlur() { releaseAll(); }

// ---- Sample screen gestures ----------------------------------------------------------------

function even(v) { return v - (((v % 2) + 2) % 2); }
// Starts a drag on the waveform's tabs, labels or zone; returns true when the press was taken.
function sampleDown(e, el, zone, pos) {
  const smp = curSmp();
  const len = smpLen(smp);
  const tab = up(el, '[data-loop]');
  if (tab) {
    capture(e);
    drags.set(e.pointerId, { kind: 'loop', which: tab.getAttribute('data-loop'), x0: pos.x, moved: false, slot: smp.slot, el: tab });
    return true;
  }
  const mk = up(el, '[data-marker]');
  if (mk) {
    const i = Number(mk.getAttribute('data-marker'));
    if (!isInt(i, 0, 4096)) return true;
    S.sliceSel = i;
    capture(e);
    drags.set(e.pointerId, { kind: 'marker', index: i, x0: pos.x, moved: false, slot: smp.slot, el: null });
    dirty();
    return true;
  }
  if (zone === 'wave') {
    if (len > 0) {
      capture(e);
      const b = byteAt(pos.x);
      drags.set(e.pointerId, { kind: 'range', x0: pos.x, a: even(b), b0: b, moved: false, slot: smp.slot, el: null });
    }
    return true;
  }
  return false;
}
function sampleMove(d, pos) {
  const smp = smpOf(d.slot);
  if (d.slot !== S.cur.sample) return;
  const len = smpLen(smp);
  if (d.kind === 'loop') {
    if (Math.abs(pos.x - d.x0) >= 1) d.moved = true;
    if (!d.moved) return;
    const b = even(byteAt(pos.x));
    const lv = loopOn(smp) ? { start: smp.loopStart, end: smp.loopStart + smp.loopLength } : { start: 0, end: len };
    if (d.which === 's') lv.start = clamp(b, 0, Math.max(0, lv.end - 4));
    else lv.end = clamp(b, Math.min(lv.start + 4, len), len);
    S.dragLoop = { slot: d.slot, start: lv.start, end: lv.end };
  } else if (d.kind === 'range') {
    if (Math.abs(pos.x - d.x0) >= 2) d.moved = true;
    if (!d.moved) return;
    S.range = { slot: d.slot, a: d.a, b: Math.min(even(byteAt(pos.x) + 1), len) };
  } else if (d.kind === 'marker') {
    if (Math.abs(pos.x - d.x0) >= 1) d.moved = true;
    if (!d.moved) return;
    S.dragMarker = { slot: d.slot, index: d.index, at: byteAt(pos.x) };
  }
  dirty();
}
function dragEndExtra(d, cancelled) {
  const smp = smpOf(d.slot);
  const len = smpLen(smp);
  if (d.kind === 'loop') {
    const dl = S.dragLoop;
    S.dragLoop = null;
    // Under 4 bytes there is no loop to set (a tab could only give a negative start).
    if (d.moved && !cancelled && dl && len >= 4) {
      const start = even(dl.start);
      op({ type: 'sampleHeader', slot: d.slot, loopStart: start, loopLength: even(dl.end - start) });
    }
  } else if (d.kind === 'range') {
    if (!d.moved && !cancelled) {
      S.range = null;
      const i = d.slot === S.cur.sample ? sliceAtByte(d.b0) : -1;
      if (i >= 0) S.sliceSel = i;
    } else if (S.range && S.range.a === S.range.b) S.range = null;
  } else if (d.kind === 'marker') {
    const dm = S.dragMarker;
    S.dragMarker = null;
    if (d.moved && !cancelled && dm) op({ type: 'slice', slot: d.slot, action: 'move', index: d.index, to: dm.at });
  }
}
// Wheel on the waveform: scroll with Shift or a sideways wheel, else zoom around the pointer.
function waveWheel(e, pos) {
  const smp = curSmp();
  const len = smpLen(smp);
  if (len === 0) return;
  const z = zoomOf(smp.slot);
  const span = z.to - z.from;
  let from, ns;
  if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
    const delta = e.deltaX !== 0 ? e.deltaX : e.deltaY;
    if (delta === 0) return;
    ns = span;
    from = clamp(z.from + Math.sign(delta) * Math.round(span / 8), 0, len - span);
  } else {
    if (e.deltaY === 0) return;
    const at = byteAt(pos.x);
    ns = clamp(e.deltaY < 0 ? Math.round(span / 1.25) : Math.round(span * 1.25), Math.min(600, len), len);
    from = clamp(Math.round(at - (at - z.from) * ns / span), 0, len - ns);
  }
  S.zoom[smp.slot] = { from: from, to: from + ns };
  wantPeaks(false);
  dirty();
}
function sampleKey(e) {
  const k = e.key;
  const smp = curSmp();
  const n = startsOf(smp).length;
  if (k === 'ArrowLeft' || k === 'ArrowRight') {
    if (n > 0) { S.sliceSel = clamp(selSlice() + (k === 'ArrowLeft' ? -1 : 1), 0, n - 1); dirty(); }
    return true;
  }
  if (k === 'ArrowUp' || k === 'PageUp') { pickSample(S.cur.sample - 1); return true; }
  if (k === 'ArrowDown' || k === 'PageDown') { pickSample(S.cur.sample + 1); return true; }
  if (k === 'Delete' || k === 'Backspace') {
    if (rangeOn(smp.slot)) sampleEdit('cut', true);
    else if (selSlice() >= 0) sliceOp({ action: 'delete', index: selSlice() });
    return true;
  }
  if (e.altKey) return false;
  if (isNoteKey(e)) {
    const note = noteOf(e);
    if (note >= 0) jamKey(e, note, smp.slot);
    return true;
  }
  return false;
}

// ---- INSTRUMENT screen keys and list presses ------------------------------------------------

function plistDown(pos) {
  const n = plistOf(curIns()).length;
  if (n === 0) return;
  const r = S.pl.top + Math.floor((pos.y - 82) / 8);
  if (r >= 0 && r < n) S.pl.row = r;
  let c = 0;
  for (let i = 0; i < PL_X.length; i++) if (pos.x >= PL_X[i]) c = i;
  S.pl.col = c;
  dirty();
}
function instrKey(e) {
  const k = e.key;
  const ins = curIns();
  const n = plistOf(ins).length;
  const edit = !!S.cur.edit;
  if (k === 'ArrowUp') { plMove(-1, 0); return true; }
  if (k === 'ArrowDown') { plMove(1, 0); return true; }
  if (k === 'ArrowLeft') { plMove(0, -1); return true; }
  if (k === 'ArrowRight') { plMove(0, 1); return true; }
  if (k === 'Home') { plMove(-S.pl.row, 0); return true; }
  if (k === 'End') { plMove(n - 1 - S.pl.row, 0); return true; }
  if (k === 'PageUp' || k === 'PageDown') {
    pickSample(S.cur.sample + (k === 'PageUp' ? -1 : 1));
    S.pl.row = 0;
    S.pl.top = 0;
    dirty();
    return true;
  }
  if (edit && ins) {
    if (k === 'Delete') { if (n > 0) plClear(); return true; }
    if (k === 'Insert') {
      if (n < 255) {
        const at = n === 0 ? 0 : S.pl.row;
        plEdit(function (list) { list.splice(at, 0, EMPTY_STEP.slice()); });
      }
      return true;
    }
    if (k === 'Backspace') {
      if (n > 0) {
        const at = S.pl.row;
        plEdit(function (list) { list.splice(at, 1); });
        if (at >= n - 1) S.pl.row = Math.max(0, at - 1);
        dirty();
      }
      return true;
    }
  }
  if (e.altKey) return false;
  const hx = hexOf(e);
  if (edit && ins && n > 0 && S.pl.col > 0 && (hx >= 0 || isNoteKey(e))) {
    if (hx >= 0 && !e.repeat) plNibble(hx);
    return true;
  }
  if (isNoteKey(e)) {
    const note = noteOf(e);
    if (note < 0 || e.repeat) return true;
    if (edit && ins && n > 0 && S.pl.col === 0) {
      const r = S.pl.row;
      plEdit(function (list) { plStep(list, r)[0] = note + 1; });
      plMove(1, 0);
    } else {
      jamKey(e, note, S.cur.sample);
    }
    return true;
  }
  return false;
}

// Builds the parameter table from every data-param element now in the document.
function buildParams() {
  for (const el of document.querySelectorAll('[data-param]')) {
    const path = el.getAttribute('data-param');
    const opts = el.getAttribute('data-options');
    PARAMS[path] = {
      min: Number(el.getAttribute('data-min')),
      max: Number(el.getAttribute('data-max')),
      def: Number(el.getAttribute('data-default')),
      opts: opts === null ? null : opts.split(','),
    };
    if (S.params[path] === undefined) S.params[path] = PARAMS[path].def;
  }
}

function init() {
  R.tk = document.getElementById('tk');
  R.outer = document.getElementById('outer');
  R.crt = document.getElementById('crt');
  R.cursorCss = document.getElementById('cursorCss');
  R.main = TKR.mount(document.getElementById('tplMain'), document.getElementById('scrMain'));
  R.sample = TKR.mount(document.getElementById('tplSample'), document.getElementById('scrSample'));
  R.instr = TKR.mount(document.getElementById('tplInstr'), document.getElementById('scrInstr'));
  R.ovl = TKR.mount(document.getElementById('tplOverlays'), document.getElementById('ovl'));
  const k = theme();
  R.sample(sampleVals(k));
  R.ovl(overlayVals(k));
  buildParams();
  const tk = R.tk;
  tk.addEventListener('pointerdown', onDown);
  tk.addEventListener('pointermove', onMove);
  tk.addEventListener('pointerup', onUp);
  tk.addEventListener('pointercancel', onUp);
  tk.addEventListener('wheel', onWheel, { passive: false });
  tk.addEventListener('dblclick', onDbl);
  tk.addEventListener('click', onClick);
  tk.addEventListener('lostpointercapture', onLostCapture);
  document.addEventListener('keydown', onKey);
  document.addEventListener('keyup', onKeyUp);
  document.addEventListener('paste', onPaste);
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('resize', applyScale);
  window.addEventListener('blur', onBlur);
  applyScale();
  applyScreens();
  render();
  requestAnimationFrame(frame);
  try {
    if (typeof window.uiReady === 'function') window.uiReady();
  } catch (e) { /* the native side answers when it can */ }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
