// Loading the page: no request but itself, the font, one uiReady, no bound attributes left,
// no errors; the integer scale and the whole-pixel centring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, events, PAGE_URL } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

test('the page loads alone, with its font, one uiReady and no errors', async () => {
  const { page, requests, errors } = await openPage(browser);
  await page.waitForTimeout(300); // a few frames
  assert.deepEqual(requests, [PAGE_URL]);
  const font = await page.evaluate(async () => {
    const faces = await document.fonts.load('8px "Vexilo Pixel"', 'A');
    return { n: faces.length, status: faces[0] && faces[0].status, check: document.fonts.check('8px "Vexilo Pixel"') };
  });
  assert.deepEqual(font, { n: 1, status: 'loaded', check: true });
  const ready = await events(page, 'uiReady');
  assert.equal(ready.length, 1);
  assert.deepEqual(ready[0].payload, {});
  const onAttrs = await page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll('*')) {
      for (const a of el.attributes) if (a.name.toLowerCase().startsWith('on')) found.push(el.tagName + '.' + a.name);
    }
    return found;
  });
  assert.deepEqual(onAttrs, []);
  assert.deepEqual(errors, []);
  assert.deepEqual(await events(page, 'uiJsError'), []);
  await page.close();
});

test('the document skeleton and the parameter table from the markup', async () => {
  const { page } = await openPage(browser);
  const info = await page.evaluate(() => ({
    title: document.title,
    tk: ['scrMain', 'scrSample', 'scrInstr', 'ovl'].map((id) => document.getElementById(id).parentElement.id),
    crtAfterTk: document.getElementById('tk').nextElementSibling.id,
    display: ['scrMain', 'scrSample', 'scrInstr'].map((id) => getComputedStyle(document.getElementById(id)).display),
    params: Object.keys(PARAMS).length,
    route: PARAMS['/Vexilo27/T3/Route'],
    mode: PARAMS['/Vexilo27/Sync/Mode'],
    chans: [1, 2, 3, 4].map((t) => S.params['/Vexilo27/T' + t + '/MIDI_Channel']),
    pans: [1, 2, 3, 4].map((t) => S.params['/Vexilo27/Bus' + t + '/Pan_Mode']),
    voicing: S.params['/Vexilo27/Board/Voicing'],
    volcc: PARAMS['/Vexilo27/MIDI/Volume_CC'],
    steps: document.querySelectorAll('[data-pstep]').length,
    build: S.buildInfo,
  }));
  assert.equal(info.title, "Vexilo '27");
  assert.deepEqual(info.tk, ['tk', 'tk', 'tk', 'tk']);
  assert.equal(info.crtAfterTk, 'crt');
  assert.deepEqual(info.display, ['block', 'none', 'none']);
  assert.equal(info.params, 37);
  assert.deepEqual(info.route, { min: 0, max: 15, def: 1, opts: null });
  assert.deepEqual(info.mode, { min: 0, max: 2, def: 0, opts: ['SONG', 'PATTERN', 'FREE'] });
  assert.deepEqual(info.chans, [1, 2, 3, 4]);
  assert.deepEqual(info.pans, [0, 1, 1, 1]);
  assert.equal(info.voicing, 1);
  assert.deepEqual(info.volcc, { min: 0, max: 128, def: 7, opts: null });
  assert.equal(info.steps, 10);
  assert.equal(info.build, 'v\u2014');
  await page.close();
});

test('the scale is the largest whole one that fits, 1 to 3, centred on whole pixels', async () => {
  const cases = [
    { w: 1279, h: 1023, s: 1 },
    { w: 1280, h: 1024, s: 2 },
    { w: 1920, h: 1535, s: 2 },
    { w: 1920, h: 1536, s: 3 },
    { w: 2561, h: 2047, s: 3 },
    { w: 500, h: 400, s: 1 },
    { w: 641, h: 513, s: 1 },
  ];
  const { page } = await openPage(browser);
  for (const c of cases) {
    await page.setViewportSize({ width: c.w, height: c.h });
    await page.waitForFunction(([w, h]) => window.innerWidth === w && window.innerHeight === h, [c.w, c.h]);
    // Resize events are dispatched before the next animation frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const got = await page.evaluate(() => {
      const r = document.getElementById('outer').getBoundingClientRect();
      return { s: S.scale, x: r.left, y: r.top, w: r.width, h: r.height,
        transform: document.getElementById('tk').style.transform };
    });
    const name = `${c.w} x ${c.h}`;
    assert.equal(got.s, c.s, name);
    assert.equal(got.w, 640 * c.s, name);
    assert.equal(got.h, 512 * c.s, name);
    assert.equal(got.transform, `scale(${c.s}, ${2 * c.s})`, name);
    assert.ok(Number.isInteger(got.x) && Number.isInteger(got.y), `${name}: at ${got.x},${got.y}`);
    assert.ok(Math.abs(got.x - (c.w - 640 * c.s) / 2) <= 0.5, name);
    assert.ok(Math.abs(got.y - (c.h - 512 * c.s) / 2) <= 0.5, name);
  }
  await page.close();
});

test('the bridge reports page errors, rejections and failed loads, and survives a missing backend', async () => {
  const { page, errors, requests } = await openPage(browser);
  await page.evaluate(() => {
    setTimeout(() => { throw new Error('boom'); }, 0);
    Promise.reject(new Error('nope'));
    const img = document.createElement('img');
    img.src = 'http://elsewhere.test/x.png';
    document.body.appendChild(img);
  });
  await page.waitForFunction(() => window.__events.filter((e) => e.name === 'uiJsError').length >= 3);
  const reported = (await events(page, 'uiJsError')).map((e) => e.payload);
  const boom = reported.find((p) => p.message.includes('boom'));
  assert.ok(boom && typeof boom.source === 'string' && typeof boom.line === 'number', JSON.stringify(reported));
  assert.ok(reported.some((p) => p.message === 'Unhandled promise rejection: Error: nope' && p.source === '' && p.line === 0));
  assert.ok(reported.some((p) => p.message === 'Failed to load resource: http://elsewhere.test/x.png'));
  assert.ok(requests.includes('http://elsewhere.test/x.png'));
  // Without a backend a call is logged to the console and the page goes on.
  errors.length = 0;
  const ok = await page.evaluate(() => {
    delete window.__JUCE__;
    op({ type: 'undo' });
    themeTap();
    return S.theme;
  });
  assert.equal(ok, 1);
  assert.ok(errors.length === 2 && errors.every((e) => e.startsWith('console: Vexilo bridge:')), errors.join('\n'));
  await page.close();
});
