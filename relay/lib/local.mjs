// Runs the relay Worker in Cloudflare's own runtime (workerd, through
// Miniflare) on this machine, with storage in memory: for tests and for the
// local HTTPS relay that end-to-end tests of the sync client talk to.
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";

const root = fileURLToPath(new URL("..", import.meta.url));
const config = JSON.parse(readFileSync(`${root}/wrangler.json`, "utf8"));

export function newCode() {
    return randomBytes(32).toString("base64url");
}

// options: https {key, cert} (PEM text), host, port (0 picks a free one),
// persist (a folder for the Durable Objects' storage instead of memory),
// bindings (replacing the generated secrets), assets (the phone app's built
// folder, served as wrangler.json serves it).
export async function startRelay(options = {}) {
    const adminToken = randomBytes(32).toString("base64url");
    const mf = new Miniflare({
        modules: true,
        scriptPath: `${root}/${config.main}`,
        compatibilityDate: config.compatibility_date,
        durableObjects: {
            VAULTS: { className: "PairingVault", useSQLite: true },
            REGISTRY: { className: "PairingRegistry", useSQLite: true },
        },
        bindings: options.bindings
            ?? { PAIRING_KEY: randomBytes(32).toString("base64url"), ADMIN_TOKEN: adminToken },
        host: options.host ?? "127.0.0.1",
        port: options.port ?? 0,
        ...(options.persist ? { durableObjectsPersist: options.persist } : {}),
        ...(options.assets ? {
            assets: {
                directory: options.assets,
                binding: config.assets.binding,
                routerConfig: { has_user_worker: true, invoke_user_worker_ahead_of_assets: true },
                assetConfig: { html_handling: config.assets.html_handling,
                    not_found_handling: config.assets.not_found_handling },
            },
        } : {}),
        ...(options.https ? { httpsKey: options.https.key, httpsCert: options.https.cert } : {}),
    });
    const url = await mf.ready;
    const admin = (method, code) => mf.dispatchFetch(new URL("/v1/admin/pairing", url), {
        method,
        headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "application/json" },
        body: JSON.stringify({ code }),
    });
    return {
        mf,
        url,
        adminToken,
        async createPairing(code = newCode()) {
            const response = await admin("POST", code);
            if (response.status !== 201)
                throw new Error(`pairing not created: HTTP ${response.status}`);
            return code;
        },
        async revokePairing(code) {
            const response = await admin("DELETE", code);
            if (response.status !== 200)
                throw new Error(`pairing not revoked: HTTP ${response.status}`);
        },
        dispose: () => mf.dispose(),
    };
}
