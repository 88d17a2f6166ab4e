// The relay as the sync client sees it, run in workerd through Miniflare.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newCode, startRelay } from "../lib/local.mjs";

const LIMIT = 4194304;
let relay;

before(async () => { relay = await startRelay(); });
after(async () => { await relay?.dispose(); });

function call(method, code, body, headers = {}) {
    const init = { method, headers: { ...headers } };
    if (code !== null)
        init.headers.Authorization = `Bearer ${code}`;
    if (body !== undefined) {
        init.body = body;
        init.headers["Content-Type"] = "application/json";
        if (body instanceof ReadableStream)
            init.duplex = "half";
    }
    return relay.mf.dispatchFetch(new URL("/v1/vault", relay.url), init);
}

async function json(response) {
    return { status: response.status, body: JSON.parse(await response.text()) };
}

const put = (code, base, document) => call("PUT", code, JSON.stringify({ base, document }));
const get = async (code) => json(await call("GET", code));

function container(label) {
    return { model: "kovra-vault-container-1", vaultId: "6f1c1f0e-5d55-4c43-9d5e-2f6b0d8e1a11",
        envelope: { format: "kovra-encrypted-1", label, numbers: [0, -1, 2.5, 1e21], flag: true, none: null } };
}

// A document whose GET reply at `version` takes exactly `bytes` bytes.
function documentForReply(bytes, version) {
    const shell = JSON.stringify({ version, document: { pad: "" } });
    return { pad: "x".repeat(bytes - Buffer.byteLength(shell)) };
}

describe("protocol", () => {
    test("versions move only on a PUT whose base is current", async () => {
        const code = await relay.createPairing();
        const steps = [
            ["GET", null, 200, { version: 0 }],
            ["PUT", [1, container("a")], 409, null],
            ["GET", null, 200, { version: 0 }],
            ["PUT", [0, container("a")], 200, { version: 1 }],
            ["GET", null, 200, { version: 1, document: container("a") }],
            ["PUT", [0, container("b")], 409, null],
            ["PUT", [2, container("b")], 409, null],
            ["GET", null, 200, { version: 1, document: container("a") }],
            ["PUT", [1, container("b")], 200, { version: 2 }],
            ["GET", null, 200, { version: 2, document: container("b") }],
        ];
        for (const [method, args, status, expected] of steps) {
            const response = method === "GET" ? await call("GET", code) : await put(code, ...args);
            const label = `${method} ${JSON.stringify(args?.[0])}`;
            assert.equal(response.status, status, label);
            if (method === "GET")
                assert.match(response.headers.get("Content-Type"), /^application\/json/);
            const body = JSON.parse(await response.text());
            if (expected)
                assert.deepEqual(body, expected, label);
        }
    });

    test("pairings are separate", async () => {
        const first = await relay.createPairing();
        const second = await relay.createPairing();
        assert.equal((await put(first, 0, container("first"))).status, 200);
        assert.deepEqual(await get(second), { status: 200, body: { version: 0 } });
    });

    // The document comes back as sent: any JSON reader sees the same value.
    const exact = [
        ["compact", '{"base":0,"document":{"a":1}}', '{"a":1}'],
        ["spaced", '{ "base" : 0 ,\n  "document" : { "a" : [ 1 , 2 ] }\n}\n', '{ "a" : [ 1 , 2 ] }'],
        ["first", '{"document":{"n":12345678901234567890,"x":1e400},"base":0}',
            '{"n":12345678901234567890,"x":1e400}'],
        ["braces in strings", '{"base":0,"document":{"s":"}\\"{[","t":"\\\\"}}', '{"s":"}\\"{[","t":"\\\\"}'],
        ["repeated", '{"document":{"old":1},"base":0,"document":{"new":2}}', '{"new":2}'],
        ["escaped name", '{"base":0,"docum\\u0065nt":{"e":"\\u00e9"}}', '{"e":"\\u00e9"}'],
    ];
    for (const [name, body, document] of exact) {
        test(`document stored as sent: ${name}`, async () => {
            const code = await relay.createPairing();
            assert.equal((await call("PUT", code, body)).status, 200);
            assert.equal(await (await call("GET", code)).text(), `{"version":1,"document":${document}}`);
        });
    }

    const badBodies = [
        ["not JSON", "{base: 0}"],
        ["an array", "[0, {}]"],
        ["no base", JSON.stringify({ document: {} })],
        ["base as text", JSON.stringify({ base: "0", document: {} })],
        ["fractional base", JSON.stringify({ base: 0.5, document: {} })],
        ["no document", JSON.stringify({ base: 0 })],
        ["document null", JSON.stringify({ base: 0, document: null })],
        ["document array", JSON.stringify({ base: 0, document: [] })],
        ["document text", JSON.stringify({ base: 0, document: "{}" })],
        ["invalid UTF-8", Buffer.concat([Buffer.from('{"base":0,"document":{"a":"'), Buffer.from([0xff]),
            Buffer.from('"}}')])],
        ["empty", ""],
    ];
    for (const [name, body] of badBodies) {
        test(`bad body: ${name} gets 400 and stores nothing`, async () => {
            const code = await relay.createPairing();
            assert.equal((await call("PUT", code, body)).status, 400);
            assert.deepEqual(await get(code), { status: 200, body: { version: 0 } });
        });
    }

    const methods = ["POST", "DELETE", "PATCH", "HEAD", "OPTIONS"];
    for (const method of methods) {
        test(`${method} on the vault is refused`, async () => {
            const code = await relay.createPairing();
            const response = await call(method, code, method === "HEAD" ? undefined : "{}");
            assert.equal(response.status, 405);
            assert.equal(response.headers.get("Allow"), "GET, PUT");
            await response.arrayBuffer();
            assert.deepEqual(await get(code), { status: 200, body: { version: 0 } });
        });
    }

    test("other paths are not found", async () => {
        const code = await relay.createPairing();
        for (const path of ["/", "/v1/vault/", "/v1/vault/x", "/v2/vault", "/V1/VAULT"]) {
            const response = await relay.mf.dispatchFetch(new URL(path, relay.url),
                { headers: { Authorization: `Bearer ${code}` } });
            assert.equal(response.status, 404, path);
            await response.arrayBuffer();
        }
    });
});

describe("pairing codes", () => {
    const badCredentials = [
        ["no header", null, {}],
        ["42 characters", "a".repeat(42), {}],
        ["44 characters", "a".repeat(44), {}],
        ["other scheme", null, { Authorization: `Basic ${"a".repeat(43)}` }],
        ["with padding", `${"a".repeat(42)}=`, {}],
    ];
    for (const [name, code, headers] of badCredentials) {
        test(`${name} gets 401`, async () => {
            for (const method of ["GET", "PUT"]) {
                const response = await call(method, code, method === "PUT"
                    ? JSON.stringify({ base: 0, document: container("x") }) : undefined, headers);
                assert.equal(response.status, 401, method);
                await response.arrayBuffer();
            }
        });
    }

    test("an unknown code gets 401 and creates nothing", async () => {
        const code = newCode();
        assert.equal((await get(code)).status, 401);
        assert.equal((await put(code, 0, container("x"))).status, 401);
        assert.equal((await get(code)).status, 401);
        // Revoking reports that no such pairing came into being.
        await assert.rejects(relay.revokePairing(code), /HTTP 404/);
    });

    test("a revoked code gets 401 and its container is gone", async () => {
        const code = await relay.createPairing();
        assert.equal((await put(code, 0, container("a"))).status, 200);
        await relay.revokePairing(code);
        assert.equal((await get(code)).status, 401);
        assert.equal((await put(code, 1, container("b"))).status, 401);
        await relay.createPairing(code);
        assert.deepEqual(await get(code), { status: 200, body: { version: 0 } });
    });

    const adminCalls = [
        ["no token", "POST", null, 401],
        ["wrong token", "POST", "w".repeat(43), 401],
        ["wrong token revoking", "DELETE", "w".repeat(43), 401],
        ["GET", "GET", "admin", 405],
        ["PUT", "PUT", "admin", 405],
    ];
    for (const [name, method, token, status] of adminCalls) {
        test(`admin endpoint: ${name} gets ${status}`, async () => {
            const code = newCode();
            const headers = token === null ? {}
                : { Authorization: `Bearer ${token === "admin" ? relay.adminToken : token}` };
            const response = await relay.mf.dispatchFetch(new URL("/v1/admin/pairing", relay.url),
                { method, headers, body: method === "GET" ? undefined : JSON.stringify({ code }) });
            assert.equal(response.status, status);
            await response.arrayBuffer();
            assert.equal((await get(code)).status, 401);
        });
    }

    test("creating an existing pairing is refused and keeps its container", async () => {
        const code = await relay.createPairing();
        assert.equal((await put(code, 0, container("a"))).status, 200);
        await assert.rejects(relay.createPairing(code), /HTTP 409/);
        assert.deepEqual(await get(code), { status: 200, body: { version: 1, document: container("a") } });
    });

    test("stored bytes never hold the code, and guessed codes leave nothing", async () => {
        const dir = mkdtempSync(join(tmpdir(), "relay-store-"));
        const files = () => {
            const found = [];
            const walk = (path) => statSync(path).isDirectory()
                ? readdirSync(path).forEach((name) => walk(join(path, name))) : found.push(path);
            walk(dir);
            return found.sort();
        };
        const persisted = await startRelay({ persist: dir });
        let code, before;
        try {
            const call = (method, as, body) => persisted.mf.dispatchFetch(new URL("/v1/vault", persisted.url),
                { method, headers: { Authorization: `Bearer ${as}` }, body });
            code = await persisted.createPairing();
            const document = JSON.stringify({ base: 0, document: container("a") });
            assert.equal((await call("PUT", code, document)).status, 200);
            before = files();
            for (let guess = 0; guess < 20; ++guess) {
                assert.equal((await call("GET", newCode())).status, 401);
                assert.equal((await call("PUT", newCode(), document)).status, 401);
            }
        } finally {
            await persisted.dispose();
        }
        // Guesses reach only the sixteen fixed registry objects, never a pairing's.
        const objects = (list, kind) => list.filter((file) => file.includes(kind) && /[0-9a-f]{64}\.sqlite$/.test(file));
        assert.deepEqual(objects(files(), "PairingVault"), objects(before, "PairingVault"));
        assert.ok(objects(files(), "PairingRegistry").length <= 16);
        const stored = Buffer.concat(files().map((file) => readFileSync(file)));
        assert.ok(stored.includes("kovra-encrypted-1"), "the container was persisted");
        assert.ok(!stored.includes(code));
        rmSync(dir, { recursive: true, force: true });
    });
});

describe("secrets", () => {
    const key = "k".repeat(43);
    const token = newCode();
    const setups = [
        ["no pairing key answers 503", { ADMIN_TOKEN: token }, "GET", 503],
        ["a short pairing key answers 503", { PAIRING_KEY: "k".repeat(31), ADMIN_TOKEN: token }, "GET", 503],
        ["no admin token hides the admin endpoint", { PAIRING_KEY: key }, "POST", 404],
        ["a short admin token hides the admin endpoint", { PAIRING_KEY: key, ADMIN_TOKEN: "t".repeat(31) },
            "POST", 404],
        ["secrets ending in a line feed still work", { PAIRING_KEY: `${key}\n`, ADMIN_TOKEN: `${token}\n` },
            "POST", 201],
    ];
    for (const [name, bindings, method, status] of setups) {
        test(name, async () => {
            const other = await startRelay({ bindings });
            try {
                const path = method === "GET" ? "/v1/vault" : "/v1/admin/pairing";
                const response = await other.mf.dispatchFetch(new URL(path, other.url), {
                    method,
                    headers: { Authorization: `Bearer ${method === "GET" ? newCode() : token}` },
                    body: method === "GET" ? undefined : JSON.stringify({ code: newCode() }),
                });
                assert.equal(response.status, status);
                await response.arrayBuffer();
            } finally {
                await other.dispose();
            }
        });
    }
});

describe("body limits", () => {
    test("a document whose reply takes exactly 4 MiB is stored and served whole", async () => {
        const code = await relay.createPairing();
        const document = documentForReply(LIMIT, 1);
        assert.equal((await put(code, 0, document)).status, 200);
        const response = await call("GET", code);
        const text = await response.text();
        assert.equal(Buffer.byteLength(text), LIMIT);
        assert.deepEqual(JSON.parse(text), { version: 1, document });
    });

    test("a body of exactly 4 MiB is read", async () => {
        const code = await relay.createPairing();
        const compact = JSON.stringify({ base: 0, document: container("a") });
        const body = compact.slice(0, -1) + " ".repeat(LIMIT - compact.length) + "}";
        assert.equal(Buffer.byteLength(body), LIMIT);
        assert.equal((await call("PUT", code, body)).status, 200);
        assert.deepEqual(await get(code), { status: 200, body: { version: 1, document: container("a") } });
    });

    const overBody = (base) => {
        const compact = JSON.stringify({ base, document: container("b") });
        return compact.slice(0, -1) + " ".repeat(LIMIT + 1 - compact.length) + "}";
    };
    const refused = [
        ["one byte over 4 MiB", overBody],
        ["one byte over 4 MiB, without a length", (base) => {
            const bytes = Buffer.from(overBody(base));
            let at = 0;
            return new ReadableStream({
                pull(controller) {
                    if (at >= bytes.length)
                        return controller.close();
                    controller.enqueue(bytes.subarray(at, at += 65536));
                },
            });
        }],
        ["4 MiB whose reply would not fit", (base) => JSON.stringify({ base,
            document: documentForReply(LIMIT + 1, base + 1) })],
    ];
    for (const [name, body] of refused) {
        test(`${name} gets 413 and stores nothing`, async () => {
            const code = await relay.createPairing();
            assert.equal((await put(code, 0, container("a"))).status, 200);
            const response = await call("PUT", code, body(1));
            assert.equal(response.status, 413);
            await response.arrayBuffer();
            assert.deepEqual(await get(code), { status: 200, body: { version: 1, document: container("a") } });
        });
    }

    test("an endless body is refused long before its end", async () => {
        const code = await relay.createPairing();
        const total = 64 * LIMIT;
        let sent = 0;
        const endless = new ReadableStream({
            pull(controller) {
                if (sent >= total)
                    return controller.close();
                sent += 65536;
                controller.enqueue(new Uint8Array(65536).fill(0x20));
            },
        });
        // The relay answers 413 and drops the connection; the answer may be
        // lost to the reset, the early end of reading may not.
        const status = await call("PUT", code, endless).then((response) => response.status, () => 413);
        assert.equal(status, 413);
        assert.ok(sent < total / 4, `${sent} bytes were pulled`);
        assert.deepEqual(await get(code), { status: 200, body: { version: 0 } });
    });
});

test("of 50 PUTs racing on one base exactly one is stored", async () => {
    const code = await relay.createPairing();
    assert.equal((await put(code, 0, container("start"))).status, 200);
    const replies = await Promise.all(Array.from({ length: 50 },
        async (_, index) => ({ index, ...(await json(await put(code, 1, container(`racer ${index}`)))) })));
    const stored = replies.filter((reply) => reply.status === 200);
    assert.equal(stored.length, 1);
    assert.deepEqual(stored[0].body, { version: 2 });
    assert.ok(replies.every((reply) => reply.status === 200 || reply.status === 409));
    assert.deepEqual(await get(code),
        { status: 200, body: { version: 2, document: container(`racer ${stored[0].index}`) } });
});
