(function () {
  'use strict';
  // Page-to-native bridge: every call becomes one named event with one JSON object.
  function emit(name, payload) {
    try {
      window.__JUCE__.backend.emitEvent(name, payload);
    } catch (e) {
      console.error('Vexilo bridge:', e);
    }
  }
  window.onParamChange = function (path, value) { emit('uiParamChange', { path: path, value: value }); };
  window.onSongEdit = function (op) {
    emit('uiSongEdit', { op: typeof op === 'string' ? op : JSON.stringify(op) });
  };
  window.onFileAction = function (action, args) { emit('uiFileAction', { action: action, args: args || {} }); };
  window.onUiPref = function (key, value) { emit('uiPref', { key: key, value: value }); };
  window.uiReady = function () { emit('uiReady', {}); };
  // Capture phase, so failed loads of elements are seen too.
  window.addEventListener('error', function (ev) {
    var t = ev.target;
    var message;
    if (t && t !== window && (t.src || t.href)) {
      message = 'Failed to load resource: ' + (t.src || t.href);
    } else {
      message = ev.message || 'unknown error';
    }
    emit('uiJsError', { message: String(message), source: String(ev.filename || ''), line: ev.lineno || 0 });
  }, true);
  window.addEventListener('unhandledrejection', function (ev) {
    emit('uiJsError', { message: 'Unhandled promise rejection: ' + String(ev.reason), source: '', line: 0 });
  });
})();
