'use strict';
// Runs the program on the page's behalf, so that the page itself never waits on it. Each
// picked File is read in place through WORKERFS, outputs are kept in memory, and what the
// page gets back is text, numbers and Blobs: the output, and for listening a 16-bit WAV of
// the input or output, whose samples the library (include/brindlewhistle.h) reads and this
// worker wraps in a header.
//
// Messages in, each answered with one message of the same id (progress messages besides):
//   {cmd: 'help'}                                  the program's --help text
//   {cmd: 'probe', type, sizes, styles}            which size and style pairs the type writes as asked
//   {cmd: 'check', args, out}                      a run on an empty input ('%in'): does the program take these words?
//   {cmd: 'open', file, key, inopts}               the header report, waveform, levels and preview of a file
//   {cmd: 'convert', file, key, args, outname}     a conversion and its output
//   {cmd: 'readback', words}                       the last output's waveform, levels and preview
//   {cmd: 'zip', entries: [{name, blob}]}          one ZIP of the outputs
// (key: the page's name for the file, the same in every message about it)
// Messages out: {kind: 'progress', done, total}, {kind: 'help' | 'probe' | 'check' | 'report' |
//   'converted' | 'readback' | 'zip' | 'failed', id, ...}
// The page asks for the SIMD build (worker.js?simd) where the browser has WebAssembly SIMD.
const MODULE = self.location.search === '?simd' ? 'brindlewhistle-web-simd' : 'brindlewhistle-web';
importScripts(MODULE + '.js');
importScripts('fflate.js');  // the zip library, vendored by web/build.sh

const READAHEAD = 8 << 20;      // WORKERFS reads the File in slices this large
const KEEP = 512 << 20;         // a File up to this size is read once and kept for later runs
const COLUMNS = 512;            // the waveform has between COLUMNS and 2 * COLUMNS columns
const WORKDIR = '/work';        // the input (a link into WORKERFS) and the output live here
const PREVIEWLIMIT = 512 << 20; // no preview of decoded samples larger than this
const EMPTY = '/empty';         // an empty input, for the runs that only test words

let mod = null;
let startheap = 0;
let stdoutbytes = [];
let stderrbytes = [];
let inputname = null;
let inputsize = 0;
let levels = null;              // the waveform, levels and preview of the samples read
let lastprogress = 0;

function progress(done) {
  const now = Date.now();
  if (now - lastprogress < 50 && done < inputsize) return;
  lastprogress = now;
  postMessage({kind: 'progress', done, total: inputsize});
}

// The page's File arrives as a new object with every message, so the page names it by a key
// of its own. One that is not too large is read whole once, at its first run (the header
// report), and held for the runs that follow: reading a File costs more than converting it.
let held = {key: null, bytes: null};
function hold(file, key) {
  if (held.key === key && key !== undefined) return;
  held = {key, bytes: null};
  if (file.size > KEEP) return;
  try {
    held.bytes = new Uint8Array(new FileReaderSync().readAsArrayBuffer(file));
  } catch (e) { /* no memory for it: read in slices */ }
}

// The program reads the mounted File through WORKERFS in 64 KiB blocks: from the held bytes,
// or else from slices large enough to serve many blocks each.
let mounted = {file: null, bytes: null};
function addreadahead(WORKERFS) {
  let slice = null, sliceat = 0, slicefile = null;
  WORKERFS.stream_ops.read = function (stream, buffer, offset, length, position) {
    const file = stream.node.contents;
    const size = stream.node.size;
    if (position >= size) return 0;
    const end = Math.min(position + length, size);
    let from = null, at = 0;
    if (file === mounted.file && mounted.bytes) {
      from = mounted.bytes;
    } else {
      if (slicefile !== file || position < sliceat || end > sliceat + slice.length) {
        slicefile = file;
        sliceat = position;
        slice = new Uint8Array(WORKERFS.reader.readAsArrayBuffer(
          file.slice(position, Math.min(position + Math.max(READAHEAD, length), size))));
      }
      from = slice;
      at = sliceat;
    }
    bytes(buffer).set(from.subarray(position - at, end - at), offset);
    progress(end);
    return end - position;
  };
}

// The file systems are handed the heap as signed bytes; copying between arrays of different
// element types goes element by element, so they copy through an unsigned view of it.
function bytes(a) {
  return a instanceof Uint8Array ? a : new Uint8Array(a.buffer, a.byteOffset, a.length);
}

// MEMFS grows a file by an eighth at a time past 1 MiB, which copies a large output many
// times over. A file's first growth goes straight to `outhint` bytes (a conversion sets it to
// its input's size; the pages stay untouched until written), and each after that doubles.
let outhint = 0;
// The storage of the last output, once it is done with, for the next one: its pages are in
// place already, where a new array's are each faulted in as the output is written.
let spare = null;
const SPARELIMIT = 64 << 20;
function adddoubling(MEMFS) {
  const ops = MEMFS.ops_table.file.stream;
  const write = ops.write;
  ops.write = (stream, buffer, offset, length, position, canOwn) =>
    write(stream, bytes(buffer), offset, length, position, canOwn);
  MEMFS.expandFileStorage = function (node, capacity) {
    const old = node.contents ? node.contents.length : 0;
    if (old >= capacity) return;
    capacity = Math.max(capacity, old * 2, old < outhint ? outhint : 0, 256);
    let grown;
    if (old < outhint && spare && spare.bytes.length >= capacity) {
      grown = spare.bytes;
      grown.fill(0, 0, spare.used);
      spare = null;
    } else {
      grown = new Uint8Array(capacity);
    }
    if (node.usedBytes > 0) grown.set(node.contents.subarray(0, node.usedBytes), 0);
    node.contents = grown;
  };
}

// The waveform, levels and preview of 16-bit samples, taken in blocks of whole frames and
// folded into min/max columns. A column holds `span` frames, span a power of two; when the
// columns reach twice COLUMNS, pairs of them merge and span doubles. Each channel's peak and
// sum of squares are kept, and the samples themselves when asked for.
function levelkeeper() {
  const dev = {channels: 1, span: 1, frames: 0, min: [], max: []};
  let lo, hi, peak, squares, infill, kept, keptlength;
  dev.begin = (channels, keep) => {
    dev.channels = channels; dev.span = 1; dev.frames = 0;
    dev.min = Array.from({length: channels}, () => []);
    dev.max = Array.from({length: channels}, () => []);
    lo = new Int32Array(channels).fill(32768);
    hi = new Int32Array(channels).fill(-32769);
    peak = new Int32Array(channels);
    squares = new Float64Array(channels);
    infill = 0;
    kept = keep ? new Uint8Array(1 << 16) : null;
    keptlength = 0;
  };
  // The columns so far, the one being filled included.
  dev.result = () => {
    const min = dev.min.map((m) => m.slice()), max = dev.max.map((m) => m.slice());
    if (infill > 0) for (let c = 0; c < dev.channels; ++c) { min[c].push(lo[c]); max[c].push(hi[c]); }
    return {channels: dev.channels, span: dev.span, frames: dev.frames, min, max,
            peak: Array.from(peak), rms: Array.from(squares, (q) => (dev.frames ? Math.sqrt(q / dev.frames) : 0))};
  };
  // The kept samples, as little-endian bytes.
  dev.samples = () => (kept ? kept.subarray(0, keptlength) : null);
  function keep(samples) {
    if (!kept) return;
    const length = samples.byteLength;
    if (keptlength + length > PREVIEWLIMIT) { kept = null; return; }
    if (keptlength + length > kept.length) {
      const grown = new Uint8Array(Math.max(kept.length * 2, keptlength + length));
      grown.set(kept.subarray(0, keptlength));
      kept = grown;
    }
    kept.set(new Uint8Array(samples.buffer, samples.byteOffset, length), keptlength);
    keptlength += length;
  }
  function merge() {
    for (let c = 0; c < dev.channels; ++c) {
      const mn = dev.min[c], mx = dev.max[c], nmn = [], nmx = [];
      for (let i = 0; i < mn.length; i += 2) {
        nmn.push(Math.min(mn[i], mn[i + 1]));
        nmx.push(Math.max(mx[i], mx[i + 1]));
      }
      dev.min[c] = nmn; dev.max[c] = nmx;
    }
    dev.span *= 2;
  }
  // Interleaved frames.
  dev.add = (samples) => {
    keep(samples);
    const channels = dev.channels;
    for (let i = 0; i < samples.length; i += channels) {
      for (let c = 0; c < channels; ++c) {
        const v = samples[i + c];
        if (v < lo[c]) lo[c] = v;
        if (v > hi[c]) hi[c] = v;
        const a = v < 0 ? -v : v;
        if (a > peak[c]) peak[c] = a;
        squares[c] += v * v;
      }
      ++dev.frames;
      if (++infill < dev.span) continue;
      infill = 0;
      for (let c = 0; c < channels; ++c) {
        dev.min[c].push(lo[c]); dev.max[c].push(hi[c]);
        lo[c] = 32768; hi[c] = -32769;
      }
      if (dev.min[0].length === 2 * COLUMNS) merge();
    }
  };
  return dev;
}

// A 16-bit little-endian PCM WAV of the samples, for the page's audio element.
function wavblob(samples, rate, channels) {
  const h = new DataView(new ArrayBuffer(44));
  const tag = (at, t) => { for (let i = 0; i < 4; ++i) h.setUint8(at + i, t.charCodeAt(i)); };
  tag(0, 'RIFF'); h.setUint32(4, 36 + samples.length, true); tag(8, 'WAVE');
  tag(12, 'fmt '); h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, channels, true);
  h.setUint32(24, rate, true); h.setUint32(28, rate * channels * 2, true); h.setUint16(32, channels * 2, true);
  h.setUint16(34, 16, true); tag(36, 'data'); h.setUint32(40, samples.length, true);
  return new Blob([h.buffer, samples], {type: 'audio/wav'});
}

function setup() {
  return createBrindlewhistle({
    thisProgram: 'brindlewhistle',
    noInitialRun: true,
    locateFile: (name) => (name.endsWith('.wasm') ? MODULE + '.wasm' : name),
    preRun: [function (m) {
      m.FS.init(null, (c) => { if (c !== null) stdoutbytes.push(c); },
                (c) => { if (c !== null) stderrbytes.push(c); });
    }],
  }).then((m) => {
    mod = m;
    startheap = m.HEAPU8.length;
    addreadahead(m.WORKERFS);
    adddoubling(m.FS.filesystems.MEMFS);
    levels = levelkeeper();
    m.FS.mkdir('/input');
    m.FS.mkdir(WORKDIR);
    m.FS.chdir(WORKDIR);
  });
}

const decoder = new TextDecoder();
function text(bytes) { return decoder.decode(new Uint8Array(bytes)); }

// One run of the program, as on the command line: its exit status and what it wrote on the
// standard error and standard output streams.
function run(args) {
  stdoutbytes = []; stderrbytes = [];
  let status;
  try {
    status = mod.callMain(args);
  } catch (e) {
    status = null;
    stderrbytes.push(...new TextEncoder().encode(`brindlewhistle: the module failed: ${e}\n`));
  }
  mod._fflush(0);
  return {status, err: text(stderrbytes), out: text(stdoutbytes)};
}

// The name as the program is given it: one that begins with '-' would be read as an option.
function argname(name) { return name.startsWith('-') ? './' + name : name; }

function unlinkquiet(path) { try { mod.FS.unlink(path); } catch (e) { /* not there */ } }

function mount(file, key) {
  const FS = mod.FS;
  hold(file, key);
  mounted = {file, bytes: held.key === key ? held.bytes : null};
  if (inputname !== null) {
    unlinkquiet(WORKDIR + '/' + inputname);
    try { FS.unmount('/input'); } catch (e) { /* nothing mounted */ }
  }
  FS.mount(mod.WORKERFS, {files: [file]}, '/input');
  inputname = file.name;
  inputsize = file.size;
  FS.symlink('/input/' + file.name, WORKDIR + '/' + file.name);
}

// What -V says of the file written: its rate, size and style names and channels.
const WRITELINE = /^brindlewhistle: Output file: using sample rate (-?\d+)\n\tsize ([^\n]*), style ([^\n]*), (\d+) channels?$/m;
function params(m) { return m ? {rate: Number(m[1]), size: m[2], style: m[3], channels: Number(m[4])} : null; }

// The library's reader (include/brindlewhistle.h), called on the module's heap. bw_options and
// bw_info as wasm32 lays them out: options {struct_size, type, rate, size, style, channels,
// swap, message, message_user, verbose}, ten 4-byte fields; info {struct_size 0, type 4,
// size 8, style 12, rate 16, channels 20, frames 24 (8 bytes), unit_bytes 32, seekable 36,
// text_count 40, texts 44}.
const OPTIONSBYTES = 40, INFOBYTES = 48;
const SIZEFLAGS = {'-b': 1, '-w': 2, '-3': 3, '-l': 4, '-f': 5, '-d': 6};
const STYLEFLAGS = {'-u': 1, '-s': 2, '-U': 3, '-A': 4, '-I': 5, '-M': 6};
// The names -V gives the size and style codes, which the page puts in words.
const SIZENAMES = ['', 'bytes', 'shorts', '24-bit words', 'longs', '32-bit floats', '64-bit floats'];
const STYLENAMES = ['', 'unsigned', "signed (2's complement)", 'u-law', 'a-law', 'IMA ADPCM', 'MS ADPCM'];
const BLOCKBYTES = 1 << 16;      // the samples read at a time, at least one frame

function cstring(text) {
  const b = new TextEncoder().encode(text + '\0');
  const p = mod._malloc(b.length);
  mod.HEAPU8.set(b, p);
  return p;
}

// The samples of a file through the library: waveform, levels and a preview. `words` are the
// options it is read with (-t, -r, -c, size and style flags), as the program takes them.
function listen(path, words) {
  const heap = [];
  const alloc = (n) => { const p = mod._malloc(n); heap.push(p); mod.HEAPU8.fill(0, p, p + n); return p; };
  let handle = 0;
  try {
    const opts = alloc(OPTIONSBYTES), info = alloc(INFOBYTES), slot = alloc(8);
    const set = (at, v) => { mod.HEAP32[(opts + at) >> 2] = v; };
    set(0, OPTIONSBYTES);
    for (let i = 0; i < words.length; ++i) {
      const w = words[i];
      if (w === '-t') { const p = cstring(words[++i]); heap.push(p); set(4, p); }
      else if (w === '-r') set(8, Number(words[++i]));
      else if (w === '-c') set(20, Number(words[++i]));
      else if (w === '-x') set(24, 1);
      else if (SIZEFLAGS[w]) set(12, SIZEFLAGS[w]);
      else if (STYLEFLAGS[w]) set(16, STYLEFLAGS[w]);
    }
    const name = cstring(path);
    heap.push(name);
    const status = mod._bw_open_read(slot, name, opts);
    handle = mod.HEAP32[slot >> 2];
    if (status !== 0) return null;
    mod.HEAP32[info >> 2] = INFOBYTES;
    if (mod._bw_get_info(handle, info) !== 0) return null;
    const get = (at) => mod.HEAP32[(info + at) >> 2];
    const p = {rate: get(16), size: SIZENAMES[get(8)] || '', style: STYLENAMES[get(12)] || '', channels: get(20)};
    const channels = Math.max(1, p.channels);
    levels.begin(channels, channels * 2 * p.rate > 0);
    const frames = Math.max(1, Math.floor(BLOCKBYTES / (2 * channels)));
    const block = alloc(frames * channels * 2);
    for (;;) {
      if (mod._bw_read_int16(handle, block, frames, slot) !== 0) return null;
      const got = mod.HEAPU32[slot >> 2];
      if (got === 0) break;
      levels.add(new Int16Array(mod.HEAPU8.buffer, block, got * channels));
    }
    const columns = levels.result();
    const samples = levels.samples();
    const preview = samples && p.rate > 0 && p.rate < 2 ** 32 / (2 * channels) ? wavblob(samples, p.rate, channels) : null;
    return {columns, preview, params: p};
  } finally {
    if (handle) mod._bw_close(handle);
    for (const p of heap) mod._free(p);
  }
}

function open(id, file, inopts, key) {
  dropkept();
  mount(file, key);
  const t0 = performance.now();
  const words = [...inopts, argname(file.name)];
  const report = run(['-V', ...words, '-e', 'stat']);
  const heard = report.status === 0 ? listen(WORKDIR + '/' + file.name, inopts) : null;
  postMessage({kind: 'report', id, status: report.status, text: report.err + report.out, params: heard && heard.params,
               columns: heard && heard.columns, preview: heard && heard.preview, fresh: needsfresh(),
               ms: performance.now() - t0});
}

// The output stays in memory after a conversion that made one, for the readback that follows
// (its preview), until the next run.
let kept = null;
function dropkept() {
  if (!kept) return;
  try {
    const node = mod.FS.lookupPath(WORKDIR + '/' + kept).node;
    if (node.contents && node.contents.length <= SPARELIMIT) spare = {bytes: node.contents, used: node.usedBytes};
  } catch (e) { /* gone */ }
  unlinkquiet(WORKDIR + '/' + kept);
  kept = null;
}

function convert(id, file, args, outname, key) {
  dropkept();
  mount(file, key);
  unlinkquiet(WORKDIR + '/' + outname);
  const t0 = performance.now();
  outhint = file.size;
  const r = run(args);
  outhint = 0;
  const t1 = performance.now();
  let blob = null;
  try {
    const node = mod.FS.lookupPath(WORKDIR + '/' + outname).node;
    if (r.status === 0) blob = new Blob([node.contents.subarray(0, node.usedBytes)]);
  } catch (e) { /* the program made no output */ }
  if (blob) kept = outname;
  else unlinkquiet(WORKDIR + '/' + outname);
  // A fresh worker would lose the output before its readback: that one says so instead.
  postMessage({kind: 'converted', id, status: r.status, text: r.err + r.out, blob, outname,
               fresh: !blob && needsfresh(), ms: {run: t1 - t0, blob: performance.now() - t1}});
}

// The output of the last conversion read back with `words` (its type, and for a headerless
// one its rate, channels and encoding): its waveform and preview.
function readback(id, words) {
  const heard = kept ? listen(WORKDIR + '/' + kept, words) : null;
  dropkept();
  postMessage({kind: 'readback', id, columns: heard && heard.columns, preview: heard && heard.preview,
               params: heard && heard.params, fresh: needsfresh()});
}

function empty() {
  try { mod.FS.stat(EMPTY); } catch (e) { mod.FS.writeFile(EMPTY, new Uint8Array(0)); }
  return EMPTY;
}

// The program's answer to words that read the empty input: its status and message.
// `out` is the output's name in the words, removed after.
function check(id, args, out) {
  empty();
  const r = run(args.map((a) => (a === '%in' ? EMPTY : a)));
  if (out) unlinkquiet(WORKDIR + '/' + out);
  postMessage({kind: 'check', id, status: r.status, text: r.err + r.out});
}

// Which size and style pairs the type writes as asked, found by writing an empty input with
// each; the names of a pair are those the program gives it in raw output. Also whether the
// type is headerless: an empty file of it reads without a header.
function probe(id, type, sizes, styles) {
  const out = WORKDIR + '/.probe';
  const writes = (t, sz, st) => {
    const r = run(['-t', 'sw', '-r', '22050', '-c', '1', empty(), '-V', '-t', t, sz, st, out]);
    unlinkquiet(out);
    return r.status === 0 ? params(WRITELINE.exec(r.err)) : null;
  };
  const pairs = [];
  for (const sz of sizes) {
    for (const st of styles) {
      const want = writes('raw', sz, st), got = writes(type, sz, st);
      if (want && got && want.size === got.size && want.style === got.style)
        pairs.push({flags: [sz, st], size: got.size, style: got.style});
    }
  }
  const headerless = run(['-t', type, '-r', '8000', '-c', '1', '-b', '-s', empty(), '-e']).status === 0;
  postMessage({kind: 'probe', id, type, pairs, headerless});
}

function zip(id, entries) {
  const reader = new FileReaderSync();
  const files = {};
  for (const e of entries) files[e.name] = [new Uint8Array(reader.readAsArrayBuffer(e.blob)), {level: 0}];
  postMessage({kind: 'zip', id, blob: new Blob([fflate.zipSync(files)], {type: 'application/zip'})});
}

// A heap that grew stays large for the rest of the worker's life: the page starts a new one.
function needsfresh() { return mod.HEAPU8.length > startheap; }

const ready = setup();
onmessage = (e) => {
  const msg = e.data;
  ready.then(() => {
    try {
      if (msg.cmd === 'help') postMessage({kind: 'help', id: msg.id, text: run(['--help']).out});
      else if (msg.cmd === 'probe') probe(msg.id, msg.type, msg.sizes, msg.styles);
      else if (msg.cmd === 'check') check(msg.id, msg.args, msg.out);
      else if (msg.cmd === 'open') open(msg.id, msg.file, msg.inopts || [], msg.key);
      else if (msg.cmd === 'convert') convert(msg.id, msg.file, msg.args, msg.outname, msg.key);
      else if (msg.cmd === 'readback') readback(msg.id, msg.words);
      else if (msg.cmd === 'zip') zip(msg.id, msg.entries);
    } catch (err) {
      postMessage({kind: 'failed', id: msg.id, text: String(err)});
    }
  }, (err) => postMessage({kind: 'failed', id: msg.id, text: 'the module did not load: ' + err}));
};
