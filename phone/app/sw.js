// Keeps the app shell so that the app opens offline. The vault itself lives
// in IndexedDB, never here; the relay's /v1/ answers are never cached.
const CACHE = "zafrela-shell-1";
const SHELL = [
    "/", "/index.html", "/style.css", "/manifest.webmanifest",
    "/js/app.js", "/js/envelope.js", "/js/merge.js", "/js/qtjson.js", "/js/store.js", "/js/sync.js",
    "/js/totp.js", "/js/search.js", "/js/vault.js",
    "/js/vendor/libsodium-wrappers.mjs", "/js/vendor/libsodium-sumo.mjs", "/js/vendor/fflate.js",
    "/icons/zafrela.svg", "/icons/zafrela-192.png", "/icons/zafrela-512.png",
];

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
