#!/usr/bin/env node
// node bin/serve-test.mjs --port 8443 [--host 127.0.0.1] [--cert FILE --key FILE] [--codes N] [--assets DIR]
// Serves the relay Worker over HTTPS on a loopback port, storage in memory,
// for end-to-end tests of the sync client. Without --cert/--key it makes a
// self-signed certificate for 127.0.0.1 and localhost. --assets serves the
// phone app built into DIR (node ../phone/build.mjs DIR). Prints one JSON line:
// {"server", "code", "codes", "certificate"}, then serves until SIGTERM or SIGINT.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { isIP } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { startRelay } from "../lib/local.mjs";

const { values } = parseArgs({
    options: {
        port: { type: "string" },
        host: { type: "string", default: "127.0.0.1" },
        cert: { type: "string" },
        key: { type: "string" },
        codes: { type: "string", default: "1" },
        assets: { type: "string" },
    },
});
const port = Number(values.port);
const codes = Number(values.codes);
const loopback = values.host === "::1" || (isIP(values.host) === 4 && values.host.startsWith("127."));
if (!Number.isInteger(port) || port < 0 || port > 65535 || !loopback || !(codes >= 1)
    || Boolean(values.cert) !== Boolean(values.key)) {
    process.stderr.write(
        "usage: serve-test.mjs --port N [--host LOOPBACK] [--cert FILE --key FILE] [--codes N] [--assets DIR]\n");
    process.exit(2);
}

let scratch = null;
let certificate = values.cert;
let keyFile = values.key;
if (!certificate) {
    scratch = mkdtempSync(join(tmpdir(), "zafrela-relay-tls-"));
    process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));
    certificate = join(scratch, "cert.pem");
    keyFile = join(scratch, "key.pem");
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost",
        "-keyout", keyFile, "-out", certificate], { stdio: "ignore" });
}

const relay = await startRelay({
    host: values.host,
    port,
    https: { cert: readFileSync(certificate, "utf8"), key: readFileSync(keyFile, "utf8") },
    assets: values.assets,
});
const created = [];
for (let index = 0; index < codes; ++index)
    created.push(await relay.createPairing());
const server = new URL(relay.url).origin;
process.stdout.write(`${JSON.stringify({ server, code: created[0], codes: created, certificate })}\n`);

const stop = async () => {
    await relay.dispose();
    process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
