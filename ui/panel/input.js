'use strict';
// Input: the listeners on the screen, the document and the window, and start-up.
// The gesture handlers below are the entry points of the input layer; they do nothing yet.

function onPointerDown(e) {}
function onPointerMove(e) {}
function onPointerUp(e) {}
function onPointerCancel(e) {}
function onLostCapture(e) {}
function onWheel(e) {}
function onDblClick(e) {}
function onClick(e) {}
function onKeyDown(e) {}
function onKeyUp(e) {}
function onPaste(e) {}
function onVisibility(e) {}
function onBlur(e) {}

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
  tk.addEventListener('pointerdown', onPointerDown);
  tk.addEventListener('pointermove', onPointerMove);
  tk.addEventListener('pointerup', onPointerUp);
  tk.addEventListener('pointercancel', onPointerCancel);
  tk.addEventListener('wheel', onWheel, { passive: false });
  tk.addEventListener('dblclick', onDblClick);
  tk.addEventListener('click', onClick);
  tk.addEventListener('lostpointercapture', onLostCapture);
  document.addEventListener('keydown', onKeyDown);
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
