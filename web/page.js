'use strict';
// The page: files are picked or dropped, the settings chosen from lists the program itself
// gives (its --help, its answers on an empty input, the effect table in effects.json), and
// every run goes to the worker (worker.js), one at a time. Nothing here reads a file's
// contents; the page shows the reports, levels, waveforms and previews the worker sends.

const LIMIT = 2 ** 31;        // the program's offsets on wasm32 stop below 2 GiB
const MAXRATE = 2 ** 31 - 1;

const $ = (id) => document.getElementById(id);
const fileinput = $('file'), folderinput = $('folder'), drop = $('drop'), chosen = $('chosen');
const bar = $('progress'), abort = $('abort'), statusline = $('status');
const form = $('options'), type = $('type'), encoding = $('encoding'), rate = $('rate');
const ratenumber = $('ratenumber'), channels = $('channels'), effect = $('effect');
const effectpurpose = $('effectpurpose'), effectargs = $('effectargs'), advanced = $('advanced');
const why = $('why'), convertbutton = $('convert'), zip = $('zip'), list = $('files');
const report = $('report'), raw = $('raw'), inputaudio = $('input-audio'), inputplayer = $('inputplayer');
const inputwaves = $('waves');

// Words for the program's type names and its size and style names; a name not here is shown
// as the program gives it.
const TYPEWORDS = {
  wav: 'WAV (RIFF WAVE)', aiff: 'AIFF', aif: 'AIFF', aifc: 'AIFF-C', au: 'Sun/NeXT audio',
  voc: 'Creative Voice', '8svx': 'IFF 8SVX', iff: 'IFF 8SVX', svx: 'IFF 8SVX', hcom: 'Macintosh HCOM',
  sf: 'IRCAM SoundFile', sndt: 'Soundtool', sndr: 'Sounder', w64: 'Sony Wave64',
  sw: 'no header, signed 16-bit', uw: 'no header, unsigned 16-bit', sb: 'no header, signed 8-bit',
  ub: 'no header, unsigned 8-bit', sou: 'no header, unsigned 8-bit', fssd: 'no header, unsigned 8-bit',
  ul: 'no header, μ-law', raw: 'no header, any encoding',
};
const SIZEWORDS = {bytes: '8-bit', shorts: '16-bit', '24-bit words': '24-bit', longs: '32-bit'};
const FLOATWORDS = {'32-bit floats': '32-bit floating point', '64-bit floats': '64-bit floating point',
                    'IEEE floats': 'IEEE floating point'};
const STYLEWORDS = {unsigned: 'unsigned PCM', "signed (2's complement)": 'signed PCM', 'u-law': 'μ-law',
                    'a-law': 'A-law'};
const CHANNELWORDS = {1: 'mono', 2: 'stereo'};

function typewords(t) { return TYPEWORDS[t] ? `${t}: ${TYPEWORDS[t]}` : t; }
function encodingwords(size, style) {
  if (FLOATWORDS[size]) return FLOATWORDS[size];
  return `${SIZEWORDS[size] || size} ${STYLEWORDS[style] || style}`;
}
function channelwords(n) { return CHANNELWORDS[n] ? `${n} (${CHANNELWORDS[n]})` : String(n); }
function duration(frames, r) {
  if (!(r > 0)) return '';
  const s = frames / r, m = Math.floor(s / 60);
  return `${m}:${(s - 60 * m).toFixed(3).padStart(6, '0')}`;
}
function dbfs(v) { return v > 0 ? (20 * Math.log10(v / 32768)).toFixed(1).replace(/^-0\.0$/, '0.0') + ' dBFS' : '−∞ dBFS'; }
function words(text) { return text.trim() === '' ? [] : text.trim().split(/\s+/); }
// The program is given the name as it is, but one beginning with '-' would be an option.
function argname(name) { return name.startsWith('-') ? './' + name : name; }
function suffixof(name) { const dot = name.lastIndexOf('.'); return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''; }
function outputname(name, suffix) {
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  const out = base + '.' + suffix;
  return out === name ? base + '-converted.' + suffix : out;
}
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') e.textContent = v;
    else if (k === 'class') e.className = v;
    else if (v !== false && v !== null && v !== undefined) e.setAttribute(k, v === true ? '' : v);
  }
  e.append(...children);
  return e;
}
function announce(text) { statusline.textContent = text; }

// The previews play from this page's own address, not from blob: URLs, which the page's
// content security policy keeps from its media: they are put in a cache that the service
// worker (offline.js) answers preview/ requests from.
const PREVIEWS = 'brindlewhistle-previews';
let previewcount = 0;
async function controlled() {
  if (!('serviceWorker' in navigator)) throw new Error('no service worker');
  await navigator.serviceWorker.ready;
  if (!navigator.serviceWorker.controller) {
    await new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve, {once: true}));
  }
}
async function previewurl(blob) {
  if (!blob) return null;
  try {
    await controlled();
    const url = new URL(`preview/${Date.now()}-${++previewcount}.wav`, location.href).href;
    const cache = await caches.open(PREVIEWS);
    await cache.put(url, new Response(blob, {headers: {'Content-Type': 'audio/wav'}}));
    return url;
  } catch (e) {
    return null;
  }
}
function droppreview(url) {
  if (url) caches.open(PREVIEWS).then((c) => c.delete(url)).catch(() => {});
}

// --- the worker: one request at a time, answered by id ----------------------------------

let worker = null, served = true, nextid = 1;
const pending = new Map();

// The module built with WebAssembly SIMD where the browser validates a function that uses a
// 128-bit vector (i32.const 0; i8x16.splat), the plain one elsewhere: the same bytes either way.
const SIMD = (() => {
  try {
    return WebAssembly.validate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
                                                10, 8, 1, 6, 0, 65, 0, 253, 15, 11]));
  } catch (e) {
    return false;
  }
})();
document.body.dataset.wasm = SIMD ? 'simd' : 'plain';

function newworker() {
  if (worker) worker.terminate();
  for (const p of pending.values()) p.reject(new Error('stopped'));
  pending.clear();
  try {
    worker = new Worker(SIMD ? 'worker.js?simd' : 'worker.js');
  } catch (e) {
    // Opened as a file: browsers refuse a worker from file:// (Chromium allows it only when
    // started with --allow-file-access-from-files).
    worker = null;
    served = false;
    fileinput.disabled = folderinput.disabled = true;
    announce('This page must be served, not opened as a file: the browser refused its worker (' + e.message +
             '). Serve the folder, for example with: python3 -m http.server --bind 127.0.0.1 -d build/site 8000');
    return;
  }
  worker.onmessage = (e) => {
    const msg = e.data;
    if (msg.kind === 'progress') {
      bar.max = Math.max(1, msg.total);
      bar.value = msg.done;
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    // A heap that grew for a large file is not given back: a fresh worker for the next run.
    if (msg.fresh) newworker();
    if (msg.kind === 'failed') p.reject(new Error(msg.text));
    else p.resolve(msg);
  };
  worker.onerror = (e) => {
    const text = 'The worker failed: ' + (e.message || 'no message');
    for (const p of pending.values()) p.reject(new Error(text));
    pending.clear();
    newworker();
  };
}

function ask(msg) {
  if (!worker) newworker();
  if (!worker) return Promise.reject(new Error('no worker'));
  const id = nextid++;
  return new Promise((resolve, reject) => {
    pending.set(id, {resolve, reject});
    worker.postMessage({...msg, id});
  });
}

// --- what the program offers ------------------------------------------------------------

let types = [], sizes = [], styles = [], effecttable = [];
const probes = new Map();          // type -> {pairs, headerless}
const headerless = new Set();

// The type names and the size and style flags, from --help.
function readhelp(text) {
  const t = /^Types:(.*\n(?:[ \t]+\S.*\n)*)/m.exec(text);
  types = t ? t[1].trim().split(/\s+/) : [];
  const f = /^fopts:(.*)$/m.exec(text);
  const groups = f ? f[1].trim().split(/\s+/).filter((w) => w.includes('/')).map((w) => w.split('/')) : [];
  sizes = groups.find((g) => g.includes('-b') || g.includes('-w')) || [];
  styles = groups.find((g) => g.includes('-s') || g.includes('-u')) || [];
}

// The pairs a type writes as asked, one per encoding in words (a floating-point size takes
// any style; u-law and A-law are 8-bit codes).
async function probe(t) {
  if (!probes.has(t)) {
    const asked = ask({cmd: 'probe', type: t, sizes, styles}).then((p) => {
      const seen = new Set();
      const pairs = p.pairs.filter((q) => {
        const w = encodingwords(q.size, q.style);
        if (seen.has(w) || (/law$/.test(q.style) && q.size !== 'bytes')) return false;
        seen.add(w);
        return true;
      });
      return {...p, pairs};
    });
    asked.catch(() => probes.delete(t));
    probes.set(t, asked);
  }
  return probes.get(t);
}

async function startup() {
  const [help, effectsjson] = await Promise.all([
    ask({cmd: 'help'}),
    fetch('effects.json').then((r) => r.json()),
  ]);
  readhelp(help.text);
  effecttable = effectsjson;
  type.replaceChildren(...types.map((t) => el('option', {value: t, text: typewords(t)})));
  type.value = types.includes('wav') ? 'wav' : types[0];
  effect.replaceChildren(...effecttable.map((e) => el('option', {value: e.name, text: e.name})));
  effect.value = 'copy';
  for (const t of types) {
    const r = await ask({cmd: 'check', args: ['-t', t, '-r', '8000', '-c', '1', '-b', '-s', '%in', '-e']});
    if (r.status === 0) headerless.add(t);
  }
  buildeffect();
  await typechanged();
  ready = true;
  validate();
}

// --- settings ---------------------------------------------------------------------------

let ready = false, busy = false;
let checked = {words: '', status: 0, text: ''};   // the last check of the advanced field

async function typechanged() {
  const t = type.value;
  const keep = encoding.value;
  const p = await probe(t);
  if (t !== type.value) return;
  encoding.replaceChildren(el('option', {value: '', text: 'As the file type chooses'}),
    ...p.pairs.map((q) => el('option', {value: q.flags.join(' '), text: encodingwords(q.size, q.style)})));
  if ([...encoding.options].some((o) => o.value === keep)) encoding.value = keep;
  checkadvanced();
}

function ratewords() {
  if (rate.value === '') return [];
  return ['-r', rate.value === 'other' ? ratenumber.value.trim() : rate.value];
}

function outwords() {
  return [...ratewords(), ...(channels.value ? ['-c', channels.value] : []), ...words(encoding.value),
          ...words(advanced.value)];
}

// A range's end as the program states it: a number, or one that scales with the rate.
function rangeend(v) {
  if (v === '') return null;
  if (/^-?[\d.]+$/.test(v)) return {n: Number(v), words: v};
  const w = v.replace(/^rate\/2$/, "half the input's rate").replace(/^rate\*2$/, "twice the input's rate")
    .replace(/^(\d+)\/rate$/, (m, n) => `the time of ${n} samples (${Math.floor(n / 44100)} s at 44100 Hz)`)
    .replace(/\brate\b/, "the input's rate");
  return {n: null, words: w};
}

function fieldlabel(f) {
  const lo = rangeend(f.low), hi = rangeend(f.high);
  let range = '';
  if (lo && hi) range = `${lo.words} to ${hi.words}`;
  else if (lo) range = `at least ${lo.words}`;
  else if (hi) range = `at most ${hi.words}`;
  const unit = f.unit ? ` (${f.unit})` : '';
  return `${f.label}${unit}` + (range ? `, ${range}` : '') + (f.optional && f.fallback ? `; empty: ${f.fallback}` : '');
}

let pairs = 1;   // how many times the repeating arguments are given

function buildeffect() {
  const e = effecttable.find((x) => x.name === effect.value);
  effectpurpose.textContent = e ? e.purpose : '';
  effectargs.replaceChildren();
  if (!e) return;
  const once = e.fields.filter((f) => !f.repeats), again = e.fields.filter((f) => f.repeats);
  const field = (f, key) => {
    const id = `arg-${e.name}-${key}`;
    if (f.flags && !f.flags.includes('|')) {
      return el('div', {class: 'check'}, el('input', {type: 'checkbox', id, 'data-flag': f.flags}),
                el('label', {for: id, text: f.label}));
    }
    if (f.flags) {
      const names = f.choices.split('|');
      const options = f.flags.split('|').map((flag, i) => el('option', {value: flag, text: names[i] || flag}));
      if (f.optional) options.unshift(el('option', {value: '', text: f.fallback || 'none'}));
      return el('div', {class: 'field'}, el('label', {for: id, text: f.label}),
                el('select', {id, 'data-choice': '1'}, ...options));
    }
    const lo = rangeend(f.low), hi = rangeend(f.high);
    return el('div', {class: 'field'}, el('label', {for: id, text: fieldlabel(f)}),
              el('input', {type: 'text', inputmode: 'decimal', id, 'data-number': f.label, 'data-optional': f.optional ? '1' : '0',
                           'data-low': lo && lo.n !== null ? lo.n : null, 'data-high': hi && hi.n !== null ? hi.n : null,
                           autocomplete: 'off', spellcheck: 'false'}));
  };
  once.forEach((f, i) => effectargs.append(field(f, i)));
  if (again.length) {
    for (let k = 0; k < pairs; ++k) {
      const group = el('fieldset', {class: 'repeat'}, el('legend', {text: `${e.name} ${k + 1}`}));
      again.forEach((f, i) => group.append(field(f, `${k}-${i}`)));
      effectargs.append(group);
    }
    const more = el('button', {type: 'button', id: 'addarg', text: `Add another (at most ${e.repeatlimit})`});
    more.disabled = pairs >= e.repeatlimit;
    more.addEventListener('click', () => { ++pairs; buildeffect(); validate(); $('addarg').focus(); });
    const fewer = el('button', {type: 'button', id: 'removearg', text: 'Remove the last'});
    fewer.disabled = pairs <= 1;
    fewer.addEventListener('click', () => { --pairs; buildeffect(); validate(); $('removearg').focus(); });
    effectargs.append(more, fewer);
  }
}

// The effect's words, or the reason they cannot be made.
function effectwords() {
  const e = effecttable.find((x) => x.name === effect.value);
  if (!e) return {words: []};
  const out = [e.name];
  for (const input of effectargs.querySelectorAll('input, select')) {
    if (input.dataset.flag) { if (input.checked) out.push(input.dataset.flag); continue; }
    if (input.dataset.choice) {
      if (input.value) out.push(input.value);
      else if (!input.options[0] || input.options[0].value !== '') return {why: 'Choose a direction.'};
      continue;
    }
    const v = input.value.trim();
    const label = document.querySelector(`label[for="${input.id}"]`).textContent;
    if (v === '') {
      if (input.dataset.optional === '1') continue;
      return {why: `${e.name}: ${label} is needed.`};
    }
    const n = Number(v);
    const lo = input.dataset.low, hi = input.dataset.high;
    if (!Number.isFinite(n) || (lo !== undefined && n < Number(lo)) || (hi !== undefined && n > Number(hi)))
      return {why: `${e.name}: ${label}: ${v} is not a number in the range.`};
    out.push(v);
  }
  return {words: e.name === 'copy' && out.length === 1 ? [] : out};
}

let checktimer = 0;
function checkadvanced() {
  clearTimeout(checktimer);
  checktimer = setTimeout(async () => {
    const w = [type.value, encoding.value, advanced.value.trim()].join('\n');
    if (!advanced.value.trim()) { checked = {words: w, status: 0, text: ''}; validate(); return; }
    if (busy) { checkadvanced(); return; }
    try {
      // Named as the first file's output would be, so that a message names it as the run would.
      const first = rows.find((r) => r.params);
      const out = first ? outputname(first.name, type.value) : 'output.' + type.value;
      const r = await ask({cmd: 'check', out, args: ['-t', 'sw', '-r', '44100', '-c', '2', '%in', '-t', type.value,
                                                     ...words(encoding.value), ...words(advanced.value), argname(out)]});
      checked = {words: w, status: r.status, text: r.text.trimEnd()};
    } catch (e) { /* stopped: checked again with the next change */ }
    validate();
  }, 250);
}

// Why Convert cannot run now, or '' when it can.
function reason() {
  if (!served) return 'The page must be served.';
  if (!ready) return 'Loading the converter…';
  if (busy) return 'Working…';
  if (!rows.some((r) => r.params)) return rows.length ? 'No file could be read.' : 'Choose a file first.';
  if (rate.value === 'other') {
    const v = ratenumber.value.trim();
    if (!/^\d+$/.test(v) || Number(v) < 1 || Number(v) > MAXRATE) return `The rate must be a whole number of Hz from 1 to ${MAXRATE}.`;
  }
  const e = effectwords();
  if (e.why) return e.why;
  const w = [type.value, encoding.value, advanced.value.trim()].join('\n');
  if (advanced.value.trim() && checked.words !== w) return 'Checking the advanced options…';
  if (checked.words === w && checked.status !== 0) return `The advanced options are refused: ${checked.text}`;
  return '';
}

function validate() {
  const r = reason();
  convertbutton.disabled = r !== '';
  why.textContent = r;
  abort.disabled = !busy;
  fileinput.disabled = folderinput.disabled = busy || !served;
}

// --- files ------------------------------------------------------------------------------

const rows = [];
let selected = null;
let rowcount = 0;

// Each finished batch counts on the body, for scripts that wait for one.
function finishbatch() {
  document.body.dataset.finished = String(Number(document.body.dataset.finished || 0) + 1);
}

function makerow(file, path) {
  const n = ++rowcount;
  const r = {file, path, name: file.name, params: null, inopts: [], previewurl: null, outurl: null, outpreviewurl: null,
             outname: null, blob: null};
  const id = `file${n}`;
  r.state = el('span', {class: 'state'});
  r.summary = el('p', {class: 'summary'});
  r.message = el('p', {class: 'message'});
  r.show = el('button', {type: 'button', class: 'show', text: 'Details and listen'});
  r.show.addEventListener('click', () => select(r, true));
  r.inputbox = el('div', {class: 'inopts', hidden: true});
  r.download = el('a', {class: 'download', hidden: true});
  r.audio = el('audio', {class: 'output', controls: true, preload: 'metadata', hidden: true,
                         'aria-label': `Converted ${file.name}`});
  r.waves = el('div', {class: 'waves', tabindex: '0', role: 'slider', hidden: true, 'aria-valuemin': '0',
                       'aria-valuemax': '100', 'aria-valuenow': '0', 'aria-label': `Converted ${file.name}: position`});
  r.li = el('li', {class: 'file', id, 'aria-labelledby': id + 'name'},
            el('div', {class: 'filehead'}, el('span', {class: 'name', id: id + 'name', text: path || file.name}), r.state),
            r.summary, r.message, r.inputbox, r.show, el('div', {class: 'result'}, r.download, r.audio, r.waves));
  setstate(r, 'waiting', 'Waiting');
  return r;
}

function setstate(r, state, words, message = '', refused = false) {
  r.li.dataset.state = state;
  r.state.textContent = words;
  r.message.textContent = message;
  r.message.className = refused ? 'message refused' : 'message';
}

function clearoutput(r) {
  if (r.outurl) URL.revokeObjectURL(r.outurl);
  droppreview(r.outpreviewurl);
  r.outurl = r.outpreviewurl = null;
  r.blob = null;
  r.download.hidden = true;
  r.download.removeAttribute('href');
  r.download.removeAttribute('download');
  r.audio.hidden = true;
  r.audio.removeAttribute('src');
  r.waves.hidden = true;
  r.waves.replaceChildren();
}

function clearzip() {
  if (zip.href) URL.revokeObjectURL(zip.href);
  zip.hidden = true;
  zip.removeAttribute('href');
}

function pick(files) {
  if (busy || !served) return;
  const chosenfiles = [...files].filter((f) => !f.name.startsWith('.'));
  if (!chosenfiles.length) return;
  for (const r of rows) { clearoutput(r); droppreview(r.previewurl); }
  rows.length = 0;
  list.replaceChildren();
  clearzip();
  selected = null;
  showreport(null);
  for (const f of chosenfiles) {
    const path = f.webkitRelativePath || f.relativepath || '';
    const r = makerow(f, path);
    rows.push(r);
    list.append(r.li);
  }
  chosen.textContent = rows.length === 1 ? `Chosen: ${rows[0].name}` : `${rows.length} files chosen.`;
  runbatch(rows.map((r) => () => openrow(r)), (halted) => {
    const read = rows.filter((r) => r.params).length;
    announce((halted ? 'Stopped. ' : '') + `${read} of ${rows.length} ${rows.length === 1 ? 'file' : 'files'} read` +
             (read < rows.length ? `; ${rows.length - read} could not be read.` : '.'));
    if (!selected && rows.length) select(rows.find((r) => r.params) || rows[0], false);
    if (advanced.value.trim()) { checked = {words: '', status: 0, text: ''}; checkadvanced(); }
  });
}

// Runs the jobs one after the other; Stop ends the one running and drops the rest.
let queue = [], stopped = false;
async function runbatch(jobs, done) {
  busy = true;
  stopped = false;
  validate();
  queue = jobs.slice();
  while (queue.length) {
    const job = queue.shift();
    await job();
  }
  busy = false;
  bar.value = bar.max;
  validate();
  await done(stopped);
  finishbatch();
}

async function openrow(r) {
  if (r.file.size >= LIMIT) {
    setstate(r, 'refused', 'Too large', `${r.name}: ${r.file.size} bytes; this page reads files below 2 GiB ` +
             '(2147483648 bytes). Convert larger files with the command-line program.', true);
    return;
  }
  setstate(r, 'reading', 'Reading…');
  announce(`Reading ${r.name}…`);
  bar.value = 0;
  let msg;
  try {
    msg = await ask({cmd: 'open', file: r.file, key: r.li.id, inopts: r.inopts});
  } catch (e) {
    setstate(r, 'stopped', 'Stopped', e.message === 'stopped' ? '' : e.message, true);
    return;
  }
  r.report = msg;
  r.params = msg.status === 0 && msg.params ? msg.params : null;
  droppreview(r.previewurl);
  r.previewurl = await previewurl(msg.preview);
  document.body.dataset.openms = msg.ms.toFixed(1);
  const t = r.inopts.includes('-t') ? r.inopts[r.inopts.indexOf('-t') + 1] : suffixof(r.name);
  r.type = t;
  if (r.params) {
    setstate(r, 'read', 'Read');
    r.summary.textContent = summarywords(r);
  } else {
    setstate(r, 'refused', 'Could not be read', msg.text.trimEnd(), true);
    r.summary.textContent = '';
  }
  // A type the name does not give, or one with no header: the input's own options.
  const needed = !r.params || headerless.has(t) || !types.includes(t);
  if (needed) inputoptions(r);
  else r.inputbox.hidden = true;
  if (selected === r) showreport(r);
}

function summarywords(r) {
  const p = r.params, c = r.report.columns;
  const parts = [TYPEWORDS[r.type] || r.type || 'unknown type', encodingwords(p.size, p.style), `${p.rate} Hz`,
                 CHANNELWORDS[p.channels] || `${p.channels} channels`];
  if (c) parts.push(duration(c.frames, p.rate));
  return parts.join(', ');
}

// The input options of one file: shown when its type is not known from its name or header.
function inputoptions(r) {
  const id = r.li.id;
  const get = (flag) => (r.inopts.includes(flag) ? r.inopts[r.inopts.indexOf(flag) + 1] : '');
  const t = el('select', {id: id + 'intype'}, el('option', {value: '', text: 'From the name'}),
               ...types.map((x) => el('option', {value: x, text: typewords(x)})));
  t.value = get('-t');
  const rr = el('input', {type: 'number', id: id + 'inrate', min: '1', step: '1', value: get('-r')});
  const ch = el('input', {type: 'number', id: id + 'inchannels', min: '1', step: '1', value: get('-c')});
  const enc = el('select', {id: id + 'inencoding'}, el('option', {value: '', text: 'As the type says'}));
  probe('raw').then((p) => {
    enc.append(...p.pairs.map((q) => el('option', {value: q.flags.join(' '), text: encodingwords(q.size, q.style)})));
    enc.value = r.inopts.filter((w) => sizes.includes(w) || styles.includes(w)).join(' ');
  });
  const again = el('button', {type: 'button', text: 'Read again with these'});
  again.addEventListener('click', () => {
    if (busy) return;
    const w = [];
    if (t.value) w.push('-t', t.value);
    if (rr.value.trim()) w.push('-r', rr.value.trim());
    if (ch.value.trim()) w.push('-c', ch.value.trim());
    w.push(...words(enc.value));
    r.inopts = w;
    clearoutput(r);
    runbatch([() => openrow(r)], () => announce(r.params ? `${r.name} read.` : `${r.name} could not be read.`));
  });
  const field = (label, input) => el('div', {class: 'field'}, el('label', {for: input.id, text: label}), input);
  r.inputbox.replaceChildren(
    el('p', {class: 'help', text: 'The name or header does not say how this file is stored. Say what it holds:'}),
    field('Input type', t), field('Input rate (Hz)', rr), field('Input channels', ch),
    field('Input size and encoding', enc), again);
  r.inputbox.hidden = false;
}

function select(r, focus) {
  selected = r;
  for (const x of rows) x.li.classList.toggle('selected', x === r);
  showreport(r);
  if (focus) report.focus();
}

function showreport(r) {
  inputaudio.pause();
  inputaudio.removeAttribute('src');
  inputplayer.hidden = true;
  inputwaves.replaceChildren();
  raw.textContent = '';
  if (!r || !r.report) {
    report.replaceChildren(el('p', {class: 'help', text: r ? `${r.name}: not read yet.` : 'Choose a file to see what it holds.'}));
    return;
  }
  raw.textContent = r.report.text;
  if (!r.params) {
    report.replaceChildren(el('h3', {text: r.name}), el('p', {class: 'refused', text: r.report.text.trimEnd()}));
    return;
  }
  const p = r.params, c = r.report.columns;
  const dl = el('dl', {class: 'facts'});
  const fact = (k, v) => dl.append(el('dt', {text: k}), el('dd', {text: v}));
  fact('Format', TYPEWORDS[r.type] ? `${TYPEWORDS[r.type]} (${r.type})` : r.type);
  fact('Encoding', encodingwords(p.size, p.style));
  fact('Rate', `${p.rate} Hz`);
  fact('Channels', channelwords(p.channels));
  if (c) {
    fact('Duration', duration(c.frames, p.rate));
    fact('Frames', String(c.frames));
  }
  const parts = [el('h3', {text: r.path || r.name}), dl];
  if (c) {
    const table = el('table', {class: 'levels'},
      el('caption', {text: 'Level per channel'}),
      el('thead', {}, el('tr', {}, el('th', {scope: 'col', text: 'Channel'}), el('th', {scope: 'col', text: 'Peak'}),
                          el('th', {scope: 'col', text: 'RMS'}))),
      el('tbody', {}, ...c.peak.map((pk, i) => el('tr', {}, el('th', {scope: 'row', text: String(i + 1)}),
                                                   el('td', {text: dbfs(pk)}), el('td', {text: dbfs(c.rms[i])})))));
    parts.push(table);
  }
  // What the header says besides the rate and encoding: its texts, as the program notes them.
  const texts = r.report.text.split('\n').filter((l) => l.startsWith('brindlewhistle: ') &&
    !l.startsWith('brindlewhistle: Input file: using sample rate')).map((l) => l.slice('brindlewhistle: '.length));
  if (texts.length) parts.push(el('h4', {text: 'From the header'}), el('ul', {class: 'texts'}, ...texts.map((t) => el('li', {text: t}))));
  report.replaceChildren(...parts);
  if (r.previewurl) {
    inputaudio.src = r.previewurl;
    inputplayer.hidden = false;
    drawwaves(inputwaves, c, inputaudio);
  } else if (c) {
    inputplayer.hidden = false;
    drawwaves(inputwaves, c, inputaudio);
  }
}

// --- waveforms: one canvas per channel, the play position over them; a click seeks ------

function drawwaves(box, columns, audio) {
  box.replaceChildren();
  if (!columns) return;
  box.dataset.span = columns.span;
  box.dataset.frames = columns.frames;
  for (let c = 0; c < columns.channels; ++c) {
    const min = columns.min[c], max = columns.max[c];
    const canvas = el('canvas', {class: 'wave', 'aria-hidden': 'true'});
    canvas.width = Math.max(1, min.length);
    canvas.height = 90;
    canvas.dataset.min = min.join(',');
    canvas.dataset.max = max.join(',');
    const g = canvas.getContext('2d');
    g.fillStyle = '#246';
    const y = (v) => Math.round((32767 - v) * (canvas.height - 1) / 65535);
    for (let x = 0; x < min.length; ++x) g.fillRect(x, y(max[x]), 1, Math.max(1, y(min[x]) - y(max[x]) + 1));
    box.append(canvas);
  }
  box.append(el('div', {class: 'cursor'}));
  if (!box.dataset.wired) {
    box.dataset.wired = '1';
    const place = () => {
      const d = audio.duration;
      const f = d > 0 && Number.isFinite(d) ? audio.currentTime / d : 0;
      const cursor = box.querySelector('.cursor');
      if (cursor) cursor.style.left = `${(100 * f).toFixed(3)}%`;
      box.setAttribute('aria-valuenow', String(Math.round(100 * f)));
      box.setAttribute('aria-valuetext', `${audio.currentTime.toFixed(1)} s`);
    };
    let frame = 0;
    const follow = () => { place(); if (!audio.paused) frame = requestAnimationFrame(follow); };
    audio.addEventListener('play', () => { cancelAnimationFrame(frame); frame = requestAnimationFrame(follow); });
    audio.addEventListener('timeupdate', place);
    audio.addEventListener('seeked', place);
    audio.addEventListener('emptied', place);
    const seek = (f) => {
      const d = audio.duration;
      if (d > 0 && Number.isFinite(d)) audio.currentTime = Math.min(d, Math.max(0, f * d));
    };
    box.addEventListener('click', (e) => {
      const b = box.getBoundingClientRect();
      seek((e.clientX - b.left) / b.width);
    });
    box.addEventListener('keydown', (e) => {
      const d = audio.duration;
      if (!(d > 0)) return;
      const step = {ArrowRight: 0.05, ArrowUp: 0.05, ArrowLeft: -0.05, ArrowDown: -0.05}[e.key];
      if (step !== undefined) { seek(audio.currentTime / d + step); e.preventDefault(); }
      else if (e.key === 'Home') { seek(0); e.preventDefault(); }
      else if (e.key === 'End') { seek(1); e.preventDefault(); }
      else if (e.key === ' ' || e.key === 'Enter') { if (audio.paused) audio.play(); else audio.pause(); e.preventDefault(); }
    });
  }
}

// --- converting -------------------------------------------------------------------------

// The outputs' names, made distinct within the ZIP.
function zipname(r, taken) {
  const dir = r.path && r.path.includes('/') ? r.path.slice(0, r.path.lastIndexOf('/') + 1) : '';
  let name = dir + r.outname;
  for (let k = 2; taken.has(name); ++k) name = dir + r.outname.replace(/(\.[^.]*)?$/, `-${k}$1`);
  taken.add(name);
  return name;
}

function convertall() {
  if (reason() !== '') return;
  const suffix = type.value;
  const out = outwords();
  const fx = effectwords().words;
  const readheaderless = headerless.has(suffix);
  clearzip();
  const todo = rows.filter((r) => r.params);
  let index = 0;
  runbatch(todo.map((r) => async () => {
    ++index;
    clearoutput(r);
    r.outname = outputname(r.name, suffix);
    const args = [...r.inopts, argname(r.name), '-t', suffix, ...out, argname(r.outname), ...fx];
    // How to read the output back for its preview: a headerless one with its rate, channels and encoding.
    const outrate = ratewords()[1] || String(r.params.rate);
    const readback = readheaderless ? ['-t', suffix, '-r', outrate, '-c', channels.value || String(r.params.channels),
                                       ...words(encoding.value)] : ['-t', suffix];
    setstate(r, 'converting', 'Converting…');
    announce(`Converting ${index} of ${todo.length}: ${r.name}…`);
    bar.value = 0;
    let msg;
    try {
      msg = await ask({cmd: 'convert', file: r.file, key: r.li.id, args, outname: r.outname});
    } catch (e) {
      setstate(r, 'stopped', 'Stopped', e.message === 'stopped' ? '' : e.message, true);
      return;
    }
    // How long the program ran and the Blob took in the worker, for bench/web.mjs.
    document.body.dataset.runms = msg.ms.run.toFixed(1);
    document.body.dataset.blobms = msg.ms.blob.toFixed(1);
    r.converted = msg;
    if (msg.status === 0 && msg.blob) {
      r.blob = msg.blob;
      r.outurl = URL.createObjectURL(msg.blob);
      r.download.href = r.outurl;
      r.download.download = r.outname;
      r.download.textContent = `Download ${r.outname} (${msg.blob.size} bytes)`;
      r.download.hidden = false;
      setstate(r, 'done', 'Converted', msg.text.trimEnd());
      // Each download in place counts on the body, for bench/web.mjs.
      document.body.dataset.outputs = String(Number(document.body.dataset.outputs || 0) + 1);
      // Then the output's own preview and waveform.
      let heard = null;
      try { heard = await ask({cmd: 'readback', words: readback}); } catch (e) { /* stopped: no preview */ }
      r.outpreviewurl = heard ? await previewurl(heard.preview) : null;
      if (r.outpreviewurl) {
        r.audio.src = r.outpreviewurl;
        r.audio.hidden = false;
      }
      if (heard && heard.columns) { r.waves.hidden = false; drawwaves(r.waves, heard.columns, r.audio); }
    } else {
      setstate(r, 'failed', 'Refused', msg.text.trimEnd(), true);
    }
  }), async (halted) => {
    const done = rows.filter((r) => r.blob);
    const refused = rows.length - done.length;
    let zipped = '';
    if (done.length) {
      const taken = new Set();
      try {
        const z = await ask({cmd: 'zip', entries: done.map((r) => ({name: zipname(r, taken), blob: r.blob}))});
        zip.href = URL.createObjectURL(z.blob);
        zip.download = 'brindlewhistle.zip';
        zip.textContent = `Download all ${done.length} as ZIP (${z.blob.size} bytes)`;
        zip.hidden = false;
      } catch (e) {
        if (e.message !== 'stopped') zipped = ` No ZIP: ${e.message}.`;
      }
    }
    if (halted) announce(`Stopped. ${done.length} of ${rows.length} converted.`);
    else {
      announce(`Converted ${done.length} of ${rows.length}` + (refused ? `; ${refused} refused or not read.` : '.') +
               (done.length ? ' The downloads are ready.' : '') + zipped);
    }
    // The result comes into view; on a wide screen it stands beside the controls already.
    const first = $('fileshead');
    first.scrollIntoView({block: 'start'});
  });
}

// --- events -----------------------------------------------------------------------------

// The inputs are emptied once their files are taken, so that choosing the same ones again
// is a change too; the page says what was chosen.
for (const input of [fileinput, folderinput]) {
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    pick(files);
  });
}
form.addEventListener('submit', (e) => { e.preventDefault(); convertall(); });
abort.addEventListener('click', () => {
  if (!busy) return;
  for (const r of rows) if (r.li.dataset.state === 'waiting') setstate(r, 'stopped', 'Stopped');
  queue.length = 0;
  stopped = true;
  newworker();
  announce('Stopped.');
});
type.addEventListener('change', () => { typechanged(); validate(); });
encoding.addEventListener('change', () => { checkadvanced(); validate(); });
rate.addEventListener('change', () => {
  ratenumber.hidden = $('ratenumberlabel').hidden = rate.value !== 'other';
  validate();
});
for (const e of [ratenumber, channels]) e.addEventListener('input', validate);
channels.addEventListener('change', validate);
effect.addEventListener('change', () => { pairs = 1; buildeffect(); validate(); });
effectargs.addEventListener('input', validate);
effectargs.addEventListener('change', validate);
advanced.addEventListener('input', () => { validate(); checkadvanced(); });

// A drop may hold folders: their files, walked through the entries API.
async function dropped(dt) {
  const entries = [...dt.items || []].map((i) => i.webkitGetAsEntry && i.webkitGetAsEntry()).filter(Boolean);
  if (!entries.some((e) => e.isDirectory)) return [...dt.files];
  const out = [];
  const walk = async (entry, dir) => {
    if (entry.isFile) {
      const f = await new Promise((resolve, reject) => entry.file(resolve, reject));
      f.relativepath = dir + f.name;
      out.push(f);
    } else if (entry.isDirectory) {
      const reader = entry.createReader();
      for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (!batch.length) break;
        for (const e of batch) await walk(e, dir + entry.name + '/');
      }
    }
  };
  for (const e of entries) await walk(e, '');
  return out;
}
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', async (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  pick(await dropped(e.dataTransfer));
});

// Offline after the first visit: the page's own files, cached by a service worker.
if ('serviceWorker' in navigator && location.protocol !== 'file:') {
  caches.delete(PREVIEWS).catch(() => {});
  navigator.serviceWorker.register('offline.js').catch(() => { /* served without one: online only, no previews */ });
}

newworker();
validate();
if (served) {
  startup().catch((e) => { announce('The converter did not load: ' + e.message); });
}
