// Shared by the owner's commands: the relay's address and its admin endpoint.
import { isIP } from "node:net";

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

// The address exactly as Zafrela accepts it ("https", a host, no user
// information, no path); plain http only to this machine, where a home relay
// listens behind its TLS proxy.
export function relayAddress(text) {
    let url;
    try {
        url = new URL(String(text ?? "").trim());
    } catch {
        return null;
    }
    const loopback = LOOPBACK.has(url.hostname) || (isIP(url.hostname) === 4 && url.hostname.startsWith("127."));
    const schemeOk = url.protocol === "https:" || (url.protocol === "http:" && loopback);
    if (!schemeOk || !url.hostname || url.username || url.password || url.search || url.hash)
        return null;
    if (url.pathname !== "/" || /^[a-z]+:\/\/[^/]*\//i.test(String(text).trim()))
        return null;
    return url.origin;
}

export function adminToken() {
    const token = process.env.ZAFRELA_RELAY_ADMIN_TOKEN ?? "";
    return token.trim();
}

// One call to the admin endpoint; resolves to the HTTP status.
export async function admin(server, token, method, code) {
    const response = await fetch(`${server}/v1/admin/pairing`, {
        method,
        redirect: "error",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ code }),
    });
    await response.arrayBuffer();
    return response.status;
}

// Node's own names for a certificate it could not trace to a trusted one.
const UNTRUSTED = new Set(["UNABLE_TO_VERIFY_LEAF_SIGNATURE", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY",
    "UNABLE_TO_GET_ISSUER_CERT", "SELF_SIGNED_CERT_IN_CHAIN", "DEPTH_ZERO_SELF_SIGNED_CERT"]);

// Why the relay could not be reached, and for a certificate of a private
// authority what to do about it.
export function unreachable(server, error) {
    const cause = error.cause ?? error;
    const text = `No se pudo contactar con ${server}: ${cause.message ?? error.message}`;
    if (!UNTRUSTED.has(cause.code))
        return text;
    return `${text}\nSi una autoridad de certificación propia firma el certificado del relé, indica la suya `
        + "delante de la orden: NODE_EXTRA_CA_CERTS=/ruta/ca.pem";
}

export function fail(text) {
    process.stderr.write(`${text}\n`);
    process.exit(1);
}
