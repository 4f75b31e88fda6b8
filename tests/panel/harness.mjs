// Opens the panel document in Debian's chromium through playwright-core, with a stub
// bridge that records every event the page sends.
import { chromium } from 'playwright-core';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(here, '..', '..');
export const PAGE_FILE = process.env.VX27_PANEL_HTML || join(ROOT, 'build', 'panel', 'panel.html');
export const PAGE_URL = 'http://panel.vexilo.test/panel.html';

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Starts chromium with a fresh profile; returns {browser, close}.
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'vx27-panel-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS,
    viewport: { width: 1280, height: 1024 }, deviceScaleFactor: 1,
  });
  return {
    context,
    async close() { await context.close(); rmSync(profile, { recursive: true, force: true }); },
  };
}

// The bridge script, which the native side injects into every page load.
const BRIDGE = readFileSync(join(ROOT, 'ui', 'panel', 'bridge.js'), 'utf8');

// The stub bridge: what the native side provides to the bridge script.
const STUB = `
  window.__events = [];
  window.__JUCE__ = { backend: { emitEvent(name, payload) {
    window.__events.push({ name, payload: JSON.parse(JSON.stringify(payload)) });
  } } };
`;

// Opens the page; requests other than the page itself are refused and recorded.
export async function openPage(browser, { width = 1280, height = 1024, clock = null } = {}) {
  const html = readFileSync(PAGE_FILE);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const requests = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
  await page.route('**/*', (route) => {
    const url = route.request().url();
    requests.push(url);
    if (url === PAGE_URL) return route.fulfill({ status: 200, contentType: 'text/html', body: html });
    return route.abort();
  });
  // As the web view does: the backend first, then the bridge script, before the page runs.
  await page.addInitScript(STUB + '\n' + BRIDGE);
  if (clock) await page.clock.install({ time: clock });
  await page.goto(PAGE_URL, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  return { page, requests, errors };
}

// Calls a page function the way the native side does: a script with a text argument.
export async function callPanel(page, fn, argsText) {
  await page.evaluate(`if (typeof window.${fn} === 'function') window.${fn}(${argsText});`);
}

export async function events(page, name) {
  const all = await page.evaluate(() => window.__events);
  return name ? all.filter((e) => e.name === name) : all;
}

export async function clearEvents(page) {
  await page.evaluate(() => { window.__events.length = 0; });
}
