'use strict';
// The page: picks a file, hands it to the worker (worker.js), and shows what comes back. The
// program itself runs only in the worker; nothing here reads the file's contents.

const LIMIT = 2 ** 31;  // the program's 32-bit offsets on wasm32 stop below 2 GiB

const $ = (id) => document.getElementById(id);
const fileinput = $('file'), drop = $('drop'), bar = $('progress'), abort = $('abort');
const report = $('report'), waves = $('waves'), form = $('options'), type = $('type');
const outopts = $('outopts'), effect = $('effect'), convertbutton = $('convert');
const statusout = $('status'), message = $('message'), download = $('download');

let worker = null;
let mounted = false;    // whether the current worker has the current file
let current = null;     // the File picked last
let busy = false;
let downloadurl = null;

function newworker() {
  if (worker) worker.terminate();
  mounted = false;
  try {
    worker = new Worker('worker.js');
  } catch (e) {
    // Opened as a file: browsers refuse a worker from file:// (Chromium allows it only when
    // started with --allow-file-access-from-files).
    worker = null;
    fileinput.disabled = true;
    say('This page must be served, not opened as a file: the browser refused its worker (' + e.message +
        '). Serve the folder, for example with: python3 -m http.server -d build/site 8000', true);
    return;
  }
  worker.onmessage = (e) => received(e.data);
  worker.onerror = (e) => { finish(); say('The worker failed: ' + (e.message || 'no message'), true); };
}

function setbusy(on) {
  busy = on;
  abort.disabled = !on;
  convertbutton.disabled = on || !current;
  fileinput.disabled = on;
}

// Each finished run counts on the body, for scripts that wait for one.
function finish() {
  setbusy(false);
  document.body.dataset.finished = String(Number(document.body.dataset.finished || 0) + 1);
}

function say(text, refused) {
  message.textContent = text;
  message.className = refused ? 'refused' : '';
}

function words(text) { return text.trim() === '' ? [] : text.trim().split(/\s+/); }

// The program is given the name as it is, but one beginning with '-' would be an option.
function argname(name) { return name.startsWith('-') ? './' + name : name; }

function outputname(name, suffix) {
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  const out = base + '.' + suffix;
  return out === name ? base + '-converted.' + suffix : out;
}

function cleardownload() {
  if (downloadurl) URL.revokeObjectURL(downloadurl);
  downloadurl = null;
  download.hidden = true;
  download.removeAttribute('href');
  download.removeAttribute('download');
}

function pick(file) {
  if (!file || busy) return;
  cleardownload();
  waves.replaceChildren();
  report.textContent = '';
  statusout.value = '';
  say('', false);
  bar.value = 0;
  if (file.size >= LIMIT) {
    current = null;
    setbusy(false);
    say(`${file.name}: ${file.size} bytes; this page reads files below 2 GiB (2147483648 bytes). ` +
        'Convert larger files with the command-line program.', true);
    return;
  }
  current = file;
  if (!worker) newworker();
  if (!worker) return;
  setbusy(true);
  say(`Reading ${file.name}…`, false);
  worker.postMessage({cmd: 'open', file});
  mounted = true;
}

function drawwaves(columns) {
  waves.replaceChildren();
  if (!columns) return;
  waves.dataset.span = columns.span;
  waves.dataset.frames = columns.frames;
  for (let c = 0; c < columns.channels; ++c) {
    const min = columns.min[c], max = columns.max[c];
    const canvas = document.createElement('canvas');
    canvas.className = 'wave';
    canvas.width = Math.max(1, min.length);
    canvas.height = 90;
    canvas.setAttribute('aria-label', `Channel ${c + 1} of ${columns.channels}`);
    canvas.dataset.min = min.join(',');
    canvas.dataset.max = max.join(',');
    const g = canvas.getContext('2d');
    g.fillStyle = '#246';
    const y = (v) => Math.round((32767 - v) * (canvas.height - 1) / 65535);
    for (let x = 0; x < min.length; ++x) g.fillRect(x, y(max[x]), 1, Math.max(1, y(min[x]) - y(max[x]) + 1));
    waves.appendChild(canvas);
  }
}

function received(msg) {
  if (msg.kind === 'progress') {
    bar.max = Math.max(1, msg.total);
    bar.value = msg.done;
    return;
  }
  finish();
  if (msg.kind === 'failed') {
    say(msg.text, true);
    newworker();
    return;
  }
  bar.value = bar.max;
  statusout.value = String(msg.status);
  if (msg.kind === 'report') {
    report.textContent = msg.text;
    drawwaves(msg.columns);
    if (msg.status === 0) say(`${current.name}: read.`, false);
    else { say(msg.text.trimEnd(), true); }
  } else if (msg.kind === 'converted') {
    // How long the program ran and the Blob took in the worker, for bench/web.mjs.
    document.body.dataset.runms = msg.ms.run.toFixed(1);
    document.body.dataset.blobms = msg.ms.blob.toFixed(1);
    if (msg.status === 0 && msg.blob) {
      cleardownload();
      downloadurl = URL.createObjectURL(msg.blob);
      download.href = downloadurl;
      download.download = msg.outname;
      download.textContent = `Download ${msg.outname} (${msg.blob.size} bytes)`;
      download.hidden = false;
      say(msg.text.trimEnd() || `Converted to ${msg.outname}.`, false);
    } else {
      say(msg.text.trimEnd(), true);
    }
  }
  // A heap that grew for a large file is not given back: a fresh worker for the next one.
  if (msg.fresh) newworker();
}

function convert() {
  if (!current || busy) return;
  cleardownload();
  statusout.value = '';
  const suffix = type.value;
  const outname = outputname(current.name, suffix);
  const args = [argname(current.name), '-t', suffix, ...words(outopts.value), outname, ...words(effect.value)];
  if (!worker) newworker();
  if (!worker) return;
  setbusy(true);
  say(`Converting to ${outname}…`, false);
  worker.postMessage({cmd: 'convert', file: mounted ? null : current, args, outname});
  mounted = true;
}

fileinput.addEventListener('change', () => {
  const file = fileinput.files[0];
  // Cleared, so that picking the same file again is a change too.
  fileinput.value = '';
  pick(file);
});
form.addEventListener('submit', (e) => { e.preventDefault(); convert(); });
abort.addEventListener('click', () => {
  if (!busy) return;
  newworker();
  finish();
  say('Stopped.', true);
});
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files.length) pick(e.dataTransfer.files[0]);
});
newworker();
