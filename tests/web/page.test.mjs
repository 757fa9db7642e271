// The page in headless Chromium against the native program: each row of the table uploads a
// file, then checks the header report, the exit status and message, the waveform's columns
// and the downloaded bytes against what the native program gives for the same words.
//
//   node --test tests/web/page.test.mjs   (BW_SITE, BW_NATIVE, BW_CHROMIUM; see below)
//
// BW_SITE: the built page (build/site); BW_NATIVE: the native program (build/brindlewhistle);
// BW_CHROMIUM: the browser, else chromium or chromium-browser on PATH.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const site = path.resolve(process.env.BW_SITE || path.join(root, 'build/site'));
const native = path.resolve(process.env.BW_NATIVE || path.join(root, 'build/brindlewhistle'));
const COLUMNS = 512;  // as the worker folds its peaks
const SITEFILES = ['/', '/index.html', '/page.js', '/style.css', '/icon.svg', '/worker.js',
                   '/brindlewhistle-web.js', '/brindlewhistle-web.wasm'];

function findchromium() {
  if (process.env.BW_CHROMIUM) return process.env.BW_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], {encoding: 'utf8'});
    if (r.status === 0) return r.stdout.trim();
  }
  throw new Error('chromium not found: set BW_CHROMIUM');
}

// --- the native program, as the oracle -----------------------------------------------------

const argname = (name) => (name.startsWith('-') ? './' + name : name);

function runnative(dir, args) {
  const r = spawnSync(native, args, {cwd: dir, argv0: 'brindlewhistle', maxBuffer: 1 << 30});
  return {status: r.status, err: r.stderr.toString(), out: r.stdout};
}

// The columns the worker folds the decoded samples into: span frames each, span the least
// power of two with frames < 2 * COLUMNS * span.
function columnsof(sw, channels) {
  const samples = new Int16Array(sw.buffer, sw.byteOffset, Math.floor(sw.length / 2));
  const frames = Math.floor(samples.length / channels);
  let span = 1;
  while (frames >= 2 * COLUMNS * span) span *= 2;
  const min = [], max = [];
  for (let c = 0; c < channels; ++c) {
    const mn = [], mx = [];
    for (let f = 0; f < frames; f += span) {
      let lo = Infinity, hi = -Infinity;
      for (let g = f; g < Math.min(frames, f + span); ++g) {
        const v = samples[g * channels + c];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      mn.push(lo); mx.push(hi);
    }
    min.push(mn.join(',')); max.push(mx.join(','));
  }
  return {span, frames, min, max};
}

// --- fixtures --------------------------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-web-'));
const srcdir = path.join(work, 'src');
fs.mkdirSync(srcdir);

// Two channels at 11025 Hz: a swept tone on the left, a slower one with noise on the right.
function source(seconds, rate = 11025) {
  const n = Math.floor(seconds * rate);
  const b = Buffer.alloc(n * 4);
  let seed = 12345;
  for (let i = 0; i < n; ++i) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const l = Math.round(20000 * Math.sin(i * (0.02 + i / n * 0.2)));
    const r = Math.round(9000 * Math.sin(i * 0.013)) + ((seed >>> 16) % 2001) - 1000;
    b.writeInt16LE(l, i * 4);
    b.writeInt16LE(r, i * 4 + 2);
  }
  return b;
}
fs.writeFileSync(path.join(srcdir, 'src.sw'), source(1.5));

// A file made by the native program from the source: words before the output name.
function made(name, words) {
  const r = runnative(srcdir, ['-r', '11025', '-c', '2', 'src.sw', ...words, argname(name)]);
  assert.equal(r.status, 0, `making ${name}: ${r.err}`);
  return fs.readFileSync(path.join(srcdir, name));
}

// Each row: the file's name and bytes, then the conversion the page is asked for (type,
// output options, effect); `again` uploads it twice.
const cases = [
  {file: 'tone.wav', bytes: () => made('tone.wav', []), type: 'au'},
  {file: 'tone.aiff', bytes: () => made('tone.aiff', []), type: 'wav'},
  {file: 'tone.au', bytes: () => made('tone.au', ['-U']), type: 'wav'},
  {file: 'tone.voc', bytes: () => made('tone.voc', ['-c', '1']), type: 'wav', effect: 'copy'},
  {file: 'stereo.8svx', bytes: () => made('stereo.8svx', []), type: 'wav'},
  {file: 'tone.hcom', bytes: () => made('tone.hcom', ['-c', '1']), type: 'wav'},
  {file: 'tone.sf', bytes: () => made('tone.sf', []), type: 'aiff'},
  {file: 'tone.sndt', bytes: () => made('tone.sndt', ['-c', '1']), type: 'wav'},
  {file: 'tone.sndr', bytes: () => made('tone.sndr', ['-c', '1']), type: 'voc'},
  {file: 'tone.ub', bytes: () => made('tone.ub', ['-c', '1']), type: 'wav', inopts: true},
  {file: 'tone.ul', bytes: () => made('tone.ul', ['-c', '1']), type: 'au'},
  {file: 'tone.sw', bytes: () => made('tone.sw', ['-c', '1']), type: 'hcom', outopts: '-r 11025'},
  {file: 'mulaw.wav', bytes: () => made('mulaw.wav', []), type: 'au', outopts: '-U'},
  {file: 'down.wav', bytes: () => made('down.wav', []), type: 'wav', outopts: '-r 8000', effect: 'rate'},
  {file: 'mono.aiff', bytes: () => made('mono.aiff', []), type: '8svx', outopts: '-c 1', effect: 'avg'},
  {file: 'echo.wav', bytes: () => made('echo.wav', []), type: 'sf', effect: 'echo 0.5 0.6 30 0.3'},
  {file: 'band.au', bytes: () => made('band.au', []), type: 'sndt', effect: 'band 1000 200'},
  {file: 'vibro.sf', bytes: () => made('vibro.sf', []), type: 'wav', effect: 'vibro 8 0.5'},
  {file: 'pred.wav', bytes: () => made('pred.wav', ['-c', '1']), type: 'wav', effect: 'pred'},
  {file: 'lowp.wav', bytes: () => made('lowp.wav', []), type: 'ub', effect: 'lowp 1000'},
  {file: 'to sndr.wav', bytes: () => made('to sndr.wav', ['-c', '1']), type: 'sndr'},
  {file: 'Brühl Übung 1.voc', bytes: () => made('Brühl Übung 1.voc', ['-c', '1']), type: 'aiff'},
  {file: '-dash.wav', bytes: () => made('-dash.wav', []), type: 'ul'},
  {file: 'twice.au', bytes: () => made('twice.au', []), type: 'wav', again: true},
  {file: 'notsound.wav', bytes: () => Buffer.from('RIFF\x10\x00\x00\x00WAVEjunkjunkjunk', 'latin1'), type: 'au'},
  {file: 'empty.au', bytes: () => Buffer.alloc(0), type: 'wav'},
  {file: 'refused.wav', bytes: () => made('refused.wav', []), type: 'au', effect: 'rate 3'},
  {file: 'wrongrate.wav', bytes: () => made('wrongrate.wav', []), type: 'au', outopts: '-r 8000', effect: 'echo 0.5 0.6 30 0.3'},
  {file: 'raw.raw', bytes: () => made('raw.raw', ['-t', 'raw', '-w', '-s']), type: 'wav'},
  {file: 'big.wav', bytes: () => {
    fs.writeFileSync(path.join(srcdir, 'big.sw'), source(240, 22050));
    const r = runnative(srcdir, ['-r', '22050', '-c', '2', 'big.sw', 'big.wav']);
    assert.equal(r.status, 0, r.err);
    return fs.readFileSync(path.join(srcdir, 'big.wav'));
  }, type: 'au', outopts: '-U'},
];

// --- the server and the browser --------------------------------------------------------------

const requests = [];
const pagerequests = [];
let server, browser, page, origin, cdp;
const downloads = new Map();

before(async () => {
  // Every request the browser makes comes here, the page's own and any other (the browser is
  // told to use this server as its proxy for every host), and is recorded.
  server = http.createServer((req, res) => {
    requests.push({method: req.method, url: req.url, host: req.headers.host,
                   from: req.headers.referer || req.headers.origin || ''});
    const url = new URL(req.url, 'http://' + req.headers.host);
    const local = url.host === origin.host && SITEFILES.includes(url.pathname);
    if (!local || req.method !== 'GET') { res.writeHead(403); res.end(); return; }
    const file = path.join(site, url.pathname === '/' ? 'index.html' : url.pathname);
    const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                   '.wasm': 'application/wasm', '.svg': 'image/svg+xml'};
    res.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
    fs.createReadStream(file).pipe(res);
  });
  server.on('connect', (req, socket) => { requests.push({method: 'CONNECT', url: req.url}); socket.end(); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = new URL(`http://127.0.0.1:${server.address().port}`);

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                `--user-data-dir=${fs.mkdtempSync(path.join(work, 'profile-'))}`,
                `--proxy-server=${origin.host}`, '--proxy-bypass-list=<-loopback>',
                '--disable-features=AutofillServerCommunication,NetworkTimeServiceQuerying,OptimizationHints',
                '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--no-pings'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({executablePath: findchromium(), args, headless: true});
  page = await browser.newPage();
  page.on('request', (r) => pagerequests.push(r.url()));
  cdp = await page.createCDPSession();
  const downloaddir = path.join(work, 'downloads');
  fs.mkdirSync(downloaddir);
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'allowAndName', downloadPath: downloaddir,
                                                 eventsEnabled: true});
  cdp.on('Browser.downloadWillBegin', (e) => downloads.set(e.guid, {name: e.suggestedFilename}));
  cdp.on('Browser.downloadProgress', (e) => {
    const d = downloads.get(e.guid);
    if (d && e.state === 'completed') { d.path = path.join(downloaddir, e.guid); d.resolve?.(); }
  });
  await page.goto(origin.href + 'index.html');
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, {recursive: true, force: true});
});

async function finished() { return Number(await page.$eval('body', (b) => b.dataset.finished || 0)); }

async function waitrun(before, timeout = 120000) {
  await page.waitForFunction((n) => Number(document.body.dataset.finished || 0) > n, {timeout}, before);
}

async function upload(file) {
  const n = await finished();
  const input = await page.$('#file');
  await input.uploadFile(file);
  await waitrun(n);
}

async function shown() {
  return page.evaluate(() => ({
    report: document.getElementById('report').textContent,
    status: document.getElementById('status').value,
    message: document.getElementById('message').textContent,
    download: document.getElementById('download').hidden ? null : document.getElementById('download').download,
    waves: [...document.querySelectorAll('canvas.wave')].map((c) => ({min: c.dataset.min, max: c.dataset.max})),
    span: Number(document.getElementById('waves').dataset.span || 0),
    frames: Number(document.getElementById('waves').dataset.frames || 0),
  }));
}

async function downloaded(expectedname) {
  const known = new Set(downloads.keys());
  await page.click('#download');
  const start = Date.now();
  for (;;) {
    const guid = [...downloads.keys()].find((g) => !known.has(g));
    if (guid) {
      const d = downloads.get(guid);
      if (!d.path) await new Promise((resolve) => { d.resolve = resolve; });
      assert.equal(d.name, expectedname);
      return fs.readFileSync(d.path);
    }
    if (Date.now() - start > 30000) throw new Error('no download began');
    await new Promise((r) => setTimeout(r, 20));
  }
}

function outputname(name, suffix) {
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  const out = base + '.' + suffix;
  return out === name ? base + '-converted.' + suffix : out;
}

const words = (s) => (s && s.trim() ? s.trim().split(/\s+/) : []);

// --- the table -------------------------------------------------------------------------------

for (const c of cases) {
  test(`page: ${c.file} to ${c.type}${c.outopts ? ' ' + c.outopts : ''}${c.effect ? ' ' + c.effect : ''}`, async () => {
    const dir = fs.mkdtempSync(path.join(work, 'case-'));
    const file = path.join(dir, c.file);
    fs.writeFileSync(file, c.bytes());

    const report = runnative(dir, ['-V', argname(c.file), '-e', 'stat']);
    for (let time = 0; time < (c.again ? 2 : 1); ++time) {
      await upload(file);
      const got = await shown();
      assert.equal(got.status, String(report.status));
      assert.equal(got.report, report.err + report.out.toString());
      if (report.status !== 0) {
        assert.equal(got.message, (report.err + report.out.toString()).trimEnd());
        assert.equal(got.waves.length, 0);
        return;
      }
      const channels = Number(/(\d+) channels?$/m.exec(report.err)[1]);
      const sw = runnative(dir, [argname(c.file), '-t', 'sw', '-']);
      assert.equal(sw.status, 0);
      const want = columnsof(sw.out, channels);
      assert.equal(got.waves.length, channels);
      assert.equal(got.span, want.span);
      assert.equal(got.frames, want.frames);
      got.waves.forEach((w, i) => {
        assert.equal(w.min, want.min[i], `channel ${i + 1} minima`);
        assert.equal(w.max, want.max[i], `channel ${i + 1} maxima`);
      });
    }

    const outname = outputname(c.file, c.type);
    const expected = runnative(dir, [argname(c.file), '-t', c.type, ...words(c.outopts), outname, ...words(c.effect)]);
    await page.select('#type', c.type);
    await page.$eval('#outopts', (e, v) => { e.value = v; }, c.outopts || '');
    await page.$eval('#effect', (e, v) => { e.value = v; }, c.effect || '');
    const n = await finished();
    await page.click('#convert');
    await waitrun(n);
    const got = await shown();
    assert.equal(got.status, String(expected.status));
    if (expected.status !== 0) {
      assert.equal(got.message, expected.err.trimEnd());
      assert.equal(got.download, null);
      return;
    }
    if (expected.err) assert.equal(got.message, expected.err.trimEnd());
    assert.equal(got.download, outname);
    const bytes = await downloaded(outname);
    assert.ok(bytes.equals(fs.readFileSync(path.join(dir, outname))), `${outname}: the downloaded bytes differ`);
  });
}

test('page: a file of 2 GiB or more is refused before it is read', async () => {
  const file = path.join(work, 'huge.wav');
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, 2 ** 31);  // sparse: takes no room
  const n = await finished();
  await (await page.$('#file')).uploadFile(file);
  await page.waitForFunction(() => document.getElementById('message').className === 'refused');
  const got = await shown();
  assert.match(got.message, /^huge\.wav: 2147483648 bytes; this page reads files below 2 GiB/);
  assert.equal(got.report, '');
  assert.equal(await finished(), n);
  assert.equal(await page.$eval('#convert', (b) => b.disabled), true);
});

test('page: stopping a conversion starts a fresh worker that converts the next file', async () => {
  fs.writeFileSync(path.join(srcdir, 'stop.sw'), source(600, 22050));
  assert.equal(runnative(srcdir, ['-r', '22050', '-c', '2', 'stop.sw', 'stop.wav']).status, 0);
  await upload(path.join(srcdir, 'stop.wav'));
  await page.select('#type', 'aiff');
  await page.$eval('#outopts', (e) => { e.value = ''; });
  await page.$eval('#effect', (e) => { e.value = 'echo 0.5 0.6 30 0.3 40 0.2 50 0.1'; });
  const n = await finished();
  await page.click('#convert');
  await page.click('#abort');
  await waitrun(n);
  let got = await shown();
  assert.equal(got.message, 'Stopped.');
  assert.equal(got.download, null);
  // The fresh worker is given the file again with the next conversion.
  await page.$eval('#effect', (e) => { e.value = ''; });
  await page.select('#type', 'au');
  const m = await finished();
  await page.click('#convert');
  await waitrun(m);
  got = await shown();
  assert.equal(got.status, '0');
  const bytes = await downloaded('stop.au');
  assert.equal(runnative(srcdir, ['stop.wav', 'stop.au']).status, 0);
  assert.ok(bytes.equals(fs.readFileSync(path.join(srcdir, 'stop.au'))));
});

test('page: every control is labelled and reached by keyboard', async () => {
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, select, button')]
    .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
    .map((e) => e.id));
  assert.deepEqual(unlabelled, []);
  await page.focus('#file');
  const order = [];
  for (let i = 0; i < 6; ++i) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  for (const id of ['type', 'outopts', 'effect']) assert.ok(order.includes(id), `${id} in ${order}`);
});

test('page: opened as a file, it says it must be served', async () => {
  const local = await browser.newPage();
  try {
    await local.goto('file://' + path.join(site, 'index.html'));
    await local.waitForFunction(() => document.getElementById('message').textContent !== '');
    assert.match(await local.$eval('#message', (e) => e.textContent), /^This page must be served, not opened as a file/);
    assert.equal(await local.$eval('#file', (e) => e.disabled), true);
  } finally {
    await local.close();
  }
});

// Chromium itself still asks its makers' services for updates and sign-in, whatever the
// flags; those requests carry no referrer and no origin, and are not the page's.
const browserown = (r) => !r.from && /(^|\.)(google\.com|googleapis\.com|gstatic\.com)(:443)?$/.test(
  r.method === 'CONNECT' ? r.url : new URL(r.url, 'http://' + r.host).host);

test('page: no request but the page\'s own files', () => {
  assert.ok(requests.length > 0);
  const foreign = requests.filter((r) => {
    if (browserown(r)) return false;
    if (r.method !== 'GET') return true;
    const url = new URL(r.url, 'http://' + r.host);
    return url.host !== origin.host || !SITEFILES.includes(url.pathname);
  });
  assert.deepEqual(foreign, []);
  for (const file of SITEFILES.slice(1)) {
    assert.ok(requests.some((r) => r.url.endsWith(file)), `${file} was loaded`);
  }
  // What the page's own frame asked for, as the browser reports it.
  const own = pagerequests.filter((u) => !u.startsWith('blob:') && !u.startsWith(origin.href));
  assert.deepEqual(own, []);
});
