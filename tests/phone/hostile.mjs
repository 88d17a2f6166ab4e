// A relay in Node that the sync tests steer: it serves the built app and
// /v1/vault as the real one does (a version, a stored document, 409 on a
// stale base), logs every request, and lets a test replace an answer, hold a
// request until released, or act as a third device before a PUT is judged.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript",
    ".css": "text/css", ".webmanifest": "application/manifest+json", ".svg": "image/svg+xml", ".png": "image/png" };

function certificate() {
    const folder = mkdtempSync(join(tmpdir(), "zafrela-hostile-tls-"));
    try {
        execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
            "-keyout", join(folder, "key.pem"), "-out", join(folder, "cert.pem")], { stdio: "ignore" });
        return { key: readFileSync(join(folder, "key.pem")), cert: readFileSync(join(folder, "cert.pem")) };
    } finally {
        rmSync(folder, { recursive: true, force: true });
    }
}

export async function hostileRelay(app, code) {
    const relay = {
        version: 0,
        document: null, // stored text
        log: [], // {method, path, body}
        // Per method, what to do with the next request instead of answering it
        // plainly: async (request body) => {status, text} | undefined.
        next: {},
        puts() {
            return this.log.filter((entry) => entry.method === "PUT");
        },
        // Stores as a third device would.
        store(document) {
            this.document = JSON.stringify(document);
            return ++this.version;
        },
        reply() {
            return this.document === null ? JSON.stringify({ version: this.version })
                : `{"version":${this.version},"document":${this.document}}`;
        },
    };

    async function vault(method, body) {
        const hook = relay.next[method];
        delete relay.next[method];
        const replaced = hook && await hook(body);
        if (replaced)
            return replaced;
        if (method === "GET")
            return { status: 200, text: relay.reply() };
        const parsed = JSON.parse(body);
        if (parsed.base !== relay.version)
            return { status: 409, text: '{"error":"base is not the current version"}' };
        relay.store(parsed.document);
        return { status: 200, text: JSON.stringify({ version: relay.version }) };
    }

    const server = createServer(certificate(), async (request, response) => {
        const chunks = [];
        for await (const chunk of request)
            chunks.push(chunk);
        const body = Buffer.concat(chunks).toString("utf8");
        const path = new URL(request.url, "https://127.0.0.1").pathname;
        relay.log.push({ method: request.method, path, body, authorization: request.headers.authorization ?? "" });
        if (path === "/v1/vault") {
            const known = request.headers.authorization === `Bearer ${code}`;
            const { status, text } = known ? await vault(request.method, body)
                : { status: 401, text: '{"error":"unknown or revoked pairing code"}' };
            response.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
            response.end(text);
            return;
        }
        const name = normalize(path === "/" ? "/index.html" : path);
        let bytes;
        try {
            bytes = name.includes("..") ? null : readFileSync(join(app, name));
        } catch {
            bytes = null;
        }
        if (!bytes) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { "Content-Type": TYPES[extname(name)] ?? "application/octet-stream",
            "Cache-Control": "no-cache" });
        response.end(bytes);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    relay.server = `https://127.0.0.1:${server.address().port}`;
    relay.close = () => new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
    });
    return relay;
}

// A promise and its resolver: holds a request until the test lets it go.
export function gate() {
    let open;
    const opened = new Promise((resolve) => {
        open = resolve;
    });
    return { opened, open };
}
