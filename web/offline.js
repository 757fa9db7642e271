'use strict';
// The service worker that lets the page work offline after its first visit: it keeps the
// page's own files in a cache, asks the network first (so a new build is seen at once) and
// answers from the cache when the network cannot be had. It sees nothing but these files.
// It also answers preview/ requests from the cache the page puts its previews in, in parts
// when the audio element asks for a range.
const CACHE = 'brindlewhistle';
const PREVIEWS = 'brindlewhistle-previews';
// The build of the module this browser runs, chosen as page.js chooses it.
const MODULE = (() => {
  try {
    return WebAssembly.validate(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
                                                10, 8, 1, 6, 0, 65, 0, 253, 15, 11])) ? 'brindlewhistle-web-simd' : 'brindlewhistle-web';
  } catch (e) {
    return 'brindlewhistle-web';
  }
})();
const FILES = ['./', 'index.html', 'page.js', 'worker.js', 'style.css', 'icon.svg', 'effects.json', 'fflate.js',
               MODULE + '.js', MODULE + '.wasm'];

self.addEventListener('install', (e) => {
  // Each file on its own: one the build does not make is fetched, and kept, when it is used.
  e.waitUntil(caches.open(CACHE).then((c) => Promise.all(FILES.map((f) => c.add(f).catch(() => {}))))
    .then(() => self.skipWaiting()));
});
self.addEventListener('activate', (e) => { e.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  if (e.request.method !== 'GET' || url.origin !== location.origin) return;
  if (url.pathname.includes('/preview/')) { e.respondWith(preview(e.request)); return; }
  e.respondWith(fetch(e.request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      caches.open(CACHE).then((c) => c.put(e.request, copy));
    }
    return response;
  }, () => caches.match(e.request, {ignoreSearch: true}).then((hit) => hit || Response.error())));
});

async function preview(request) {
  const hit = await (await caches.open(PREVIEWS)).match(request.url);
  if (!hit) return new Response('', {status: 404});
  const blob = await hit.blob();
  const range = /^bytes=(\d+)-(\d*)$/.exec(request.headers.get('Range') || '');
  if (!range) return new Response(blob, {headers: {'Content-Type': 'audio/wav', 'Content-Length': String(blob.size)}});
  const start = Number(range[1]), end = Math.min(blob.size - 1, range[2] ? Number(range[2]) : blob.size - 1);
  if (start > end) return new Response('', {status: 416, headers: {'Content-Range': `bytes */${blob.size}`}});
  return new Response(blob.slice(start, end + 1), {status: 206, headers: {
    'Content-Type': 'audio/wav', 'Content-Length': String(end - start + 1),
    'Content-Range': `bytes ${start}-${end}/${blob.size}`, 'Accept-Ranges': 'bytes'}});
}
