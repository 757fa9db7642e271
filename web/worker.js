'use strict';
// Runs the program on the page's behalf, so that the page itself never waits on it. The
// picked File is read in place through WORKERFS, the output is kept in memory, and what the
// page gets back is text, numbers and a Blob.
//
// Messages in:  {cmd: 'open', file} and {cmd: 'convert', file (or null: the one it has), args, outname}
// Messages out: {kind: 'progress', done, total}, {kind: 'report', ...}, {kind: 'converted', ...}
importScripts('brindlewhistle-web.js');

const READAHEAD = 8 << 20;      // WORKERFS reads the File in slices this large
const KEEP = 256 << 20;         // a File up to this size is read once and kept for later runs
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
  let cached = null, cachedfile = null, cachedat = 0;
  WORKERFS.stream_ops.read = function (stream, buffer, offset, length, position) {
    const file = stream.node.contents;
    const size = stream.node.size;
    if (position >= size) return 0;
    const end = Math.min(position + length, size);
    if (cachedfile !== file || position < cachedat || end > cachedat + cached.length) {
      const from = size <= KEEP ? 0 : position;
      const to = size <= KEEP ? size : Math.min(position + Math.max(READAHEAD, length), size);
      cached = null;
      cached = new Uint8Array(WORKERFS.reader.readAsArrayBuffer(file.slice(from, to)));
      cachedfile = file;
      cachedat = from;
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
  const dev = {
    channels: 1, span: 1, frames: 0, min: [], max: [], odd: -1,
    reset(channels) {
      this.channels = channels; this.span = 1; this.frames = 0; this.odd = -1;
      this.min = []; this.max = [];
      for (let c = 0; c < channels; ++c) { this.min.push([]); this.max.push([]); }
    },
    sample(v, index) {
      const c = index % this.channels;
      const frame = (index - c) / this.channels;
      const col = Math.floor(frame / this.span);
      const mn = this.min[c], mx = this.max[c];
      if (col >= mn.length) { mn.push(v); mx.push(v); }
      else { if (v < mn[col]) mn[col] = v; if (v > mx[col]) mx[col] = v; }
      if (c === this.channels - 1) {
        this.frames = frame + 1;
        if (mn.length === 2 * COLUMNS && this.frames % this.span === 0) this.merge();
      }
    },
    merge() {
      for (let c = 0; c < this.channels; ++c) {
        const mn = this.min[c], mx = this.max[c], nmn = [], nmx = [];
        for (let i = 0; i < mn.length; i += 2) {
          nmn.push(i + 1 < mn.length ? Math.min(mn[i], mn[i + 1]) : mn[i]);
          nmx.push(i + 1 < mx.length ? Math.max(mx[i], mx[i + 1]) : mx[i]);
        }
        this.min[c] = nmn; this.max[c] = nmx;
      }
      this.span *= 2;
    },
  };
  let count = 0;
  dev.begin = (channels) => { dev.reset(channels); count = 0; };
  dev.ops = {
    open() {}, close() {},
    read() { return 0; },
    // buffer is the module's heap as signed bytes.
    write(stream, buffer, offset, length) {
      let i = offset;
      const end = offset + length;
      if (dev.odd >= 0 && i < end) {
        dev.sample((((buffer[i] & 255) << 8 | dev.odd) << 16) >> 16, count++);
        dev.odd = -1; ++i;
      }
      for (; i + 1 < end; i += 2) dev.sample((((buffer[i + 1] & 255) << 8 | buffer[i] & 255) << 16) >> 16, count++);
      if (i < end) dev.odd = buffer[i] & 255;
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
    if (r.status === 0) {
      columns = {channels: peaks.channels, span: peaks.span, frames: peaks.frames, min: peaks.min, max: peaks.max};
    }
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
