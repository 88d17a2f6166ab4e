// One-time codes (RFC 6238) with WebCrypto's HMAC: a Base32 key, or an
// otpauth://totp/ address with its secret, digits, period and algorithm.
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const HASHES = { SHA1: "SHA-1", SHA256: "SHA-256", SHA512: "SHA-512" };

function base32(text) {
    const clean = text.replace(/[\s-]/g, "").toUpperCase().replace(/=+$/, "");
    if (clean.length < 16 || clean.length > 1024 || /[^A-Z2-7]/.test(clean))
        return null;
    const bytes = [];
    let bits = 0, value = 0;
    for (const char of clean) {
        value = (value << 5) | ALPHABET.indexOf(char);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push((value >> bits) & 0xff);
        }
    }
    return Uint8Array.from(bytes);
}

// {key, digits, period, hash}, or null when the text is no usable secret.
export function parseSecret(text) {
    if (typeof text !== "string" || text.trim() === "")
        return null;
    const trimmed = text.trim();
    if (!/^otpauth:\/\//i.test(trimmed)) {
        const key = base32(trimmed);
        return key && { key, digits: 6, period: 30, hash: "SHA-1" };
    }
    let url;
    try {
        url = new URL(trimmed);
    } catch {
        return null;
    }
    if (url.host.toLowerCase() !== "totp")
        return null;
    const key = base32(url.searchParams.get("secret") ?? "");
    const digits = Number(url.searchParams.get("digits") ?? 6);
    const period = Number(url.searchParams.get("period") ?? 30);
    const hash = HASHES[(url.searchParams.get("algorithm") ?? "SHA1").toUpperCase()];
    if (!key || !hash || !Number.isInteger(digits) || digits < 6 || digits > 8 || !Number.isInteger(period)
        || period < 1 || period > 3600)
        return null;
    return { key, digits, period, hash };
}

export async function code(secret, seconds = Date.now() / 1000) {
    const counter = BigInt(Math.floor(seconds / secret.period));
    const message = new Uint8Array(8);
    new DataView(message.buffer).setBigUint64(0, counter);
    const key = await crypto.subtle.importKey("raw", secret.key, { name: "HMAC", hash: secret.hash }, false,
        ["sign"]);
    const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, message));
    const at = mac[mac.length - 1] & 0x0f;
    const number = ((mac[at] & 0x7f) << 24) | (mac[at + 1] << 16) | (mac[at + 2] << 8) | mac[at + 3];
    return String(number % 10 ** secret.digits).padStart(secret.digits, "0");
}
