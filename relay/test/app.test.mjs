// The phone app served by the Worker on its own origin: in Miniflare with
// Workers static assets as wrangler.json configures them, and in workerd
// with home/relay.capnp's disk directory. Both must give the same files
// with the same types and the strict headers.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { startRelay } from "../lib/local.mjs";

const relayRoot = fileURLToPath(new URL("..", import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), "zafrela-relay-app-"));
const app = join(scratch, "app");
execFileSync(process.execPath, [join(relayRoot, "../phone/build.mjs"), app], { stdio: ["ignore", "ignore", "inherit"] });
after(() => rmSync(scratch, { recursive: true, force: true }));

const FILES = [
    ["/", "index.html", "text/html; charset=utf-8"],
    ["/index.html", "index.html", "text/html; charset=utf-8"],
    ["/js/app.js", "js/app.js", "text/javascript; charset=utf-8"],
    ["/js/vendor/libsodium-sumo.mjs", "js/vendor/libsodium-sumo.mjs", "text/javascript; charset=utf-8"],
    ["/sw.js", "sw.js", "text/javascript; charset=utf-8"],
    ["/style.css", "style.css", "text/css; charset=utf-8"],
    ["/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"],
    ["/icons/zafrela-192.png", "icons/zafrela-192.png", "image/png"],
    ["/icons/zafrela.svg", "icons/zafrela.svg", "image/svg+xml"],
];
const MISSING = ["/js/", "/js", "/icons/", "/nothing.js", "/package.json", "/js/%2F..%2Findex.html",
    "/index.html/", "/.env", "/README.md", "/js/vendor"];

async function checkServing(origin) {
    for (const [path, file, type] of FILES) {
        const response = await fetch(new URL(path, origin));
        assert.equal(response.status, 200, path);
        assert.equal(response.headers.get("Content-Type"), type, path);
        const policy = response.headers.get("Content-Security-Policy");
        assert.match(policy, /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; /, path);
        assert.doesNotMatch(policy, /unsafe-inline|https?:|\*/, path);
        assert.equal(response.headers.get("X-Content-Type-Options"), "nosniff", path);
        assert.equal(response.headers.get("Cache-Control"), "no-cache", path);
        assert.deepEqual(Buffer.from(await response.arrayBuffer()), readFileSync(join(app, file)), path);
    }
    for (const path of MISSING) {
        const response = await fetch(new URL(path, origin), { redirect: "manual" });
        assert.equal(response.status, 404, path);
        assert.doesNotMatch(await response.text(), /"name":/, path); // never a directory listing
    }
    const post = await fetch(new URL("/index.html", origin), { method: "POST", body: "x" });
    assert.equal(post.status, 405);
    await post.arrayBuffer();
    const head = await fetch(new URL("/", origin), { method: "HEAD" });
    assert.equal(head.status, 200);
    // The protocol is untouched beside it.
    const vault = await fetch(new URL("/v1/vault", origin));
    assert.equal(vault.status, 401);
    await vault.arrayBuffer();
}

describe("the app served by the Worker", () => {
    test("in Miniflare, with Workers static assets", async () => {
        const relay = await startRelay({ assets: app });
        try {
            await checkServing(relay.url);
        } finally {
            await relay.dispose();
        }
    });

    test("without the app folder, only the protocol is there", async () => {
        const relay = await startRelay();
        try {
            const response = await fetch(new URL("/", relay.url));
            assert.equal(response.status, 404);
            await response.arrayBuffer();
        } finally {
            await relay.dispose();
        }
    });

    describe("in workerd with home/relay.capnp", () => {
        let workerd, origin;
        before(async () => {
            const port = await new Promise((resolve) => {
                const probe = createServer().listen(0, "127.0.0.1", () => {
                    const { port: free } = probe.address();
                    probe.close(() => resolve(free));
                });
            });
            const storage = join(scratch, "storage");
            execFileSync("mkdir", ["-p", storage]);
            workerd = spawn(join(relayRoot, "node_modules/.bin/workerd"), ["serve", "home/relay.capnp",
                "--directory-path", `storage=${storage}`, "--directory-path", `app=${app}`,
                "--socket-addr", `http=127.0.0.1:${port}`], {
                cwd: relayRoot,
                stdio: ["ignore", "ignore", "inherit"],
                env: { ...process.env, ZAFRELA_PAIRING_KEY: randomBytes(32).toString("base64url"),
                    ZAFRELA_ADMIN_TOKEN: randomBytes(32).toString("base64url") },
            });
            origin = `http://127.0.0.1:${port}`;
            for (let tries = 0; ; ++tries) {
                try {
                    await (await fetch(origin)).arrayBuffer();
                    break;
                } catch (error) {
                    if (tries > 200 || workerd.exitCode !== null)
                        throw error;
                    await new Promise((resolve) => setTimeout(resolve, 100));
                }
            }
        });
        after(() => workerd?.kill());

        test("the same files, types and headers", async () => {
            await checkServing(origin);
        });
    });
});
