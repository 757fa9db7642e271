// The page in headless Chromium against the native program: each row of the table uploads a
// file, then checks the header report, its words and levels, the waveform's columns, then
// chooses the conversion through the page's controls and checks the message and the
// downloaded bytes against what the native program gives for the same words. Then several
// files at once (dropped, zipped), listening, the keyboard, accessibility, the layout at two
// sizes and a visit with the network gone.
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
                   '/brindlewhistle-web.js', '/brindlewhistle-web.wasm', '/brindlewhistle-web-simd.js',
                   '/brindlewhistle-web-simd.wasm', '/effects.json', '/fflate.js', '/offline.js'];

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

// Each row: the file's name and bytes, then the conversion as chosen in the page: type,
// rate, channels, encoding (the flags of a listed pair), the effect's words (filled into its
// fields) and the advanced field's words; `again` uploads it twice.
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
  {file: 'tone.ub', bytes: () => made('tone.ub', ['-c', '1']), type: 'wav'},
  {file: 'tone.ul', bytes: () => made('tone.ul', ['-c', '1']), type: 'au'},
  {file: 'tone.sw', bytes: () => made('tone.sw', ['-c', '1']), type: 'hcom', advanced: '-r 11025'},
  {file: 'mulaw.wav', bytes: () => made('mulaw.wav', []), type: 'au', encoding: '-b -U'},
  {file: 'alaw.au', bytes: () => made('alaw.au', []), type: 'wav', encoding: '-b -A'},
  {file: 'wide.wav', bytes: () => made('wide.wav', []), type: 'aiff', encoding: '-3 -s'},
  {file: 'down.wav', bytes: () => made('down.wav', []), type: 'wav', rate: '8000', effect: 'rate'},
  {file: 'resampled.wav', bytes: () => made('resampled.wav', []), type: 'wav', rate: '48000', effect: 'resample'},
  {file: 'odd.wav', bytes: () => made('odd.wav', []), type: 'au', rate: '12345'},
  {file: 'up.au', bytes: () => made('up.au', []), type: 'wav', rate: '22050', channels: '1'},
  {file: 'mono.aiff', bytes: () => made('mono.aiff', []), type: '8svx', channels: '1', effect: 'avg'},
  {file: 'left.wav', bytes: () => made('left.wav', []), type: 'wav', channels: '1', effect: 'avg -l'},
  {file: 'echo.wav', bytes: () => made('echo.wav', []), type: 'sf', effect: 'echo 0.5 0.6 0.03 0.3'},
  {file: 'band.au', bytes: () => made('band.au', []), type: 'sndt', effect: 'band -n 1000 200'},
  {file: 'vibro.sf', bytes: () => made('vibro.sf', []), type: 'wav', effect: 'vibro 8 0.5'},
  {file: 'pred.wav', bytes: () => made('pred.wav', ['-c', '1']), type: 'wav', effect: 'pred -c'},
  {file: 'lowp.wav', bytes: () => made('lowp.wav', []), type: 'ub', effect: 'lowp 1000'},
  {file: 'quiet.wav', bytes: () => made('quiet.wav', []), type: 'au', advanced: '-v 0.25'},
  {file: 'to sndr.wav', bytes: () => made('to sndr.wav', ['-c', '1']), type: 'sndr'},
  {file: 'Brühl Übung 1.voc', bytes: () => made('Brühl Übung 1.voc', ['-c', '1']), type: 'aiff'},
  {file: '-dash.wav', bytes: () => made('-dash.wav', []), type: 'ul'},
  {file: 'twice.au', bytes: () => made('twice.au', []), type: 'wav', again: true},
  {file: 'notsound.wav', bytes: () => Buffer.from('RIFF\x10\x00\x00\x00WAVEjunkjunkjunk', 'latin1'), type: 'au'},
  {file: 'empty.au', bytes: () => Buffer.alloc(0), type: 'wav'},
  {file: 'refused.wav', bytes: () => made('refused.wav', []), type: 'au', effect: 'band 9000'},
  {file: 'wrongrate.wav', bytes: () => made('wrongrate.wav', []), type: 'au', rate: '8000', effect: 'echo 0.5 0.6'},
  {file: 'raw.raw', bytes: () => made('raw.raw', ['-t', 'raw', '-w', '-s']), type: 'wav'},
  {file: 'toraw.wav', bytes: () => made('toraw.wav', []), type: 'raw', encoding: '-b -U', rate: '8000'},
  {file: 'big.wav', bytes: () => {
    fs.writeFileSync(path.join(srcdir, 'big.sw'), source(240, 22050));
    const r = runnative(srcdir, ['-r', '22050', '-c', '2', 'big.sw', 'big.wav']);
    assert.equal(r.status, 0, r.err);
    return fs.readFileSync(path.join(srcdir, 'big.wav'));
  }, type: 'au', encoding: '-b -U'},
];

// The words the page gives the program for a row's choices, after the input's name.
function outputwords(c) {
  return [...(c.rate ? ['-r', c.rate] : []), ...(c.channels ? ['-c', c.channels] : []), ...words(c.encoding),
          ...words(c.advanced)];
}

// --- the server and the browser --------------------------------------------------------------

const requests = [];
const pagerequests = [];
let server, browser, page, origin, cdp;
let offline = false;  // the server answers nothing, as a network that is gone
const downloads = new Map();
const shots = path.join(root, 'build/web-shots');

before(async () => {
  // Every request the browser makes comes here, the page's own and any other (the browser is
  // told to use this server as its proxy for every host), and is recorded.
  server = http.createServer((req, res) => {
    if (offline) { req.socket.destroy(); return; }
    requests.push({method: req.method, url: req.url, host: req.headers.host,
                   from: req.headers.referer || req.headers.origin || ''});
    const url = new URL(req.url, 'http://' + req.headers.host);
    const local = url.host === origin.host && SITEFILES.includes(url.pathname);
    if (!local || req.method !== 'GET') { res.writeHead(403); res.end(); return; }
    const file = path.join(site, url.pathname === '/' ? 'index.html' : url.pathname);
    const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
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
                '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--no-pings',
                '--autoplay-policy=no-user-gesture-required', '--mute-audio'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({executablePath: findchromium(), args, headless: true});
  page = await browser.newPage();
  await page.setViewport({width: 1280, height: 800});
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
  await loaded(page);
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, {recursive: true, force: true});
});

async function loaded(p) {
  await p.waitForFunction(() => document.getElementById('type').options.length > 1 &&
    document.getElementById('why').textContent !== 'Loading the converter…', {timeout: 60000});
}

async function finished(p = page) { return Number(await p.$eval('body', (b) => b.dataset.finished || 0)); }

async function waitrun(before, timeout = 120000, p = page) {
  await p.waitForFunction((n) => Number(document.body.dataset.finished || 0) > n, {timeout}, before);
}

async function upload(...files) {
  const n = await finished();
  const input = await page.$('#file');
  await input.uploadFile(...files);
  await waitrun(n);
}

// What the page shows of its selected file, and of each row.
async function shown(p = page) {
  return p.evaluate(() => ({
    raw: document.getElementById('raw').textContent,
    report: document.getElementById('report').innerText,
    status: document.getElementById('status').textContent,
    waves: [...document.querySelectorAll('#waves canvas.wave')].map((c) => ({min: c.dataset.min, max: c.dataset.max})),
    span: Number(document.getElementById('waves').dataset.span || 0),
    frames: Number(document.getElementById('waves').dataset.frames || 0),
    rows: [...document.querySelectorAll('.file')].map((r) => ({
      state: r.dataset.state,
      name: r.querySelector('.name').textContent,
      summary: r.querySelector('.summary').textContent,
      message: r.querySelector('.message').textContent,
      download: r.querySelector('a.download').hidden ? null : r.querySelector('a.download').download,
      inputoptions: !r.querySelector('.inopts').hidden,
    })),
  }));
}

async function downloaded(selector, expectedname, p = page) {
  const known = new Set(downloads.keys());
  await p.click(selector);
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

// Chooses a conversion through the controls, typing where a person types.
async function choose(c, p = page) {
  await p.select('#type', c.type);
  // The encodings are listed once the type's have been found.
  await p.waitForFunction((enc) => !enc || [...document.getElementById('encoding').options].some((o) => o.value === enc),
                          {}, c.encoding || '');
  await p.select('#encoding', c.encoding || '');
  const presets = await p.$$eval('#rate option', (o) => o.map((x) => x.value));
  if (!c.rate || presets.includes(c.rate)) {
    await p.select('#rate', c.rate || '');
  } else {
    await p.select('#rate', 'other');
    await p.$eval('#ratenumber', (e) => { e.value = ''; });
    await p.type('#ratenumber', c.rate);
  }
  await p.select('#channels', c.channels || '');
  const fx = words(c.effect);
  await p.select('#effect', fx[0] || 'copy');
  const args = fx.slice(1);
  const numbers = args.filter((a) => !a.startsWith('-')).length;
  while (await p.$('#addarg:not([disabled])') &&
         (await p.$$('#effectargs input[data-number]')).length < numbers) await p.click('#addarg');
  for (const handle of await p.$$('#effectargs input, #effectargs select')) {
    const kind = await handle.evaluate((e) => (e.dataset.flag ? 'flag' : e.dataset.choice ? 'choice' : 'number'));
    if (kind === 'flag') {
      const flag = await handle.evaluate((e) => e.dataset.flag);
      if (args[0] === flag) { args.shift(); await handle.click(); }
    } else if (kind === 'choice') {
      const values = await handle.evaluate((e) => [...e.options].map((o) => o.value));
      if (values.includes(args[0])) await handle.select(args.shift());
    } else if (args.length) {
      await handle.type(args.shift());
    }
  }
  assert.deepEqual(args, [], `${c.effect}: every argument has its field`);
  if (c.advanced || await p.$eval('#advanced', (e) => e.value)) {
    await p.$eval('#advancedbox', (e) => { e.open = true; });
    await p.$eval('#advanced', (e) => { e.value = ''; });
    if (c.advanced) await p.type('#advanced', c.advanced);
    else await p.$eval('#advanced', (e) => e.dispatchEvent(new Event('input')));
  }
}

async function convert(p = page) {
  await p.waitForFunction(() => !document.getElementById('convert').disabled ||
    /refused/.test(document.getElementById('why').textContent), {timeout: 30000});
  assert.equal(await p.$eval('#why', (e) => e.textContent), '');
  const n = await finished(p);
  await p.click('#convert');
  await waitrun(n, 120000, p);
}

// --- the table, with each build of the module -------------------------------------------------

// The build the page's worker runs: the browser's own choice, or the plain one where the page
// is made to find no WebAssembly SIMD.
async function workermodule() {
  await page.waitForFunction(() => document.body.dataset.wasm, {timeout: 60000});
  for (const start = Date.now(); Date.now() - start < 30000; await new Promise((r) => setTimeout(r, 20))) {
    const workers = page.workers().filter((w) => /\/worker\.js(\?|$)/.test(w.url()));
    if (workers.length) return {page: await page.$eval('body', (b) => b.dataset.wasm), worker: await workers[0].evaluate(() => MODULE)};
  }
  throw new Error('no worker');
}

let withoutsimd = null;

test('page: where the browser has WebAssembly SIMD, the worker runs the SIMD build', async () => {
  assert.deepEqual(await workermodule(), {page: 'simd', worker: 'brindlewhistle-web-simd'});
});

table('SIMD');

test('page: where the browser has no WebAssembly SIMD, the worker runs the plain build', async () => {
  withoutsimd = await page.evaluateOnNewDocument(() => { WebAssembly.validate = () => false; });
  await page.reload();
  await loaded(page);
  assert.deepEqual(await workermodule(), {page: 'plain', worker: 'brindlewhistle-web'});
});

table('plain');

test('page: back to the browser\'s own choice', async () => {
  await page.removeScriptToEvaluateOnNewDocument(withoutsimd.identifier);
  await page.reload();
  await loaded(page);
  assert.deepEqual(await workermodule(), {page: 'simd', worker: 'brindlewhistle-web-simd'});
});

function table(build) {
  for (const c of cases) {
    const choices = [c.rate && '-r ' + c.rate, c.channels && '-c ' + c.channels, c.encoding, c.advanced, c.effect]
      .filter(Boolean).join(' ');
    test(`page, ${build} build: ${c.file} to ${c.type}${choices ? ' ' + choices : ''}`, async () => {
      const dir = fs.mkdtempSync(path.join(work, 'case-'));
      const file = path.join(dir, c.file);
      fs.writeFileSync(file, c.bytes());

      const report = runnative(dir, ['-V', argname(c.file), '-e', 'stat']);
      for (let time = 0; time < (c.again ? 2 : 1); ++time) {
        await upload(file);
        const got = await shown();
        assert.equal(got.rows.length, 1);
        assert.equal(got.raw, report.err + report.out.toString());
        if (report.status !== 0) {
          assert.equal(got.rows[0].state, 'refused');
          assert.equal(got.rows[0].message, (report.err + report.out.toString()).trimEnd());
          assert.equal(got.rows[0].inputoptions, true, 'a file that cannot be read is offered input options');
          assert.equal(got.waves.length, 0);
          assert.equal(await page.$eval('#convert', (b) => b.disabled), true);
          assert.equal(await page.$eval('#why', (e) => e.textContent), 'No file could be read.');
          return;
        }
        const m = /using sample rate (\d+)\n\tsize ([^\n]*), style ([^\n]*), (\d+) channels?$/m.exec(report.err);
        const rate = Number(m[1]), channels = Number(m[4]);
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
        // The report in words: rate, channels, frames, and each channel's peak in dBFS.
        assert.match(got.report, new RegExp(`Rate\\s+${rate} Hz`));
        assert.match(got.report, new RegExp(`Channels\\s+${channels}\\b`));
        assert.match(got.report, new RegExp(`Frames\\s+${want.frames}\\b`));
        const samples = new Int16Array(sw.out.buffer, sw.out.byteOffset, Math.floor(sw.out.length / 2));
        for (let ch = 0; ch < channels; ++ch) {
          let peak = 0;
          for (let i = ch; i < samples.length; i += channels) peak = Math.max(peak, Math.abs(samples[i]));
          const db = peak > 0 ? (20 * Math.log10(peak / 32768)).toFixed(1).replace(/^-0\.0$/, '0.0') : '−∞';
          assert.match(got.report, new RegExp(`\\n${ch + 1}\\s+${db.replace('.', '\\.')} dBFS`), `channel ${ch + 1} peak`);
        }
        const headerless = ['ub', 'sb', 'uw', 'sw', 'ul', 'raw'].includes(path.extname(c.file).slice(1));
        assert.equal(got.rows[0].inputoptions, headerless, 'input options for a headerless file only');
      }

      const outname = outputname(c.file, c.type);
      const expected = runnative(dir, [argname(c.file), '-t', c.type, ...outputwords(c), argname(outname), ...words(c.effect)]);
      await choose(c);
      await convert();
      const got = (await shown()).rows[0];
      if (expected.status !== 0) {
        assert.equal(got.state, 'failed');
        assert.equal(got.message, expected.err.trimEnd());
        assert.equal(got.download, null);
        return;
      }
      assert.equal(got.state, 'done');
      assert.equal(got.message, expected.err.trimEnd());
      assert.equal(got.download, outname);
      const bytes = await downloaded('.file a.download', outname);
      assert.ok(bytes.equals(fs.readFileSync(path.join(dir, outname))), `${outname}: the downloaded bytes differ`);
      // The output's waveform is its samples as the program reads the output back: a
      // headerless one with the rate, channels and encoding it was written with.
      const input = /using sample rate (\d+)\n\tsize [^\n]*, style [^\n]*, (\d+) channels?$/m.exec(report.err);
      const readback = ['ub', 'sb', 'uw', 'sw', 'ul', 'raw'].includes(c.type)
        ? ['-t', c.type, '-r', c.rate || input[1], '-c', c.channels || input[2], ...words(c.encoding)] : ['-t', c.type];
      const outread = runnative(dir, ['-V', ...readback, argname(outname), '-e']);
      assert.equal(outread.status, 0, outread.err);
      const outchannels = Number(/using sample rate \d+\n\tsize [^\n]*, style [^\n]*, (\d+) channels?$/m.exec(outread.err)[1]);
      const outwant = columnsof(runnative(dir, [...readback, argname(outname), '-t', 'sw', '-']).out, outchannels);
      const outwaves = await page.$$eval('.file .waves canvas.wave', (cs) => cs.map((w) => ({min: w.dataset.min, max: w.dataset.max})));
      assert.equal(outwaves.length, outchannels, 'a waveform per channel of the output');
      outwaves.forEach((w, i) => {
        assert.equal(w.min, outwant.min[i], `output channel ${i + 1} minima`);
        assert.equal(w.max, outwant.max[i], `output channel ${i + 1} maxima`);
      });
    });
  }
}

test('page: a file of 2 GiB or more is refused before it is read, and the others are read', async () => {
  const file = path.join(work, 'huge.wav');
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, 2 ** 31);  // sparse: takes no room
  made('small.wav', []);
  await upload(file, path.join(srcdir, 'small.wav'));
  const got = await shown();
  assert.deepEqual(got.rows.map((r) => r.state), ['refused', 'read']);
  assert.match(got.rows[0].message, /^huge\.wav: 2147483648 bytes; this page reads files below 2 GiB/);
  assert.match(got.status, /^1 of 2 files read; 1 could not be read\.$/);
});

test('page: input options read a file whose name or header does not say how it is stored', async () => {
  // [file, how it was made, the input options chosen, the words they stand for]
  const table = [
    ['voice.snd', ['-t', 'au'], {type: 'au'}, ['-t', 'au']],
    ['stereo.ub', ['-t', 'ub'], {rate: '11025', channels: '2'}, ['-r', '11025', '-c', '2']],
    ['wide.raw', ['-t', 'raw', '-w', '-s'], {rate: '11025', channels: '2', encoding: '-w -s'}, ['-r', '11025', '-c', '2', '-w', '-s']],
  ];
  for (const [name, making, choice, inwords] of table) {
    made(name, making);
    await upload(path.join(srcdir, name));
    let row = (await shown()).rows[0];
    assert.equal(row.inputoptions, true, name);
    const id = await page.$eval('.file', (e) => e.id);
    if (choice.type) await page.select(`#${id}intype`, choice.type);
    if (choice.rate) await page.type(`#${id}inrate`, choice.rate);
    if (choice.channels) await page.type(`#${id}inchannels`, choice.channels);
    if (choice.encoding) {
      await page.waitForFunction((sel, v) => [...document.querySelector(sel).options].some((o) => o.value === v),
                                 {}, `#${id}inencoding`, choice.encoding);
      await page.select(`#${id}inencoding`, choice.encoding);
    }
    const n = await finished();
    await page.click(`#${id} .inopts button`);
    await waitrun(n);
    const report = runnative(srcdir, ['-V', ...inwords, name, '-e', 'stat']);
    assert.equal(report.status, 0, report.err);
    const got = await shown();
    assert.equal(got.rows[0].state, 'read', `${name}: ${got.rows[0].message}`);
    assert.equal(got.raw, report.err + report.out.toString());
    await choose({type: 'wav'});
    await convert();
    row = (await shown()).rows[0];
    const out = outputname(name, 'wav');
    assert.equal(runnative(srcdir, [...inwords, name, '-t', 'wav', out]).status, 0);
    assert.ok((await downloaded('.file a.download', out)).equals(fs.readFileSync(path.join(srcdir, out))), name);
  }
});

test('page: Convert is disabled while a setting is invalid, and says why', async () => {
  made('valid.wav', []);
  await upload(path.join(srcdir, 'valid.wav'));
  const why = () => page.$eval('#why', (e) => e.textContent);
  const disabled = () => page.$eval('#convert', (b) => b.disabled);
  await choose({type: 'wav'});
  assert.equal(await disabled(), false);
  // [the choice, the reason's start]
  const table = [
    [async () => { await page.select('#rate', 'other'); await page.type('#ratenumber', '8000.5'); }, 'The rate must be a whole number'],
    [async () => { await page.select('#rate', 'other'); await page.type('#ratenumber', '0'); }, 'The rate must be a whole number'],
    [async () => { await page.select('#effect', 'vibro'); }, 'vibro: Speed (Hz), 0.001 to 30 is needed.'],
    [async () => { await page.select('#effect', 'vibro'); await page.type('#arg-vibro-0', '31'); }, 'vibro: Speed (Hz), 0.001 to 30: 31 is not a number in the range.'],
    [async () => { await page.select('#effect', 'lowp'); await page.type('#arg-lowp-0', 'loud'); }, 'lowp: Center (Hz)'],
  ];
  for (const [set, reason] of table) {
    await choose({type: 'wav'});
    await set();
    assert.ok((await why()).startsWith(reason), `${await why()} is not ${reason}`);
    assert.equal(await disabled(), true);
  }
  // The advanced field is refused as the program refuses it, with its message.
  for (const typed of ['-r abc', '-c 0', '-v loud']) {
    await choose({type: 'au', advanced: typed});
    const refused = runnative(srcdir, ['valid.wav', '-t', 'au', ...words(typed), 'valid.au']);
    assert.notEqual(refused.status, 0);
    await page.waitForFunction(() => /refused/.test(document.getElementById('why').textContent));
    assert.equal(await why(), `The advanced options are refused: ${refused.err.trimEnd()}`);
    assert.equal(await disabled(), true);
  }
  await choose({type: 'au'});
  await page.waitForFunction(() => !document.getElementById('convert').disabled);
});

test('page: several files dropped at once, one refused: a row each, one setting, and a ZIP of the rest', async () => {
  const names = ['one.wav', 'two.aiff', 'three.au', 'same.wav'];
  const files = names.map((n) => ({name: n, bytes: made(n, n === 'three.au' ? ['-c', '1'] : [])}));
  files.splice(2, 0, {name: 'broken.wav', bytes: Buffer.from('RIFF\x10\x00\x00\x00WAVEjunk', 'latin1')});
  // Two files of one name, from two folders: the ZIP keeps both.
  files.push({name: 'same.aiff', bytes: made('same.aiff', [])});
  const n = await finished();
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (ch) => ch.charCodeAt(0))], f.name));
    const drop = document.getElementById('drop');
    drop.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));
    drop.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
  }, files.map((f) => ({name: f.name, b64: f.bytes.toString('base64')})));
  await waitrun(n);
  let got = await shown();
  assert.deepEqual(got.rows.map((r) => r.name), files.map((f) => f.name));
  assert.deepEqual(got.rows.map((r) => r.state), ['read', 'read', 'refused', 'read', 'read', 'read']);
  assert.match(got.rows[0].summary, /^WAV \(RIFF WAVE\), 16-bit signed PCM, 11025 Hz, stereo, 0:01\.500$/);
  assert.match(got.rows[3].summary, /mono/);

  const c = {type: 'au', rate: '8000', encoding: '-b -U'};
  await choose(c);
  await convert();
  got = await shown();
  assert.deepEqual(got.rows.map((r) => r.state), ['done', 'done', 'refused', 'done', 'done', 'done']);
  assert.match(got.status, /^Converted 5 of 6; 1 refused or not read\. The downloads are ready\.$/);
  const dir = fs.mkdtempSync(path.join(work, 'many-'));
  const want = {};
  for (const f of files) {
    fs.writeFileSync(path.join(dir, f.name), f.bytes);
    const out = outputname(f.name, 'au');
    const r = runnative(dir, [f.name, '-t', 'au', ...outputwords(c), out]);
    if (f.name === 'broken.wav') { assert.notEqual(r.status, 0); continue; }
    assert.equal(r.status, 0, r.err);
    want[out] = (want[out] || []).concat([fs.readFileSync(path.join(dir, out))]);
  }
  // Each row's own download is its file's output.
  const rowbytes = await downloaded('.file:nth-child(2) a.download', 'two.au');
  assert.ok(rowbytes.equals(want['two.au'][0]));
  // The ZIP, unpacked by Python's zipfile.
  const z = await downloaded('#zip', 'brindlewhistle.zip');
  const zipfile = path.join(dir, 'all.zip');
  fs.writeFileSync(zipfile, z);
  const listed = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({i.filename: base64.b64encode(z.read(i)).decode() for i in z.infolist()}))
`, zipfile]).toString());
  assert.deepEqual(Object.keys(listed), ['one.au', 'two.au', 'three-converted.au', 'same.au', 'same-2.au']);
  const unpacked = Object.fromEntries(Object.entries(listed).map(([k, v]) => [k, Buffer.from(v, 'base64')]));
  for (const name of ['one.au', 'two.au', 'three-converted.au']) assert.ok(unpacked[name].equals(want[name][0]), name);
  assert.ok(unpacked['same.au'].equals(want['same.au'][0]) && unpacked['same-2.au'].equals(want['same.au'][1]));
});

test('page: a folder: its files, hidden ones left out, in rows named by their paths, and the ZIP keeps the folders', async () => {
  const folder = path.join(work, 'archive');
  fs.mkdirSync(path.join(folder, 'disk 2'), {recursive: true});
  made('a.wav', []);
  made('b.voc', ['-c', '1']);
  fs.copyFileSync(path.join(srcdir, 'a.wav'), path.join(folder, 'a.wav'));
  fs.copyFileSync(path.join(srcdir, 'b.voc'), path.join(folder, 'disk 2', 'b.voc'));
  fs.copyFileSync(path.join(srcdir, 'a.wav'), path.join(folder, 'disk 2', 'a.wav'));
  fs.writeFileSync(path.join(folder, '.DS_Store'), 'not sound');
  const n = await finished();
  await (await page.$('#folder')).uploadFile(folder);
  await waitrun(n);
  const got = await shown();
  assert.deepEqual(got.rows.map((r) => r.name).sort(), ['archive/a.wav', 'archive/disk 2/a.wav', 'archive/disk 2/b.voc']);
  assert.ok(got.rows.every((r) => r.state === 'read'));
  await choose({type: 'au'});
  await convert();
  const z = await downloaded('#zip', 'brindlewhistle.zip');
  const zipfile = path.join(work, 'archive.zip');
  fs.writeFileSync(zipfile, z);
  const names = execFileSync('/usr/bin/python3', ['-c', 'import sys, zipfile; print("\\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))',
                                                  zipfile]).toString().trim().split('\n');
  assert.deepEqual(names, ['archive/a.au', 'archive/disk 2/a.au', 'archive/disk 2/b.au']);
});

test('page: the input and the output play, with their durations, and the waveform seeks', async () => {
  made('listen.hcom', ['-c', '1']);
  await upload(path.join(srcdir, 'listen.hcom'));
  await choose({type: '8svx'});
  await convert();
  const frames = (await shown()).frames;
  const r = await page.evaluate(async () => {
    const play = async (a) => {
      if (!a.src) return null;
      if (a.readyState < 1) await new Promise((resolve) => a.addEventListener('loadedmetadata', resolve, {once: true}));
      await a.play();
      await new Promise((resolve) => setTimeout(resolve, 300));
      const played = a.currentTime;
      a.pause();
      return {duration: a.duration, played};
    };
    const input = document.getElementById('input-audio');
    const output = document.querySelector('.file audio.output');
    const heard = {input: await play(input), output: await play(output)};
    // A click at three quarters of the waveform seeks there.
    const box = document.getElementById('waves');
    const b = box.getBoundingClientRect();
    box.dispatchEvent(new MouseEvent('click', {clientX: b.left + 0.75 * b.width, clientY: b.top + 5, bubbles: true}));
    await new Promise((resolve) => setTimeout(resolve, 100));
    heard.seeked = input.currentTime / input.duration;
    heard.cursor = box.querySelector('.cursor').style.left;
    return heard;
  });
  const seconds = frames / 11025;
  for (const which of ['input', 'output']) {
    assert.ok(r[which], `${which} has a preview`);
    assert.ok(Math.abs(r[which].duration - seconds) < 0.01, `${which}: ${r[which].duration} s, not ${seconds}`);
    assert.ok(r[which].played > 0, `${which} played`);
  }
  assert.ok(Math.abs(r.seeked - 0.75) < 0.02, `seeked to ${r.seeked}`);
  assert.match(r.cursor, /^7[45](\.\d+)?%$/);
  assert.equal(await page.$$eval('.file .waves canvas.wave', (c) => c.length), 1, 'the output has its waveform');
});

// Five minutes of stereo (53 MB): work on the main thread that grows with the file, such as
// one pass over its samples, takes far over 50 ms there, where a minute's would not.
// A task of a few milliseconds can still be held past 50 by a machine that has more to run
// than cores, as a shared one often has: a visit that meets one is made once more, and the
// test fails when the second meets one too, as a task that is the page's own work always does.
async function longtasks(file) {
  const p = await browser.newPage();
  try {
    await p.setViewport({width: 1280, height: 800});
    // The browser reports each task of the page's main thread over 50 ms; the test names the
    // step it is at, so that a report says when the task ran.
    await p.evaluateOnNewDocument(() => {
      window.step = 'load';
      window.longtasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          window.longtasks.push({step: window.step, ms: Math.round(e.duration), at: Math.round(e.startTime), from: e.name});
        }
      }).observe({type: 'longtask', buffered: true});
    });
    await p.goto(origin.href + 'index.html');
    await loaded(p);
    await p.evaluate(() => { window.step = 'read'; });
    const n = await finished(p);
    await (await p.$('#file')).uploadFile(file);
    await waitrun(n, 120000, p);
    assert.equal(await p.$eval('.file', (e) => e.dataset.state), 'read');
    await p.evaluate(() => { window.step = 'convert'; });
    await choose({type: 'au', encoding: '-b -U'}, p);
    await convert(p);
    assert.equal(await p.$eval('.file', (e) => e.dataset.state), 'done');
    await p.evaluate(() => { window.step = 'play'; });
    const played = await p.evaluate(async () => {
      const play = async (a) => {
        if (a.readyState < 1) await new Promise((resolve) => a.addEventListener('loadedmetadata', resolve, {once: true}));
        await a.play();
        await new Promise((resolve) => setTimeout(resolve, 500));
        a.currentTime = a.duration / 2;
        await new Promise((resolve) => setTimeout(resolve, 300));
        a.pause();
        return {at: a.currentTime, duration: a.duration};
      };
      return [await play(document.getElementById('input-audio')), await play(document.querySelector('.file audio.output'))];
    });
    for (const a of played) assert.ok(Math.abs(a.at - 150) < 2 && Math.abs(a.duration - 300) < 0.01, JSON.stringify(a));
    // Tasks still queued when the last step ended are reported too.
    await p.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    return await p.evaluate(() => window.longtasks);
  } finally {
    await p.close();
  }
}

test('page: no task of its main thread lasts over 50 ms while it loads, reads and converts a 5-minute file and plays both', async () => {
  fs.writeFileSync(path.join(srcdir, 'long.sw'), source(300, 44100));
  assert.equal(runnative(srcdir, ['-r', '44100', '-c', '2', 'long.sw', 'long.wav']).status, 0);
  fs.rmSync(path.join(srcdir, 'long.sw'));
  const first = await longtasks(path.join(srcdir, 'long.wav'));
  if (first.length) assert.deepEqual(await longtasks(path.join(srcdir, 'long.wav')), [], `the first visit met ${JSON.stringify(first)}`);
});

test('page: every control is labelled and driven by keyboard, and the live region says what happens', async () => {
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, select, button')]
    .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
    .map((e) => e.id));
  assert.deepEqual(unlabelled, []);
  made('keys.wav', []);
  await upload(path.join(srcdir, 'keys.wav'));
  await choose({type: 'wav'});
  await page.focus('#file');
  const order = [];
  for (let i = 0; i < 12; ++i) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
  }
  for (const id of ['folder', 'type', 'encoding', 'rate', 'channels', 'effect', 'SUMMARY', 'convert']) {
    assert.ok(order.includes(id), `${id} in ${order}`);
  }
  // Choose by keys alone: au, 11025 Hz, mono, vibro at 5 Hz, then Enter on Convert.
  const key = async (id, ...keys) => { await page.focus('#' + id); for (const k of keys) await page.keyboard.press(k); };
  await key('type', 'Home');
  while (await page.$eval('#type', (e) => e.value) !== 'au') await page.keyboard.press('ArrowDown');
  await key('rate', 'Home', 'ArrowDown', 'ArrowDown');
  await key('channels', 'Home', 'ArrowDown');
  await key('effect', 'Home');
  while (await page.$eval('#effect', (e) => e.value) !== 'vibro') await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Tab');
  await page.keyboard.type('5');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'arg-vibro-0');
  await page.waitForFunction(() => !document.getElementById('convert').disabled);
  const n = await finished();
  await page.focus('#convert');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /^Converting 1 of 1/.test(document.getElementById('status').textContent) ||
    Number(document.body.dataset.finished) > 0);
  await waitrun(n);
  assert.equal(await page.$eval('#status', (e) => e.getAttribute('aria-live')), 'polite');
  assert.match(await page.$eval('#status', (e) => e.textContent), /^Converted 1 of 1\. The downloads are ready\.$/);
  const want = runnative(srcdir, ['keys.wav', '-t', 'au', '-r', '11025', '-c', '1', 'keys.au', 'vibro', '5']);
  assert.equal(want.status, 0, want.err);
  assert.ok((await downloaded('.file a.download', 'keys.au')).equals(fs.readFileSync(path.join(srcdir, 'keys.au'))));
  // The waveform's position moves with the keys.
  await page.focus('#waves');
  await page.keyboard.press('End');
  await page.waitForFunction(() => document.getElementById('waves').getAttribute('aria-valuenow') === '100');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.getElementById('waves').getAttribute('aria-valuenow') === '0');
});

test('page: axe-core finds nothing serious or critical, with files read and converted', async () => {
  const source = fs.readFileSync(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
  await page.$eval('#advancedbox', (e) => { e.open = true; });
  await page.$eval('#rawbox', (e) => { e.open = true; });
  await page.evaluate(source);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, {resultTypes: ['violations']});
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(found, []);
});

test('page: at 1280×800 and 390×844 nothing overflows sideways, and the result is in view', async () => {
  fs.mkdirSync(shots, {recursive: true});
  made('shot one.wav', []);
  made('shot two.voc', ['-c', '1']);
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    await page.setViewport({width, height});
    await page.goto(origin.href + 'index.html');
    await loaded(page);
    await upload(path.join(srcdir, 'shot one.wav'), path.join(srcdir, 'shot two.voc'));
    await choose({type: 'wav', effect: 'echo 0.1 0.5'});
    await convert();
    await new Promise((r) => setTimeout(r, 300));
    const m = await page.evaluate(() => {
      const z = document.getElementById('zip').getBoundingClientRect();
      return {scroll: document.documentElement.scrollWidth, inner: window.innerWidth,
              zip: z.top >= 0 && z.bottom <= window.innerHeight,
              wide: [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5)
                .map((e) => e.id || e.className || e.tagName).slice(0, 5)};
    });
    await page.screenshot({path: path.join(shots, `page-${width}x${height}.png`)});
    assert.equal(m.scroll, m.inner, `${width}: sideways overflow by ${m.wide}`);
    assert.deepEqual(m.wide, []);
    assert.ok(m.zip, `${width}: the ZIP link is in view`);
  }
  await page.setViewport({width: 1280, height: 800});
});

test('page: stopping a conversion starts a fresh worker that converts the next time', async () => {
  fs.writeFileSync(path.join(srcdir, 'stop.sw'), source(600, 22050));
  assert.equal(runnative(srcdir, ['-r', '22050', '-c', '2', 'stop.sw', 'stop.wav']).status, 0);
  await upload(path.join(srcdir, 'stop.wav'));
  await choose({type: 'aiff', effect: 'echo 0.5 0.6 0.3 0.4 0.2 0.1'});
  const n = await finished();
  await page.click('#convert');
  await page.click('#abort');
  await waitrun(n);
  let got = await shown();
  assert.equal(got.status, 'Stopped. 0 of 1 converted.');
  assert.equal(got.rows[0].state, 'stopped');
  assert.equal(got.rows[0].download, null);
  await choose({type: 'au'});
  await convert();
  got = await shown();
  assert.equal(got.rows[0].state, 'done');
  const bytes = await downloaded('.file a.download', 'stop.au');
  assert.equal(runnative(srcdir, ['stop.wav', 'stop.au']).status, 0);
  assert.ok(bytes.equals(fs.readFileSync(path.join(srcdir, 'stop.au'))));
});

test('page: a second visit with the network gone still converts', async () => {
  const second = await browser.newPage();
  try {
    // The first visit has installed the service worker; now the server answers nothing.
    await page.evaluate(() => navigator.serviceWorker.ready);
    offline = true;
    await second.goto(origin.href + 'index.html');
    await loaded(second);
    made('offline.wav', []);
    const n = await finished(second);
    await (await second.$('#file')).uploadFile(path.join(srcdir, 'offline.wav'));
    await waitrun(n, 60000, second);
    await choose({type: 'au'}, second);
    await convert(second);
    const c2 = await second.createCDPSession();
    await c2.send('Browser.setDownloadBehavior', {behavior: 'allowAndName', downloadPath: path.join(work, 'downloads'),
                                                  eventsEnabled: true});
    c2.on('Browser.downloadWillBegin', (e) => downloads.set(e.guid, {name: e.suggestedFilename}));
    c2.on('Browser.downloadProgress', (e) => {
      const d = downloads.get(e.guid);
      if (d && e.state === 'completed') { d.path = path.join(work, 'downloads', e.guid); d.resolve?.(); }
    });
    const bytes = await downloaded('.file a.download', 'offline.au', second);
    assert.equal(runnative(srcdir, ['offline.wav', 'offline.au']).status, 0);
    assert.ok(bytes.equals(fs.readFileSync(path.join(srcdir, 'offline.au'))));
  } finally {
    offline = false;
    await second.close();
  }
});

test('page: opened as a file, it says it must be served', async () => {
  const local = await browser.newPage();
  try {
    await local.goto('file://' + path.join(site, 'index.html'));
    await local.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.match(await local.$eval('#status', (e) => e.textContent), /^This page must be served, not opened as a file/);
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
  // What the page's own frame asked for, as the browser reports it: its files and previews.
  // (data: URLs are the audio controls' own icons).
  const own = pagerequests.filter((u) => !u.startsWith('blob:') && !u.startsWith('data:') && !u.startsWith(origin.href));
  assert.deepEqual(own, []);
});
