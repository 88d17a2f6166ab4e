// Zafrela relay: stores one sealed vault container and a version number per
// pairing, never anything in plaintext. Each pairing lives in its own Durable
// Object, named by a keyed digest of the pairing code: the code itself is never
// stored or logged, and without the key a name leads back to no code.
import { DurableObject } from "cloudflare:workers";

// The sync client accepts a GET reply of at most this many bytes, so a PUT body
// is bounded by it and a document is only stored when its GET reply still fits.
const MAX_BYTES = 4194304;
const MAX_ADMIN_BYTES = 1024;
const MIN_SECRET_LENGTH = 32;
// Values of the key-value storage API are limited (128 KiB on the oldest
// backend), so a document is kept in slices well under that.
const SLICE_BYTES = 120000;
const CODE_PATTERN = /^[A-Za-z0-9_-]{43}$/;

const encoder = new TextEncoder();

// The phone app is served from this origin, so it talks to /v1/vault with no
// third party in between. Only its own files, only these kinds; WebAssembly
// (libsodium) is the one thing beyond plain same-origin scripts.
const APP_FILE = /^\/(?:[a-z0-9-]+\/)*[a-z0-9-]+(?:\.[a-z0-9-]+)*\.(html|js|mjs|css|webmanifest|svg|png)$/;
const APP_TYPES = {
    html: "text/html; charset=utf-8",
    js: "text/javascript; charset=utf-8",
    mjs: "text/javascript; charset=utf-8",
    css: "text/css; charset=utf-8",
    webmanifest: "application/manifest+json",
    svg: "image/svg+xml",
    png: "image/png",
};
const APP_POLICY = ["default-src 'self'", "script-src 'self' 'wasm-unsafe-eval'", "style-src 'self'",
    "img-src 'self'", "connect-src 'self'", "manifest-src 'self'", "worker-src 'self'", "object-src 'none'",
    "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"].join("; ");

function reply(status, body, headers = {}) {
    return replyText(status, JSON.stringify(body), headers);
}

function replyText(status, text, headers = {}) {
    return new Response(text, {
        status,
        headers: {
            "Content-Type": "application/json; charset=utf-8",
            "Cache-Control": "no-store",
            "X-Content-Type-Options": "nosniff",
            ...headers,
        },
    });
}

function failure(status, text, headers) {
    return reply(status, { error: text }, headers);
}

function unauthorized() {
    return failure(401, "unknown or revoked pairing code", { "WWW-Authenticate": "Bearer" });
}

function bearer(request) {
    const match = /^Bearer +(\S+) *$/i.exec(request.headers.get("Authorization") ?? "");
    return match ? match[1] : "";
}

// Reads at most `limit` bytes; null when the body is larger. A declared length
// over the limit is refused before any byte is read, and a body without one is
// cut off as soon as it passes the limit.
async function readBounded(request, limit) {
    const declared = request.headers.get("Content-Length");
    if (declared !== null && !(Number(declared) <= limit)) {
        await request.body?.cancel();
        return null;
    }
    if (!request.body)
        return new Uint8Array(0);
    const reader = request.body.getReader();
    const parts = [];
    let total = 0;
    for (;;) {
        const { done, value } = await reader.read();
        if (done)
            break;
        total += value.byteLength;
        if (total > limit) {
            await reader.cancel();
            return null;
        }
        parts.push(value);
    }
    return concat(parts);
}

// A JSON object parsed from UTF-8 bytes, with its text; null when it is none.
function parseObject(bytes) {
    let text, value;
    try {
        text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
        value = JSON.parse(text);
    } catch {
        return null;
    }
    return isObject(value) ? { text, value } : null;
}

// The text of a top-level member of a JSON object already known to be valid,
// the last one when the name repeats (as JSON.parse takes it). The document is
// stored as sent, so numbers a double cannot hold come back unchanged.
function memberText(text, name) {
    let at = text.indexOf("{") + 1;
    let found = null;
    const skipSpace = () => { while (/\s/.test(text[at] ?? "")) ++at; };
    const skipString = () => {
        for (++at; text[at] !== '"'; ++at) {
            if (text[at] === "\\")
                ++at;
        }
        ++at;
    };
    const skipValue = () => {
        let depth = 0;
        for (;;) {
            const char = text[at];
            if (char === '"') {
                skipString();
                continue;
            }
            if (depth === 0 && (char === "," || char === "}"))
                return;
            if (char === "{" || char === "[")
                ++depth;
            else if (char === "}" || char === "]")
                --depth;
            ++at;
        }
    };
    for (;;) {
        skipSpace();
        if (text[at] === "}")
            return found;
        const keyStart = at;
        skipString();
        const key = JSON.parse(text.slice(keyStart, at));
        skipSpace();
        ++at; // ":"
        skipSpace();
        const valueStart = at;
        skipValue();
        if (key === name)
            found = text.slice(valueStart, at).trimEnd();
        if (text[at] === ",")
            ++at;
    }
}

function isObject(value) {
    return typeof value === "object" && value !== null && !Array.isArray(value);
}

async function sha256(text) {
    return new Uint8Array(await crypto.subtle.digest("SHA-256", encoder.encode(text)));
}

async function sameSecret(given, expected) {
    // Digests have equal lengths, so the comparison's time says nothing.
    return crypto.subtle.timingSafeEqual(await sha256(given), await sha256(expected));
}

async function pairingName(env, code) {
    const key = await crypto.subtle.importKey("raw", encoder.encode(secret(env, "PAIRING_KEY")),
        { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, encoder.encode(code)));
    return Array.from(mac, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function pairingStub(env, name) {
    return env.VAULTS.get(env.VAULTS.idFromName(name));
}

// Sixteen fixed registry objects know which pairings exist. Asking them first
// means a guessed code never brings a pairing object into being (which on a
// home server's disk would leave a file per guess).
function registryStub(env, name) {
    return env.REGISTRY.get(env.REGISTRY.idFromName(`registry-${name[0]}`));
}

// A secret as set, less the line end that piping it into wrangler may leave;
// empty when it is missing or too short to be one.
function secret(env, name) {
    const value = typeof env[name] === "string" ? env[name].trim() : "";
    return value.length >= MIN_SECRET_LENGTH ? value : "";
}

async function handleVault(request, env) {
    if (request.method !== "GET" && request.method !== "PUT")
        return failure(405, "method not allowed", { Allow: "GET, PUT" });
    const code = bearer(request);
    if (!CODE_PATTERN.test(code))
        return unauthorized();
    const name = await pairingName(env, code);
    if (!(await registryStub(env, name).has(name)))
        return unauthorized();
    const stub = pairingStub(env, name);

    if (request.method === "GET") {
        const stored = await stub.read();
        return stored === null ? unauthorized() : replyText(200, stored);
    }

    // Only a paired device gets this far, so only it can make the relay read a large body.
    const bytes = await readBounded(request, MAX_BYTES);
    if (bytes === null)
        return failure(413, "request body over 4 MiB");
    const parsed = parseObject(bytes);
    const body = parsed?.value;
    if (!body || !Number.isSafeInteger(body.base) || !isObject(body.document))
        return failure(400, "expected a JSON object with an integer \"base\" and an object \"document\"");
    const outcome = await stub.write(body.base, memberText(parsed.text, "document"));
    switch (outcome.status) {
    case "stored":
        return reply(200, { version: outcome.version });
    case "stale":
        return failure(409, "base is not the current version");
    case "tooLarge":
        return failure(413, "document too large to be served back");
    default:
        return unauthorized();
    }
}

// The owner's set-up commands create and revoke pairings here, authenticated
// with the relay's admin token. The code travels only in the body, over TLS.
async function handleAdmin(request, env) {
    const adminToken = secret(env, "ADMIN_TOKEN");
    if (!adminToken)
        return failure(404, "not found");
    if (request.method !== "POST" && request.method !== "DELETE")
        return failure(405, "method not allowed", { Allow: "POST, DELETE" });
    if (!(await sameSecret(bearer(request), adminToken)))
        return failure(401, "wrong admin token", { "WWW-Authenticate": "Bearer" });
    const bytes = await readBounded(request, MAX_ADMIN_BYTES);
    const body = bytes && parseObject(bytes)?.value;
    if (!body || typeof body.code !== "string" || !CODE_PATTERN.test(body.code))
        return failure(400, "expected a JSON object with a 43-character \"code\"");
    const name = await pairingName(env, body.code);
    const registry = registryStub(env, name);
    const stub = pairingStub(env, name);
    if (request.method === "POST") {
        if (!(await stub.create()))
            return failure(409, "pairing exists");
        await registry.add(name);
        return reply(201, { created: true });
    }
    // Access ends first, then the container is deleted.
    const known = await registry.remove(name);
    const deleted = await stub.revoke();
    return known || deleted ? reply(200, { revoked: true }) : failure(404, "no such pairing");
}

// The app's files come from the ASSETS binding: Workers static assets on
// Cloudflare, a disk directory under workerd. Either way the type and the
// headers are set here, so both serve the same bytes the same way.
async function handleApp(request, env, path) {
    const name = path === "/" ? "/index.html" : path;
    const match = APP_FILE.exec(name);
    if (!env.ASSETS || !match || name.split("/").includes(".."))
        return failure(404, "not found");
    if (request.method !== "GET" && request.method !== "HEAD")
        return failure(405, "method not allowed", { Allow: "GET, HEAD" });
    const stored = await env.ASSETS.fetch(new URL(name, request.url), { method: request.method });
    if (stored.status !== 200) {
        await stored.body?.cancel();
        return failure(404, "not found");
    }
    return new Response(request.method === "HEAD" ? null : stored.body, {
        status: 200,
        headers: {
            "Content-Type": APP_TYPES[match[1]],
            // Always revalidated: the service worker keeps the offline copy.
            "Cache-Control": "no-cache",
            "Content-Security-Policy": APP_POLICY,
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",
            "Cross-Origin-Opener-Policy": "same-origin",
            "Cross-Origin-Resource-Policy": "same-origin",
            "X-Frame-Options": "DENY",
            "Permissions-Policy": "camera=(), microphone=(), geolocation=(), payment=()",
        },
    });
}

export default {
    async fetch(request, env) {
        const path = new URL(request.url).pathname;
        if (!path.startsWith("/v1/"))
            return handleApp(request, env, path);
        // Without its key the relay cannot address pairings safely: refuse all.
        if (!secret(env, "PAIRING_KEY"))
            return failure(503, "relay not configured");
        if (path === "/v1/vault")
            return handleVault(request, env);
        if (path === "/v1/admin/pairing")
            return handleAdmin(request, env);
        return failure(404, "not found");
    },
};

// One key per existing pairing, named by its digest.
export class PairingRegistry extends DurableObject {
    async has(name) {
        return (await this.ctx.storage.get(name)) !== undefined;
    }

    async add(name) {
        await this.ctx.storage.put(name, 1);
    }

    async remove(name) {
        return this.ctx.storage.delete(name);
    }
}

// One pairing: "meta" holds {version, slices}; "slice:N" the document's UTF-8
// bytes. A pairing without "meta" does not exist (the registry is asked first;
// this check also covers a revocation racing a request).
export class PairingVault extends DurableObject {
    async create() {
        return this.ctx.storage.transaction(async (txn) => {
            if ((await txn.get("meta")) !== undefined)
                return false;
            await txn.put("meta", { version: 0, slices: 0 });
            return true;
        });
    }

    async revoke() {
        if ((await this.ctx.storage.get("meta")) === undefined)
            return false;
        await this.ctx.storage.deleteAll();
        return true;
    }

    // The whole GET reply, or null for an unknown pairing.
    async read() {
        const meta = await this.ctx.storage.get("meta");
        if (meta === undefined)
            return null;
        if (meta.slices === 0)
            return JSON.stringify({ version: meta.version });
        const keys = Array.from({ length: meta.slices }, (_, index) => `slice:${index}`);
        const slices = await this.ctx.storage.get(keys);
        const parts = keys.map((key) => slices.get(key));
        const document = new TextDecoder().decode(concat(parts));
        return `{"version":${meta.version},"document":${document}}`;
    }

    // The base check and the store happen in one transaction, and a Durable
    // Object runs one such event at a time, so of several PUTs on the same
    // base exactly one is stored.
    async write(base, document) {
        const bytes = encoder.encode(document);
        return this.ctx.storage.transaction(async (txn) => {
            const meta = await txn.get("meta");
            if (meta === undefined)
                return { status: "unknown" };
            if (base !== meta.version)
                return { status: "stale" };
            const version = meta.version + 1;
            const replyBytes = encoder.encode(`{"version":${version},"document":}`).byteLength + bytes.byteLength;
            if (replyBytes > MAX_BYTES)
                return { status: "tooLarge" };
            const slices = Math.ceil(bytes.byteLength / SLICE_BYTES);
            const entries = { meta: { version, slices } };
            for (let index = 0; index < slices; ++index)
                entries[`slice:${index}`] = bytes.slice(index * SLICE_BYTES, (index + 1) * SLICE_BYTES);
            await txn.put(entries);
            const stale = [];
            for (let index = slices; index < meta.slices; ++index)
                stale.push(`slice:${index}`);
            if (stale.length > 0)
                await txn.delete(stale);
            return { status: "stored", version };
        });
    }
}

function concat(parts) {
    const total = parts.reduce((sum, part) => sum + part.byteLength, 0);
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
        bytes.set(new Uint8Array(part), at);
        at += part.byteLength;
    }
    return bytes;
}
