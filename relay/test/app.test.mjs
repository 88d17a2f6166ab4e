// The phone app served by the Worker on its own origin: in Miniflare with
// Workers static assets as wrangler.json configures them, and in workerd
// with home/relay.capnp's disk directory. Both must give the same files
// with the same types and the strict headers. And the home relay serving
// TLS itself (home/relay-tls.capnp) with a certificate of a private
// authority, which the owner's commands trust through NODE_EXTRA_CA_CERTS.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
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
function freePort() {
    return new Promise((resolve) => {
        const probe = createServer().listen(0, "127.0.0.1", () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

// Until `reach` succeeds, or workerd ended.
async function listening(workerd, reach) {
    for (let tries = 0; ; ++tries) {
        try {
            return await reach();
        } catch (error) {
            if (tries > 200 || workerd.exitCode !== null)
                throw error;
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    }
}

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
            const port = await freePort();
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
            await listening(workerd, () => fetch(origin).then((response) => response.arrayBuffer()));
        });
        after(() => workerd?.kill());

        test("the same files, types and headers", async () => {
            await checkServing(origin);
        });
    });
});

// A certificate authority of one's own and a certificate it signs for
// 127.0.0.1, made with openssl as a home network's would be.
function privateAuthority(folder) {
    const openssl = (...args) => execFileSync("openssl", args, { cwd: folder, stdio: "ignore" });
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
    openssl("req", "-x509", ...ec, "-days", "2", "-subj", "/CN=Zafrela test CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", "-keyout", "ca.key",
        "-out", "ca.pem");
    openssl("req", ...ec, "-subj", "/CN=127.0.0.1", "-keyout", "key.pem", "-out", "relay.csr");
    writeFileSync(join(folder, "relay.ext"), "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    openssl("x509", "-req", "-in", "relay.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "relay.ext", "-out", "cert.pem");
}

// One HTTPS GET that trusts only `ca`: the status and the body.
function getTrusting(url, ca, headers = {}) {
    return new Promise((resolve, reject) => {
        request(url, { ca, headers }, (response) => {
            const chunks = [];
            response.on("data", (chunk) => chunks.push(chunk));
            response.on("end", () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString() }));
        }).on("error", reject).end();
    });
}

describe("in workerd serving TLS itself with home/relay-tls.capnp", () => {
    const tree = join(scratch, "tls-relay");
    const admin = randomBytes(32).toString("base64url");
    let workerd, origin, ca;
    before(async () => {
        // The configuration as shipped, beside the files it names: the
        // Worker's source and the certificate in home/tls/.
        mkdirSync(join(tree, "home/tls"), { recursive: true });
        mkdirSync(join(tree, "src"));
        mkdirSync(join(tree, "storage"));
        for (const file of ["home/relay.capnp", "home/relay-tls.capnp", "src/index.js"])
            copyFileSync(join(relayRoot, file), join(tree, file));
        privateAuthority(join(tree, "home/tls"));
        ca = readFileSync(join(tree, "home/tls/ca.pem"));
        const port = await freePort();
        workerd = spawn(join(relayRoot, "node_modules/.bin/workerd"), ["serve", "home/relay-tls.capnp",
            "--directory-path", `storage=${join(tree, "storage")}`, "--directory-path", `app=${app}`,
            "--socket-addr", `https=127.0.0.1:${port}`], {
            cwd: tree,
            stdio: ["ignore", "ignore", "inherit"],
            env: { ...process.env, ZAFRELA_PAIRING_KEY: randomBytes(32).toString("base64url"),
                ZAFRELA_ADMIN_TOKEN: admin },
        });
        origin = `https://127.0.0.1:${port}`;
        await listening(workerd, () => getTrusting(`${origin}/`, ca));
    });
    after(() => workerd?.kill());

    test("the app over HTTPS, pairing with the authority given to Node, the vault with the code", async () => {
        const page = await getTrusting(`${origin}/`, ca);
        assert.equal(page.status, 200);
        assert.equal(page.body, readFileSync(join(app, "index.html"), "utf8"));

        const pair = (extra) => spawnSync(process.execPath, [join(relayRoot, "bin/pair.mjs"), origin], {
            encoding: "utf8", timeout: 30000,
            env: { ...process.env, NODE_TLS_REJECT_UNAUTHORIZED: "", ZAFRELA_RELAY_ADMIN_TOKEN: admin, ...extra } });
        const refused = pair({});
        assert.equal(refused.status, 1);
        assert.match(refused.stderr, /^No se pudo contactar con https:\/\/127\.0\.0\.1:\d+: .*\nSi una autoridad de certificación propia firma el certificado del relé, indica la suya delante de la orden: NODE_EXTRA_CA_CERTS=\/ruta\/ca\.pem\n$/);
        const paired = pair({ NODE_EXTRA_CA_CERTS: join(tree, "home/tls/ca.pem") });
        assert.equal(paired.status, 0, paired.stderr);
        const code = /Código de vinculación: +([A-Za-z0-9_-]{43})/.exec(paired.stdout)[1];
        const vault = await getTrusting(`${origin}/v1/vault`, ca, { Authorization: `Bearer ${code}` });
        assert.deepEqual([vault.status, JSON.parse(vault.body)], [200, { version: 0 }]);
    });
});
