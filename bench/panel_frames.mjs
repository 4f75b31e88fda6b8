// Panel frame rate: plays a full four-track song in headless Chromium through the tests'
// harness, with a playhead and scopes every 33 ms as the editor's timer sends them, and prints
// animation frames/s, renders/s (whole renders and, where the page has them, renders of the
// parts that move with the frames) and the median and 95th-percentile time of both; then the same
// for the Sample screen with a wheel zoom on the waveform every animation frame, its peaks
// answered at once as the native side would.
//   node bench/panel_frames.mjs [seconds]     (after tests/panel/run.sh has set things up)
// Not a test: the numbers depend on the machine.
import { startBrowser, openPage, callPanel } from '../tests/panel/harness.mjs';
import { songText, pattern, sample } from '../tests/panel/fixtures.mjs';

const SECONDS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 5;
const NOTES = ['C-1', 'D#2', 'G-2', 'A#3', 'F-1', 'B-2', '---'];

const browser = await startBrowser();
const { page, errors } = await openPage(browser);
const patterns = Array.from({ length: 8 }, (_, p) => pattern(64, (r, t) =>
  [NOTES[(p + r * 3 + t) % NOTES.length], 1 + ((r + t) % 31), (r * 5 + t) % 16, (r * 37 + p * 11 + t) & 255]));
const samples = Array.from({ length: 31 }, (_, i) => sample(i + 1, { name: 'SAMPLE ' + (i + 1), length: 4096 + i * 100, volume: 64 }));
await callPanel(page, 'setSong', songText({ patterns, samples, songLength: 8, numPatterns: 8,
  orders: [0, 1, 2, 3, 4, 5, 6, 7, ...new Array(120).fill(0)], name: 'benchmark' }));

// In the page: count animation frames, time every render, and feed the playhead and scopes.
await page.evaluate((ms) => new Promise((done) => {
  const stats = { frames: 0, times: [], parts: 0 };
  window.__bench = stats;
  const inner = window.render;
  window.render = function (...args) {
    const t0 = performance.now();
    inner(...args);
    stats.times.push(performance.now() - t0);
  };
  if (typeof window.renderPart === 'function') {
    const part = window.renderPart;
    window.renderPart = function (...args) {
      const t0 = performance.now();
      part(...args);
      stats.times.push(performance.now() - t0);
      stats.parts++;
    };
  }
  (function count() { stats.frames++; requestAnimationFrame(count); })();
  let row = 0, pos = 0, tick = 0;
  const scope = new Uint8Array(512);
  const timer = setInterval(() => {
    tick++;
    if (tick % 4 === 0) { row++; if (row === 64) { row = 0; pos = (pos + 1) % 8; } }
    setPlayhead({ playing: true, pos: pos, pattern: pos, row: row, tick: tick % 6, speed: 6, patternSync: false,
      selected: pos, queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4 });
    for (let i = 0; i < 512; i++) scope[i] = (Math.round(100 * Math.sin((i + tick * 7) * 0.2)) + 256) & 255;
    let bin = '';
    for (let i = 0; i < 512; i++) bin += String.fromCharCode(scope[i]);
    setScopes({ peak: [0.3, 0.6, 0.9, 0.2].map((v) => v * (0.5 + 0.5 * Math.sin(tick * 0.1))), scope: btoa(bin) });
  }, 33);
  stats.frames = 0;
  stats.parts = 0;
  stats.times.length = 0;
  setTimeout(() => { clearInterval(timer); done(); }, ms);
}), SECONDS * 1000);

async function report(what) {
  const { frames, times, parts, extra } = await page.evaluate(() => window.__bench);
  times.sort((a, b) => a - b);
  const q = (p) => (times.length ? times[Math.min(times.length - 1, Math.floor(p * times.length))] : 0);
  console.log(`${what}, ${SECONDS} s: ${(frames / SECONDS).toFixed(1)} animation frames/s, ` +
    `${((times.length - parts) / SECONDS).toFixed(1)} whole and ${(parts / SECONDS).toFixed(1)} part renders/s, ` +
    `render median ${q(0.5).toFixed(3)} ms, ` +
    `95th percentile ${q(0.95).toFixed(3)} ms${extra ? ', ' + extra : ''}`);
}
await report('main screen, playing');

// The Sample screen: a 200,000-byte slot with 16 slices, zoomed in and out every frame.
await page.evaluate(() => {
  const smp = { slot: 1, name: 'BREAK', length: 200000, volume: 64, finetune: 0, loopStart: 0, loopLength: 2, bits: 8,
    slices: { starts: Array.from({ length: 16 }, (_, i) => i * 12500), grid: true, zero: true, gate: true, note: 'C-3', period: 214 } };
  S.song.samples[0] = smp;
  sendCursor({ sample: 1 });
  // The native side's answer to each peaks request.
  window.onFileAction = function (action, args) {
    if (action !== 'requestPeaks') return;
    const n = args.buckets;
    let bin = '';
    for (let j = 0; j < n; j++) {
      const v = Math.round(120 * Math.sin((args.from + (j + 0.5) * (args.to - args.from) / n) / 900));
      bin += String.fromCharCode((-Math.abs(v)) & 255, Math.abs(v) & 255);
    }
    setTimeout(() => setSamplePeaks({ slot: args.slot, from: args.from, to: args.to, buckets: n, peaks: btoa(bin) }), 0);
  };
  showScreen('sample');
});
await page.evaluate((ms) => new Promise((done) => {
  const stats = window.__bench;
  const wave = document.querySelector('[data-zone="wave"]');
  const box = wave.getBoundingClientRect();
  let i = 0, zooms = 0, on = true;
  (function wheel() {
    if (!on) return;
    i++;
    const inward = Math.floor(i / 8) % 2 === 0;
    wave.dispatchEvent(new WheelEvent('wheel', { deltaY: inward ? -100 : 100, clientX: box.left + box.width * (0.2 + 0.6 * ((i * 7) % 10) / 10),
      clientY: box.top + box.height / 2, bubbles: true, cancelable: true }));
    zooms++;
    requestAnimationFrame(wheel);
  })();
  stats.frames = 0;
  stats.parts = 0;
  stats.times.length = 0;
  setTimeout(() => { on = false; stats.extra = (zooms / (ms / 1000)).toFixed(1) + ' zooms/s'; done(); }, ms);
}), SECONDS * 1000);
await report('sample screen, a wheel zoom every frame');
if (errors.length) console.log('page errors:', errors);
await page.close();
await browser.close();
