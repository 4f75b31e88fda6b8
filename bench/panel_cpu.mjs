// What the panel costs while it only shows: the idle Main screen (transport stopped, the
// editor's timer still sending an unchanged playhead, silent scopes and the host position
// every 33 ms, as it does while the host processes audio) and the Main screen playing a song.
// For each: render time per second (the page's render() calls, in milliseconds per second of
// wall time) and, in WebKitGTK, the CPU share of the web process (and of the UI process that
// puts its pixels on the X screen) read from /proc as CPU time over wall time, so that other
// load on the machine matters little. WebKitGTK runs as the editor's web view runs it
// (hardware acceleration off) in a 1280 x 1024 window (scale 2) on a private Xvfb with openbox,
// both started here and stopped by their process ids; Chromium runs headless through the
// tests' harness and adds its main-thread task time per second.
//   node bench/panel_cpu.mjs [seconds] [repeats]   (after tests/webkit/run.sh has set things up)
// Not a test: the numbers depend on the machine.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBrowser, openPage, callPanel } from '../tests/panel/harness.mjs';
import { songText, pattern, sample } from '../tests/panel/fixtures.mjs';

const SECONDS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10;
const REPEATS = Number(process.argv[3]) > 0 ? Math.floor(Number(process.argv[3])) : 3;
const TICKS_PER_S = 100; // /proc/PID/stat counts in clock ticks (getconf CLK_TCK)

const NOTES = ['C-1', 'D#2', 'G-2', 'A#3', 'F-1', 'B-2', '---'];
const SONG = songText({
  patterns: Array.from({ length: 8 }, (_, p) => pattern(64, (r, t) =>
    [NOTES[(p + r * 3 + t) % NOTES.length], 1 + ((r + t) % 31), (r * 5 + t) % 16, (r * 37 + p * 11 + t) & 255])),
  samples: Array.from({ length: 31 }, (_, i) => sample(i + 1, { name: 'SAMPLE ' + (i + 1), length: 4096 + i * 100, volume: 64 })),
  songLength: 8, numPatterns: 8, orders: [0, 1, 2, 3, 4, 5, 6, 7, ...new Array(120).fill(0)], name: 'benchmark',
});

// Runs in the page: counts animation frames, times every whole render, every redraw of the
// pattern rows alone and every frame-only render (where the page has them), and feeds what the
// editor's timer sends every 33 ms.
// playing false: the same stopped playhead, silent scopes and a still host position.
function feed(playing) {
  if (window.__feed) clearInterval(window.__feed);
  const stats = { ms: 0, renders: 0, rows: 0, parts: 0, frames: 0 };
  window.__bench = stats;
  const timed = function (name, key) {
    if (typeof window[name] !== 'function') return;
    if (!window['__inner_' + name]) window['__inner_' + name] = window[name];
    const inner = window['__inner_' + name];
    window[name] = function (...args) {
      const t0 = performance.now();
      inner(...args);
      stats.ms += performance.now() - t0;
      stats[key]++;
    };
  };
  timed('render', 'renders');
  timed('renderRows', 'rows');
  timed('renderPart', 'parts');
  if (!window.__counting) {
    window.__counting = true;
    (function count() { window.__bench.frames++; requestAnimationFrame(count); })();
  }
  let row = 0, pos = 0, tick = 0;
  const scope = new Uint8Array(512);
  window.__feed = setInterval(() => {
    if (playing) {
      tick++;
      if (tick % 4 === 0) { row++; if (row === 64) { row = 0; pos = (pos + 1) % 8; } }
      for (let i = 0; i < 512; i++) scope[i] = (Math.round(100 * Math.sin((i + tick * 7) * 0.2)) + 256) & 255;
    }
    setPlayhead({ playing: playing, pos: pos, pattern: pos, row: row, tick: tick % 6, speed: 6, patternSync: false,
      selected: pos, queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4 });
    let bin = '';
    for (let i = 0; i < 512; i++) bin += String.fromCharCode(scope[i]);
    const lv = playing ? 0.5 + 0.5 * Math.sin(tick * 0.1) : 0;
    setScopes({ peak: [0.3, 0.6, 0.9, 0.2].map((v) => v * lv), scope: btoa(bin) });
    setHostPpq(playing ? tick / 24 : 0);
  }, 33);
}
const RESET = 'Object.assign(window.__bench, { ms: 0, renders: 0, rows: 0, parts: 0, frames: 0 });';
const READ = 'return Object.assign({}, window.__bench);';

function median(list) {
  const s = list.slice().sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : 0;
}
const f1 = (v) => v.toFixed(1);

// ---- WebKitGTK on a private X server ------------------------------------------------------------

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime, stime
}
// The web process: WebKit's child of the driver (WebKitWebProcess; its name is cut to 15 characters).
function webProcessOf(parent) {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && comm.startsWith('WebKitWebProces')) return Number(d);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

async function startX(work) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display')), 10000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
    xvfb.on('exit', () => { clearTimeout(timer); reject(new Error('Xvfb did not start')); });
  });
  mkdirSync(join(work, 'runtime'), { mode: 0o700 });
  mkdirSync(join(work, 'home'));
  Object.assign(process.env, { DISPLAY: ':' + display, XDG_RUNTIME_DIR: join(work, 'runtime'),
    HOME: join(work, 'home'), NO_AT_BRIDGE: '1' });
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  return [wm, xvfb];
}
async function stop(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once('exit', r));
  process.kill(proc.pid, 'SIGTERM');
  await gone;
}

async function inWebKit() {
  const work = mkdtempSync(join(tmpdir(), 'vx27-bench-'));
  const servers = await startX(work);
  const { WebKit } = await import('../tests/webkit/webkit.mjs');
  const wk = WebKit.start();
  const rows = [];
  try {
    await wk.open({ width: 1280, height: 1024, accel: 'never' });
    await wk.eval(`window.setSong(${SONG});`);
    const web = webProcessOf(wk.proc.pid);
    if (!web) throw new Error('no web process found');
    for (const playing of [false, true]) {
      await wk.eval(`(${feed})(${playing});`);
      await wk.wait(1000); // settle
      for (let i = 0; i < REPEATS; i++) {
        await wk.eval(RESET);
        const t0 = process.hrtime.bigint();
        const w0 = cpuTicks(web), u0 = cpuTicks(wk.proc.pid), x0 = cpuTicks(servers[1].pid);
        await wk.wait(SECONDS * 1000);
        const w1 = cpuTicks(web), u1 = cpuTicks(wk.proc.pid), x1 = cpuTicks(servers[1].pid);
        const wall = Number(process.hrtime.bigint() - t0) / 1e9;
        const r = await wk.eval(READ);
        const share = (a, b) => 100 * (b - a) / TICKS_PER_S / wall;
        rows.push({ playing, web: share(w0, w1), ui: share(u0, u1), x: share(x0, x1), ms: r.ms / wall,
          renders: r.renders / wall, rows: r.rows / wall, parts: r.parts / wall, frames: r.frames / wall });
      }
    }
    await wk.eval('clearInterval(window.__feed);');
  } finally {
    await wk.quit();
    for (const p of servers) await stop(p);
    rmSync(work, { recursive: true, force: true });
  }
  for (const playing of [false, true]) {
    const rs = rows.filter((r) => r.playing === playing);
    const what = playing ? 'main screen, playing' : 'idle page (main screen, stopped)';
    console.log(`webkitgtk, ${what}, ${REPEATS} x ${SECONDS} s: web process ${rs.map((r) => f1(r.web)).join(' / ')} % of a core ` +
      `(median ${f1(median(rs.map((r) => r.web)))} %), UI process median ${f1(median(rs.map((r) => r.ui)))} %, ` +
      `X server median ${f1(median(rs.map((r) => r.x)))} %; render ${f1(median(rs.map((r) => r.ms)))} ms/s ` +
      `(${f1(median(rs.map((r) => r.renders)))} whole, ${f1(median(rs.map((r) => r.rows)))} rows-only and ` +
      `${f1(median(rs.map((r) => r.parts)))} frame-only renders/s ` +
      `in ${f1(median(rs.map((r) => r.frames)))} animation frames/s)`);
  }
}

// ---- Chromium, headless -------------------------------------------------------------------------

async function inChromium() {
  const browser = await startBrowser();
  try {
    const { page, errors } = await openPage(browser);
    await callPanel(page, 'setSong', SONG);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    for (const playing of [false, true]) {
      await page.evaluate(`(${feed})(${playing});`);
      await page.waitForTimeout(1000);
      const rs = [];
      for (let i = 0; i < REPEATS; i++) {
        await page.evaluate(RESET);
        const t0 = process.hrtime.bigint();
        const k0 = await taskSeconds();
        await page.waitForTimeout(SECONDS * 1000);
        const k1 = await taskSeconds();
        const wall = Number(process.hrtime.bigint() - t0) / 1e9;
        const r = await page.evaluate(`(() => { ${READ} })()`);
        rs.push({ ms: r.ms / wall, renders: r.renders / wall, rows: r.rows / wall, parts: r.parts / wall, frames: r.frames / wall,
          task: 1000 * (k1 - k0) / wall });
      }
      const what = playing ? 'main screen, playing' : 'idle page (main screen, stopped)';
      console.log(`chromium, ${what}, ${REPEATS} x ${SECONDS} s: render ${rs.map((r) => f1(r.ms)).join(' / ')} ms/s ` +
        `(median ${f1(median(rs.map((r) => r.ms)))}; ${f1(median(rs.map((r) => r.renders)))} whole, ` +
        `${f1(median(rs.map((r) => r.rows)))} rows-only and ` +
        `${f1(median(rs.map((r) => r.parts)))} frame-only renders/s in ${f1(median(rs.map((r) => r.frames)))} animation frames/s); ` +
        `main-thread tasks median ${f1(median(rs.map((r) => r.task)))} ms/s`);
    }
    if (errors.length) console.log('page errors:', errors);
  } finally {
    await browser.close();
  }
}

await inChromium();
await inWebKit();
