// Drives the panel page in WebKitGTK through wk.py (Python GI) on the X display in DISPLAY.
import { spawn } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(here, '..', '..');
export const PAGE_FILE = process.env.VX27_PANEL_HTML || join(ROOT, 'build', 'panel', 'panel.html');
export const PAGE_URL = 'http://panel.vexilo.test/panel.html';

export class WebKit {
  static start() {
    if (!process.env.DISPLAY) throw new Error('the WebKitGTK checks need an X display (tests/webkit/run.sh starts one)');
    return new WebKit();
  }

  constructor() {
    this.proc = spawn('/usr/bin/python3', [join(here, 'wk.py')], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.waiting = [];
    this.log = '';
    // Answers can be megabytes long (pixels): look for line ends in the new data only.
    let parts = [];
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (d) => {
      let nl;
      while ((nl = d.indexOf('\n')) >= 0) {
        parts.push(d.slice(0, nl));
        d = d.slice(nl + 1);
        const line = parts.join('');
        parts = [];
        const w = this.waiting.shift();
        if (w) w.resolve(JSON.parse(line));
      }
      if (d) parts.push(d);
    });
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (d) => { this.log = (this.log + d).slice(-4000); });
    this.proc.on('exit', (code) => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`wk.py ended (${code}): ${this.log}`));
    });
  }

  // One command and its answer; a driver that stops answering fails the test, not hangs it.
  async send(cmd, ms = 30000) {
    let timer;
    const answer = await new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      timer = setTimeout(() => {
        // Later answers could no longer be matched to their commands: end the driver.
        reject(new Error(`wk.py ${cmd.cmd}: no answer in ${ms} ms: ${this.log}`));
        this.proc.kill();
      }, ms);
      this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    }).finally(() => clearTimeout(timer));
    if (!answer.ok) throw new Error(`wk.py ${cmd.cmd}: ${answer.error}`);
    return answer;
  }

  // Opens the page in a new window of width x height with the given GTK hint style; accel
  // 'always' is WebKit's default (compositing on the GPU, here Mesa's), 'never' turns it off.
  async open({ width = 1280, height = 1024, hint = 'slight', accel = 'always' } = {}) {
    const a = await this.send({ cmd: 'open', html: PAGE_FILE, url: PAGE_URL, width, height, hint, accel });
    return { inner: a.inner, requests: a.requests.filter((u) => !u.startsWith('data:')) };
  }

  // Runs an async function body in the page and gives its JSON value.
  async eval(body) { return (await this.send({ cmd: 'eval', body })).value; }

  // Calls a page function with arguments given as JSON-able values.
  async call(fn, ...args) {
    return this.eval(`return (${fn})(...${JSON.stringify(args)});`);
  }

  async events(name) {
    const all = await this.eval('return window.__events;');
    return name ? all.filter((e) => e.name === name) : all;
  }

  // The pixels of a rectangle of the web view as the X screen shows them.
  async shot({ x, y, width, height }) {
    const a = await this.send({ cmd: 'shot', x, y, w: width, h: height });
    const px = Buffer.from(a.pixels, 'base64');
    const { stride, channels } = a;
    return { width: a.width, height: a.height, at(i, j) { const o = j * stride + i * channels; return [px[o], px[o + 1], px[o + 2]]; } };
  }

  // Changes GTK's hint style (none, slight, medium, full) as the desktop would.
  hint(style) { return this.send({ cmd: 'hint', hint: style }); }

  pointer(x, y) { return this.send({ cmd: 'pointer', x: Math.round(x), y: Math.round(y) }); }
  button(down) { return this.send({ cmd: 'button', down }); }
  wait(ms) { return this.send({ cmd: 'wait', ms }); }
  close() { return this.send({ cmd: 'close' }); }

  async quit() {
    try { await this.send({ cmd: 'quit' }, 5000); } catch { /* gone or stuck */ }
    this.proc.stdin.end();
    if (this.proc.exitCode === null) this.proc.kill();
  }
}
