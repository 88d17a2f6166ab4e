// The owner's set-up commands against a relay on this machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { once } from "node:events";
import { fileURLToPath } from "node:url";
import { startRelay } from "../lib/local.mjs";

const bin = fileURLToPath(new URL("../bin/", import.meta.url));
let relay;

before(async () => { relay = await startRelay(); });
after(async () => { await relay?.dispose(); });

function run(script, args, { token = relay.adminToken, input = "" } = {}) {
    return new Promise((resolve) => {
        const child = execFile(process.execPath, [bin + script, ...args],
            { env: { ...process.env, ZAFRELA_RELAY_ADMIN_TOKEN: token }, timeout: 30000 },
            (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
        child.stdin.end(input);
    });
}

const vault = (code) => relay.mf.dispatchFetch(new URL("/v1/vault", relay.url),
    { headers: { Authorization: `Bearer ${code}` } });

test("a created pairing works until it is revoked", async () => {
    // Reached on its local port in plain HTTP, as a home relay behind its proxy.
    const server = new URL(relay.url).origin;
    const created = await run("pair.mjs", [server, "https://relay.example.net:8443"]);
    assert.equal(created.code, 0, created.stderr);
    assert.match(created.stdout, /Servidor HTTPS: +https:\/\/relay\.example\.net:8443\n/);
    const code = /Código de vinculación: +(\S+)/.exec(created.stdout)[1];
    assert.match(code, /^[A-Za-z0-9_-]{43}$/);
    assert.equal((await vault(code)).status, 200);

    const revoked = await run("unpair.mjs", [server], { input: `${code}\n` });
    assert.equal(revoked.code, 0, revoked.stderr);
    assert.equal((await vault(code)).status, 401);
    const again = await run("unpair.mjs", [server], { input: `${code}\n` });
    assert.equal(again.code, 1);
    assert.match(again.stderr, /no tiene vinculación/);
});

const refusals = [
    ["plain http without a public address", () => [new URL(relay.url).origin], {}, /solo usa direcciones HTTPS/],
    ["public address with a path", () => [new URL(relay.url).origin, "https://relay.example.net/x"], {}, /Uso:/],
    ["wrong admin token", () => [new URL(relay.url).origin, "https://relay.example.net"], { token: "x".repeat(43) }, /rechazó el token/],
    ["no admin token", () => [new URL(relay.url).origin, "https://relay.example.net"], { token: "" }, /Falta ZAFRELA_RELAY_ADMIN_TOKEN/],
    ["address with a path", () => [`${new URL(relay.url).origin}/relay`], {}, /Uso:/],
    ["address with a trailing slash", () => [`${new URL(relay.url).origin}/`], {}, /Uso:/],
    ["plain http to another host", () => ["http://relay.example.net"], {}, /Uso:/],
    ["user information", () => ["https://owner@relay.example.net"], {}, /Uso:/],
];
for (const [name, args, options, message] of refusals) {
    test(`pair refuses: ${name}`, async () => {
        const result = await run("pair.mjs", args(), options);
        assert.equal(result.code, 1);
        assert.match(result.stderr, message);
        assert.equal(result.stdout, "");
    });
}

test("the local HTTPS relay serves its pairings to a client trusting its certificate", async () => {
    const child = spawn(process.execPath, [bin + "serve-test.mjs", "--port", "0", "--codes", "2"],
        { stdio: ["ignore", "pipe", "inherit"] });
    const exited = once(child, "exit");
    let served;
    try {
        let output = "";
        for await (const chunk of child.stdout) {
            output += chunk;
            if (output.includes("\n"))
                break;
        }
        served = JSON.parse(output);
        assert.match(served.server, /^https:\/\/127\.0\.0\.1:\d+$/);
        assert.equal(served.codes.length, 2);
        assert.equal(served.code, served.codes[0]);
        const answer = await new Promise((resolve, reject) => {
            request(`${served.server}/v1/vault`, {
                ca: readFileSync(served.certificate),
                headers: { Authorization: `Bearer ${served.codes[1]}` },
            }, (response) => {
                let body = "";
                response.on("data", (chunk) => { body += chunk; });
                response.on("end", () => resolve({ status: response.statusCode, body }));
            }).on("error", reject).end();
        });
        assert.deepEqual(answer, { status: 200, body: '{"version":0}' });
    } finally {
        // Stopped however the test ends: it would keep this process running.
        if (child.exitCode === null && child.signalCode === null)
            child.kill("SIGTERM");
        const stuck = setTimeout(() => child.kill("SIGKILL"), 10000);
        await exited;
        clearTimeout(stuck);
    }
    assert.ok(!existsSync(served.certificate));
});
