'use strict';
// Runs the program on the page's behalf, so that the page itself never waits on it. The
// picked File is read in place through WORKERFS, the output is kept in memory, and what the
// page gets back is text, numbers and a Blob.
//
// Messages in:  {cmd: 'open', file} and {cmd: 'convert', file (or null: the one it has), args, outname}
// Messages out: {kind: 'progress', done, total}, {kind: 'report', ...}, {kind: 'converted', ...}
importScripts('brindlewhistle-web.js');

const READAHEAD = 8 << 20;      // WORKERFS reads the File in slices this large
const KEEP = 512 << 20;         // a File up to this size is read once and kept for later runs
const COLUMNS = 512;            // the waveform has between COLUMNS and 2 * COLUMNS columns
const WORKDIR = '/work';        // the input (a link into WORKERFS) and the output live here

let mod = null;
let startheap = 0;
let stdoutbytes = [];
let stderrbytes = [];
let inputname = null;
let inputsize = 0;
let peaks = null;               // the device the waveform's samples are written to
let lastprogress = 0;

function progress(done) {
  const now = Date.now();
  if (now - lastprogress < 50 && done < inputsize) return;
  lastprogress = now;
  postMessage({kind: 'progress', done, total: inputsize});
}

// WORKERFS asks the File for every read separately, and the program reads in 64 KiB blocks:
// one large slice serves many of them. Reading a File costs more than converting it, so one
// that is not too large is kept whole from its first run (the header report) for the next.
function addreadahead(WORKERFS) {
  let cached = null, cachedfile = null, cachedat = 0, unkept = null;
  WORKERFS.stream_ops.read = function (stream, buffer, offset, length, position) {
    const file = stream.node.contents;
    const size = stream.node.size;
    if (position >= size) return 0;
    const end = Math.min(position + length, size);
    if (cachedfile !== file || position < cachedat || end > cachedat + cached.length) {
      cached = null;
      cachedfile = file;
      try {
        if (size > KEEP || unkept === file) throw new RangeError('not kept');
        cached = new Uint8Array(WORKERFS.reader.readAsArrayBuffer(file));
        cachedat = 0;
      } catch (e) {
        // Too large to keep, or no memory for it: slices.
        unkept = file;
        cached = new Uint8Array(WORKERFS.reader.readAsArrayBuffer(
          file.slice(position, Math.min(position + Math.max(READAHEAD, length), size))));
        cachedat = position;
      }
    }
    bytes(buffer).set(cached.subarray(position - cachedat, end - cachedat), offset);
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
// times over: grow it by doubling instead.
function adddoubling(MEMFS) {
  const ops = MEMFS.ops_table.file.stream;
  const write = ops.write;
  ops.write = (stream, buffer, offset, length, position, canOwn) =>
    write(stream, bytes(buffer), offset, length, position, canOwn);
  MEMFS.expandFileStorage = function (node, capacity) {
    const old = node.contents ? node.contents.length : 0;
    if (old >= capacity) return;
    capacity = Math.max(capacity, old * 2, 256);
    const grown = new Uint8Array(capacity);
    if (node.usedBytes > 0) grown.set(node.contents.subarray(0, node.usedBytes), 0);
    node.contents = grown;
  };
}

// The waveform: the decoded input as 16-bit host-order samples (-t sw), folded into min/max
// columns as it is written. A column holds `span` frames, span a power of two; when the
// columns reach twice COLUMNS, pairs of them merge and span doubles.
function peakdevice() {
  const dev = {channels: 1, span: 1, frames: 0, min: [], max: []};
  let lo, hi, channel, infill, odd;
  dev.begin = (channels) => {
    dev.channels = channels; dev.span = 1; dev.frames = 0;
    dev.min = Array.from({length: channels}, () => []);
    dev.max = Array.from({length: channels}, () => []);
    lo = new Int32Array(channels).fill(32768);
    hi = new Int32Array(channels).fill(-32769);
    channel = 0; infill = 0; odd = -1;
  };
  // The columns so far, the one being filled included.
  dev.result = () => {
    const min = dev.min.map((m) => m.slice()), max = dev.max.map((m) => m.slice());
    if (infill > 0) for (let c = 0; c < dev.channels; ++c) { min[c].push(lo[c]); max[c].push(hi[c]); }
    return {channels: dev.channels, span: dev.span, frames: dev.frames, min, max};
  };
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
  function sample(v) {
    if (v < lo[channel]) lo[channel] = v;
    if (v > hi[channel]) hi[channel] = v;
    if (++channel < dev.channels) return;
    channel = 0;
    ++dev.frames;
    if (++infill < dev.span) return;
    infill = 0;
    for (let c = 0; c < dev.channels; ++c) {
      dev.min[c].push(lo[c]); dev.max[c].push(hi[c]);
      lo[c] = 32768; hi[c] = -32769;
    }
    if (dev.min[0].length === 2 * COLUMNS) merge();
  }
  dev.ops = {
    open() {}, close() {},
    read() { return 0; },
    // buffer is the module's heap as signed bytes; the samples are little-endian.
    write(stream, buffer, offset, length) {
      let i = offset;
      const end = offset + length;
      if (odd >= 0 && i < end) {
        sample((((buffer[i] & 255) << 8 | odd) << 16) >> 16);
        odd = -1; ++i;
      }
      const whole = (end - i) >> 1;
      if ((buffer.byteOffset + i) % 2 === 0) {
        const words = new Int16Array(buffer.buffer, buffer.byteOffset + i, whole);
        for (let k = 0; k < whole; ++k) sample(words[k]);
      } else {
        for (let k = 0; k < whole; ++k) sample((((buffer[i + 2 * k + 1] & 255) << 8 | buffer[i + 2 * k] & 255) << 16) >> 16);
      }
      i += 2 * whole;
      if (i < end) odd = buffer[i] & 255;
      return length;
    },
  };
  return dev;
}

function setup() {
  return createBrindlewhistle({
    thisProgram: 'brindlewhistle',
    noInitialRun: true,
    preRun: [function (m) {
      m.FS.init(null, (c) => { if (c !== null) stdoutbytes.push(c); },
                (c) => { if (c !== null) stderrbytes.push(c); });
    }],
  }).then((m) => {
    mod = m;
    startheap = m.HEAPU8.length;
    addreadahead(m.WORKERFS);
    adddoubling(m.FS.filesystems.MEMFS);
    peaks = peakdevice();
    const id = m.FS.makedev(64, 0);
    m.FS.registerDevice(id, peaks.ops);
    m.FS.mkdev('/dev/peaks', id);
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

function mount(file) {
  const FS = mod.FS;
  if (inputname !== null) {
    unlinkquiet(WORKDIR + '/' + inputname);
    try { FS.unmount('/input'); } catch (e) { /* nothing mounted */ }
  }
  FS.mount(mod.WORKERFS, {files: [file]}, '/input');
  inputname = file.name;
  inputsize = file.size;
  FS.symlink('/input/' + file.name, WORKDIR + '/' + file.name);
}

function open(file) {
  mount(file);
  const report = run(['-V', argname(file.name), '-e', 'stat']);
  let columns = null;
  const m = /^brindlewhistle: Input file: using sample rate -?\d+\n\tsize [^\n]*, (\d+) channels?$/m.exec(report.err);
  if (report.status === 0 && m) {
    peaks.begin(Math.max(1, Number(m[1])));
    const r = run([argname(file.name), '-t', 'sw', '/dev/peaks']);
    if (r.status === 0) columns = peaks.result();
  }
  postMessage({kind: 'report', status: report.status, text: report.err + report.out, columns,
               fresh: needsfresh()});
}

function convert(file, args, outname) {
  if (file) mount(file);
  unlinkquiet(WORKDIR + '/' + outname);
  const t0 = performance.now();
  const r = run(args);
  const t1 = performance.now();
  let blob = null;
  try {
    const node = mod.FS.lookupPath(WORKDIR + '/' + outname).node;
    if (r.status === 0) blob = new Blob([node.contents.subarray(0, node.usedBytes)]);
  } catch (e) { /* the program made no output */ }
  unlinkquiet(WORKDIR + '/' + outname);
  postMessage({kind: 'converted', status: r.status, text: r.err + r.out, blob, outname, fresh: needsfresh(),
               ms: {run: t1 - t0, blob: performance.now() - t1}});
}

// A heap that grew stays large for the rest of the worker's life: the page starts a new one.
function needsfresh() { return mod.HEAPU8.length > startheap; }

const ready = setup();
onmessage = (e) => {
  ready.then(() => {
    const msg = e.data;
    try {
      if (msg.cmd === 'open') open(msg.file);
      else if (msg.cmd === 'convert') convert(msg.file, msg.args, msg.outname);
    } catch (err) {
      postMessage({kind: 'failed', text: String(err)});
    }
  }, (err) => postMessage({kind: 'failed', text: 'the module did not load: ' + err}));
};
