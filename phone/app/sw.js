// Keeps the app shell so that the app opens offline. The vault itself lives
// in IndexedDB, never here; the relay's /v1/ answers are never cached.
// build.mjs fills in every file of the build and a cache name made from
// their digest, so that no file is left out and each build replaces the cache.
const CACHE = "zafrela-shell";
const SHELL = [];

self.addEventListener("install", (event) => {
    event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
    event.waitUntil(caches.keys()
        .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
        .then(() => self.clients.claim()));
});

// The network first, so that a new version is picked up when online; the
// cached shell when offline.
self.addEventListener("fetch", (event) => {
    const url = new URL(event.request.url);
    if (event.request.method !== "GET" || url.origin !== self.location.origin || url.pathname.startsWith("/v1/"))
        return;
    const key = url.pathname === "/" ? "/index.html" : url.pathname;
    event.respondWith(fetch(event.request, { cache: "no-cache" }).then((response) => {
        if (response.ok) {
            const copy = response.clone();
            event.waitUntil(caches.open(CACHE).then((cache) => cache.put(key, copy)));
        }
        return response;
    }).catch(async () => (await caches.match(key)) ?? Response.error()));
});
