// Times the WebAssembly builds against the native program on a 60 s stereo 16-bit WAV file:
// the node command line (start-up and compilation included, as a user runs it) and the
// conversion inside the page (from the click to the Blob in the page, the file already
// picked), each for copy to Sun audio, to u-law and a rate change (which the driver makes
// with resample); with the SIMD build the page picks in Chromium, and with the plain build it
// picks where it finds no WebAssembly SIMD.
// Also the longest task of the page's main thread while a 400 MB file is read and converted.
//
//   node bench/web.mjs ROUNDS   (bench/web.sh builds everything and calls this)
// BW_NATIVE, BW_NODE_CLI, BW_NODE_CLI_SIMD, BW_SITE, BW_CHROMIUM, BW_BENCH_DIR
import {spawnSync} from 'node:child_process';
import {createRequire} from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'tests/web/package.json'));
const puppeteer = require('puppeteer-core');
const env = (k, d) => path.resolve(root, process.env[k] || d);
const native = env('BW_NATIVE', 'build/bench-web/brindlewhistle');
const clis = {plain: env('BW_NODE_CLI', 'build/wasm/brindlewhistle.js'), simd: env('BW_NODE_CLI_SIMD', 'build/wasm-simd/brindlewhistle.js')};
const site = env('BW_SITE', 'build/site');
const rounds = Number(process.argv[2] || 5);
const work = env('BW_BENCH_DIR', fs.existsSync('/dev/shm') ? '/dev/shm/brindlewhistle-web-bench' : 'build/bench-web/work');
fs.mkdirSync(work, {recursive: true});

// 60 s of stereo at 44100 Hz: two tones and some noise.
function wav(seconds) {
  const frames = seconds * 44100, data = frames * 4;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0); b.writeUInt32LE(36 + data, 4); b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(2, 22);
  b.writeUInt32LE(44100, 24); b.writeUInt32LE(176400, 28); b.writeUInt16LE(4, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(data, 40);
  let seed = 1;
  for (let i = 0; i < frames; ++i) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    b.writeInt16LE(Math.round(12000 * Math.sin(i * 0.0627)) + ((seed >>> 16) & 1023) - 512, 44 + i * 4);
    b.writeInt16LE(Math.round(9000 * Math.sin(i * 0.0311)), 46 + i * 4);
  }
  return b;
}
const input = path.join(work, 'in.wav');
fs.writeFileSync(input, wav(60));

// As chosen in the page: type, encoding (the flags of a listed pair) and rate; outopts are
// the words the page gives the program for them.
const conversions = [
  {name: 'copy to au', type: 'au', encoding: '', rate: '', outopts: '', out: 'in.au'},
  {name: 'u-law au', type: 'au', encoding: '-b -U', rate: '', outopts: '-b -U', out: 'in.au'},
  {name: 'rate 22050', type: 'wav', encoding: '', rate: '22050', outopts: '-r 22050', out: 'in-converted.wav'},
];
const words = (s) => (s ? s.split(' ') : []);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };

// Each run writes its output anew (the last word names it).
function timed(cmd, args) {
  fs.rmSync(path.join(work, args[args.length - 1]), {force: true});
  const t = process.hrtime.bigint();
  const r = spawnSync(cmd, args, {cwd: work, stdio: ['ignore', 'ignore', 'pipe']});
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return Number(process.hrtime.bigint() - t) / 1e6;
}

function serve(dir) {
  const server = http.createServer((req, res) => {
    const file = path.join(dir, new URL(req.url, 'http://x').pathname.replace(/^\/$/, '/index.html'));
    if (!file.startsWith(dir) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.svg': 'image/svg+xml',
                   '.json': 'application/json'};
    res.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function chromium() {
  if (process.env.BW_CHROMIUM) return process.env.BW_CHROMIUM;
  const r = spawnSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], {encoding: 'utf8'});
  return r.stdout.trim();
}

// The browser's profile, removed when the runs end.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-bench-'));
async function launch() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({executablePath: chromium(), args, headless: true});
}

// Milliseconds from the action to the page's next finished run, both taken in the page.
async function finishedafter(page, action) {
  const n = await page.$eval('body', (b) => Number(b.dataset.finished || 0));
  const t = await page.evaluate(() => performance.now());
  await action();
  await page.waitForFunction((m) => Number(document.body.dataset.finished || 0) > m, {timeout: 600000, polling: 5}, n);
  return (await page.evaluate(() => window.finishedat)) - t;
}

// From the click to the download link in place; then the batch (the output's preview) ends.
async function clickconvert(page) {
  const n = await page.$eval('body', (b) => Number(b.dataset.finished || 0));
  const t = await page.evaluate(() => { const t = performance.now(); document.getElementById('convert').click(); return t; });
  await page.waitForFunction((m) => Number(document.body.dataset.finished || 0) > m, {timeout: 600000, polling: 5}, n);
  return {page: (await page.evaluate(() => window.outputat)) - t,
          worker: await page.$eval('body', (b) => Number(b.dataset.runms) + Number(b.dataset.blobms))};
}

// plain: the page is made to find no WebAssembly SIMD, as in a browser without it.
async function inpage(browser, conversion, file, plain) {
  const server = await serve(site);
  const page = await browser.newPage();
  if (plain) await page.evaluateOnNewDocument(() => { WebAssembly.validate = () => false; });
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  if (await page.$eval('body', (b) => b.dataset.wasm) !== (plain ? 'plain' : 'simd')) throw new Error('the page picked the other build');
  await page.evaluate(() => {
    new MutationObserver((records) => {
      for (const r of records) window[r.attributeName === 'data-outputs' ? 'outputat' : 'finishedat'] = performance.now();
    }).observe(document.body, {attributes: true, attributeFilter: ['data-finished', 'data-outputs']});
    window.longest = 0;
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration); })
      .observe({type: 'longtask', buffered: true});
  });
  await page.waitForFunction(() => document.getElementById('why').textContent !== 'Loading the converter…', {timeout: 60000});
  const read = await finishedafter(page, async () => (await page.$('#file')).uploadFile(file));
  await page.select('#type', conversion.type);
  await page.waitForFunction((v) => [...document.getElementById('encoding').options].some((o) => o.value === v), {}, conversion.encoding);
  await page.select('#encoding', conversion.encoding);
  await page.select('#rate', conversion.rate);
  const times = [], worker = [];
  for (let i = 0; i < (conversion.rounds ?? rounds) + 1; ++i) {
    const ms = await clickconvert(page);
    if (await page.$eval('.file', (e) => e.dataset.state) !== 'done') throw new Error(await page.$eval('.file .message', (e) => e.textContent));
    if (i > 0) { times.push(ms.page); worker.push(ms.worker); }  // the first run warms up
  }
  const longest = await page.evaluate(() => window.longest);
  await page.close();
  server.close();
  return {read, ms: median(times), worker: median(worker), longest, times};
}

const loadbefore = os.loadavg()[0];
const results = [];
const browser = await launch();
for (const c of conversions) {
  const args = ['in.wav', '-t', c.type, ...words(c.outopts), c.out];
  const row = {name: c.name, native: [], plain: [], simd: []};
  for (let i = 0; i < rounds + 1; ++i) {
    const n = timed(native, args), p = timed('node', [clis.plain, ...args]), s = timed('node', [clis.simd, ...args]);
    if (i > 0) { row.native.push(n); row.plain.push(p); row.simd.push(s); }
  }
  row.nativeall = row.native;
  row.native = median(row.native); row.plain = median(row.plain); row.simd = median(row.simd);
  const plain = await inpage(browser, c, input, true), simd = await inpage(browser, c, input, false);
  row.pageplain = plain.ms; row.workerplain = plain.worker; row.readplain = plain.read; row.longest = plain.longest;
  row.pagesimd = simd.ms; row.workersimd = simd.worker; row.pagesimdall = simd.times;
  results.push(row);
  console.error(JSON.stringify(row));
}

// 400 MB: the main thread while the worker reads and converts it.
const big = path.join(work, 'big.wav');
{
  const whole = fs.readFileSync(input);
  const data = whole.subarray(44);
  const header = Buffer.from(whole.subarray(0, 44));
  header.writeUInt32LE(36 + 38 * data.length, 4);
  header.writeUInt32LE(38 * data.length, 40);
  const fd = fs.openSync(big, 'w');
  fs.writeSync(fd, header);
  for (let i = 0; i < 38; ++i) fs.writeSync(fd, data);
  fs.closeSync(fd);
}
const bigsize = fs.statSync(big).size;
const nativebig = timed(native, ['big.wav', '-U', 'big.au']);
const bigrun = await inpage(browser, {type: 'au', encoding: '-b -U', rate: '', rounds: 1}, big, false);
await browser.close();
fs.rmSync(profile, {recursive: true, force: true});
fs.rmSync(big); fs.rmSync(path.join(work, 'big.au'), {force: true});

const f = (x) => x.toFixed(0), r = (x) => x.toFixed(2);
const size = (p) => fs.statSync(p).size;
const gz = (p) => spawnSync('gzip', ['-9c', p]).stdout.length;
let md = `# WebAssembly: the node command line and the page against the native program

Measured by \`bench/web.sh\` on ${os.hostname()}: ${os.cpus().length} cores, ${os.cpus()[0].model}; node ${process.version}, `;
md += `${spawnSync(chromium(), ['--version'], {encoding: 'utf8'}).stdout.trim()}; ${rounds} rounds after one warm-up, medians, milliseconds; the machine's load average (one minute) ${loadbefore.toFixed(1)} at the start and ${os.loadavg()[0].toFixed(1)} at the end.\n\n`;
md += `The input is 60 s of stereo 16-bit WAV at 44100 Hz (${size(input)} bytes). The node command line is timed as a user runs it, start-up and compilation included. In the page, a conversion is timed from the click on Convert to the download link in place, the file already picked (its header report read it once: a file up to 512 MiB is kept in the worker after that); "in the worker" is the program's run and the Blob alone. The output's preview and waveform follow the link.\n\n`;
md += '| conversion | native | node | node, SIMD | page | page, SIMD | in the worker | in the worker, SIMD | page ÷ native | page SIMD ÷ native | worker ÷ native | node ÷ native |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n';
for (const x of results) {
  md += `| ${x.name} | ${f(x.native)} | ${f(x.plain)} | ${f(x.simd)} | ${f(x.pageplain)} | ${f(x.pagesimd)} | ${f(x.workerplain)} | ${f(x.workersimd)} | ${r(x.pageplain / x.native)} | ${r(x.pagesimd / x.native)} | ${r(x.workerplain / x.native)} | ${r(x.plain / x.native)} |\n`;
}
md += `\nTarget: the page at most 3× native for copy, u-law and rate, and a rate change (resample) in the page at most 3.5× native. The site holds both builds of the module; the page loads the one built with \`-msimd128\` where the browser validates a WebAssembly SIMD instruction (the SIMD columns, Chromium's choice) and the plain one elsewhere (the plain columns: the page made to find no SIMD).\n\n`;
// What a first visit loads: every file of the site but the other build of the module.
const other = /^brindlewhistle-web\.(js|wasm)$/;
const pagefiles = fs.readdirSync(site).filter((n) => !n.startsWith('.') && !other.test(n)).sort();
const firstload = pagefiles.reduce((sum, n) => sum + gz(path.join(site, n)), 0);
const reads = results.map((x) => x.readplain), longest = Math.max(...results.map((x) => x.longest));
md += '## Budget\n\n| figure | measured | target |\n|---|---|---|\n';
md += `| first load with SIMD: every file of the page, gzip -9 (${pagefiles.join(', ')}) | ${(firstload / 1024).toFixed(1)} KB | at most 150 KB |\n`;
// The spread: the page's first quartile over native's third, and its third over native's first.
const rate = results[2];
const quartile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.round(q * (s.length - 1))]; };
const spread = [quartile(rate.pagesimdall, 0.25) / quartile(rate.nativeall, 0.75), quartile(rate.pagesimdall, 0.75) / quartile(rate.nativeall, 0.25)];
md += `| rate change (resample), page SIMD ÷ native (the spread: the quartiles of the page's rounds over those of native's, the first over the third and the third over the first) | ${r(rate.pagesimd / rate.native)} (${r(spread[0])}–${r(spread[1])}) | at most 3.5 |\n`;
md += `| converting the 60 s stereo file, page (SIMD, as Chromium runs it) ÷ native (copy, u-law, rate) | ${results.map((x) => r(x.pagesimd / x.native)).join(', ')} | at most 3 |\n`;
md += `| preview ready for the 60 s file: from the upload to the report, waveform and input preview in place | ${reads.map(f).join(', ')} ms | at most 1000 ms |\n`;
md += `| longest main-thread task while reading and converting the 60 s file | ${longest ? f(longest) + ' ms' : 'none over 50 ms'} | none over 50 ms |\n\n`;
md += `400 MB (${bigsize} bytes of WAV to u-law au): native ${f(nativebig)} ms; the page ${f(bigrun.read)} ms to read it (header report and waveform, two passes), ${f(bigrun.ms)} ms to convert it; the longest task of the page's main thread meanwhile: ${bigrun.longest ? f(bigrun.longest) + ' ms' : 'none over 50 ms'}.\n\n`;
md += '| file | bytes | gzip -9 |\n|---|---|---|\n';
for (const p of [path.join(site, 'brindlewhistle-web.wasm'), path.join(site, 'brindlewhistle-web.js'),
                 path.join(site, 'brindlewhistle-web-simd.wasm'), path.join(site, 'brindlewhistle-web-simd.js'),
                 clis.plain.replace(/\.js$/, '.wasm'), clis.plain]) {
  md += `| ${path.relative(root, p)} | ${size(p)} | ${gz(p)} |\n`;
}
process.stdout.write(md);
