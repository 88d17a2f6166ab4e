// The vault envelope (docs/envelope.md): Argon2id and XChaCha20-Poly1305 from
// libsodium, the document deflated into a zlib stream, framed and padded
// (PADMÉ with a 512-byte floor), the header authenticated. Runs in the browser
// and in Node alike; the caller hands in a ready libsodium.
import { Inflate, zlibSync } from "./vendor/fflate.js";

export const FORMAT = "kovra-encrypted-1";
const KDF = "argon2id13";
const CIPHER = "xchacha20poly1305-ietf";
const COMPRESSION = "zlib-padme";
const OLD_MEMBERS = ["cipher", "ciphertext", "format", "kdf", "memLimit", "nonce", "opsLimit", "salt"];
const MEMBERS = [...OLD_MEMBERS, "compression"].sort();
export const SEAL_OPS = 3;
export const SEAL_MEM = 67108864;
// The largest document whose open reply the desktop program still reads.
export const MAX_DOCUMENT = 100663273;
const MIN_OPS = 1, MAX_OPS = 8;
const MIN_MEM = 8388608, MAX_MEM = 268435456, MAX_WORK = 1073741824;
const SALT_BYTES = 16, NONCE_BYTES = 24, TAG_BYTES = 16, KEY_BYTES = 32;
const FAST_LEVEL_ABOVE = 4 * 1024 * 1024;

// One failure for every cause, as the engine gives it.
export class EnvelopeError extends Error {}
const refused = () => new EnvelopeError("Contraseña incorrecta, archivo alterado o cifrado no disponible.");

// UTF-8, but a lone surrogate (only a JSON escape can carry one) becomes its
// own three-byte form instead of U+FFFD, as the engine encodes it.
export function passwordBytes(text) {
    const bytes = [];
    for (let i = 0; i < text.length; ++i) {
        let point = text.charCodeAt(i);
        if (point >= 0xd800 && point <= 0xdbff && i + 1 < text.length) {
            const low = text.charCodeAt(i + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            }
        }
        if (point < 0x80) {
            bytes.push(point);
        } else if (point < 0x800) {
            bytes.push(0xc0 | (point >> 6), 0x80 | (point & 63));
        } else if (point < 0x10000) {
            bytes.push(0xe0 | (point >> 12), 0x80 | ((point >> 6) & 63), 0x80 | (point & 63));
        } else {
            bytes.push(0xf0 | (point >> 18), 0x80 | ((point >> 12) & 63), 0x80 | ((point >> 6) & 63),
                0x80 | (point & 63));
        }
    }
    return Uint8Array.from(bytes);
}

export function bucket(length) {
    const size = Math.max(length, 512);
    const exponent = Math.floor(Math.log2(size));
    const bits = Math.floor(Math.log2(exponent)) + 1;
    const step = 2 ** (exponent - bits);
    return Math.ceil(size / step) * step;
}

// The header bytes: every member but "ciphertext", keys ascending, compact.
export function associatedData(envelope) {
    const parts = Object.keys(envelope).filter((key) => key !== "ciphertext").sort().map((key) => {
        const value = envelope[key];
        return `"${key}":${typeof value === "number" ? String(value) : `"${value}"`}`;
    });
    return new TextEncoder().encode(`{${parts.join(",")}}`);
}

function decodeBase64(sodium, text, length) {
    if (typeof text !== "string")
        return null;
    let bytes;
    try {
        bytes = sodium.from_base64(text, sodium.base64_variants.ORIGINAL);
    } catch {
        return null;
    }
    // Canonical only: what encoding the bytes gives back.
    if (sodium.to_base64(bytes, sodium.base64_variants.ORIGINAL) !== text)
        return null;
    return length === undefined || bytes.length === length ? bytes : null;
}

function checkHeader(sodium, envelope) {
    if (typeof envelope !== "object" || envelope === null || Array.isArray(envelope))
        return null;
    const keys = Object.keys(envelope).sort();
    const compressed = keys.length === MEMBERS.length;
    const expected = compressed ? MEMBERS : OLD_MEMBERS;
    if (keys.length !== expected.length || keys.some((key, index) => key !== expected[index]))
        return null;
    if (envelope.format !== FORMAT || envelope.kdf !== KDF || envelope.cipher !== CIPHER
        || (compressed && envelope.compression !== COMPRESSION))
        return null;
    const ops = envelope.opsLimit, mem = envelope.memLimit;
    if (!Number.isSafeInteger(ops) || !Number.isSafeInteger(mem) || Object.is(ops, -0) || Object.is(mem, -0)
        || ops < MIN_OPS || ops > MAX_OPS || mem < MIN_MEM || mem > MAX_MEM || mem % 1024 !== 0
        || ops * mem > MAX_WORK)
        return null;
    const salt = decodeBase64(sodium, envelope.salt, SALT_BYTES);
    const nonce = decodeBase64(sodium, envelope.nonce, NONCE_BYTES);
    const sealed = decodeBase64(sodium, envelope.ciphertext);
    if (!salt || !nonce || !sealed || sealed.length < TAG_BYTES)
        return null;
    return { compressed, ops, mem, salt, nonce, sealed };
}

export function deriveKey(sodium, password, salt, ops, mem) {
    const secret = passwordBytes(password);
    try {
        return sodium.crypto_pwhash(KEY_BYTES, secret, salt, ops, mem, sodium.crypto_pwhash_ALG_ARGON2ID13);
    } finally {
        secret.fill(0);
    }
}

// A zlib header (RFC 1950) of a deflate stream without a preset dictionary.
function zlibHeader(stream) {
    return stream.length >= 6 && (stream[0] & 0x0f) === 8 && stream[0] >> 4 <= 7
        && ((stream[0] << 8) | stream[1]) % 31 === 0 && (stream[1] & 0x20) === 0;
}

// Inflates one whole zlib stream into at most `limit` bytes; null when it is
// damaged, truncated, followed by more bytes or larger.
async function inflate(stream, limit) {
    if (!zlibHeader(stream))
        return null;
    if (typeof DecompressionStream !== "function")
        return inflateFallback(stream, limit);
    try {
        const reader = new Blob([stream]).stream().pipeThrough(new DecompressionStream("deflate")).getReader();
        const parts = [];
        let total = 0;
        for (;;) {
            const { done, value } = await reader.read();
            if (done)
                break;
            total += value.length;
            if (total > limit) {
                await reader.cancel();
                return null;
            }
            parts.push(value);
        }
        return join(parts, total);
    } catch {
        return null;
    }
}

function adler32(bytes) {
    let a = 1, b = 0;
    for (let at = 0; at < bytes.length;) {
        // 5552 bytes keep both sums below 2^32 between reductions.
        const end = Math.min(at + 5552, bytes.length);
        for (; at < end; ++at) {
            a += bytes[at];
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return ((b << 16) | a) >>> 0;
}

// fflate where the browser lacks DecompressionStream. Its zlib reader checks
// neither the checksum nor the stream's end, so the deflate data is inflated
// here and both are checked after it.
export function inflateFallback(stream, limit) {
    if (!zlibHeader(stream))
        return null;
    const body = stream.subarray(2, stream.length - 4);
    const parts = [];
    let total = 0, failed = false;
    const inflater = new Inflate((chunk) => {
        total += chunk.length;
        if (total > limit)
            failed = true;
        else
            parts.push(chunk);
    });
    try {
        // Fed in slices, so that a bomb stops near the limit, not after it.
        for (let at = 0; ; at += 16384) {
            const last = at + 16384 >= body.length;
            inflater.push(body.subarray(at, at + 16384), last);
            if (failed)
                return null;
            if (last)
                break;
        }
    } catch {
        return null;
    }
    // The stream's last block was read (s.f, no block open: s.l) and at most
    // the part of a byte it ended in is left over (p, s.p: fflate 0.8).
    const state = inflater.s;
    if (!state.f || state.l || inflater.p.length > (state.p ? 1 : 0))
        return null;
    const document = join(parts, total);
    const expected = new DataView(stream.buffer, stream.byteOffset + stream.length - 4, 4).getUint32(0);
    return adler32(document) === expected ? document : null;
}

async function deflate(bytes) {
    if (typeof CompressionStream === "function") {
        const response = new Response(new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate")));
        return new Uint8Array(await response.arrayBuffer());
    }
    return zlibSync(bytes, { level: bytes.length > FAST_LEVEL_ABOVE ? 1 : 6 });
}

function join(parts, total) {
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
        bytes.set(part, at);
        at += part.length;
    }
    return bytes;
}

function isObjectText(bytes) {
    return bytes.length >= 2 && bytes[0] === 0x7b && bytes[bytes.length - 1] === 0x7d;
}

// The document text of an envelope, exactly as sealed; throws EnvelopeError.
export async function openEnvelope(sodium, envelope, password) {
    const header = checkHeader(sodium, envelope);
    if (!header)
        throw refused();
    const key = deriveKey(sodium, password, header.salt, header.ops, header.mem);
    let plain;
    try {
        plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, header.sealed, associatedData(envelope),
            header.nonce, key);
    } catch {
        throw refused();
    } finally {
        key.fill(0);
    }
    let document = plain;
    if (header.compressed) {
        document = null;
        if (plain.length >= 4) {
            const length = new DataView(plain.buffer, plain.byteOffset, 4).getUint32(0);
            if (4 + length <= plain.length && plain.subarray(4 + length).every((byte) => byte === 0))
                document = await inflate(plain.subarray(4, 4 + length), MAX_DOCUMENT);
        }
        plain.fill(0);
    }
    if (!document || !isObjectText(document))
        throw refused();
    try {
        return new TextDecoder("utf-8", { fatal: true }).decode(document);
    } catch {
        throw refused();
    } finally {
        document.fill(0);
    }
}

// Seals a document text (a JSON object) into a new envelope. The cost is the
// program's own unless a test asks for another.
export async function sealEnvelope(sodium, documentText, password, cost = {}) {
    const text = new TextEncoder().encode(documentText);
    if (!isObjectText(text) || text.length > MAX_DOCUMENT)
        throw new EnvelopeError("Documento no válido para cifrar.");
    const ops = cost.ops ?? SEAL_OPS, mem = cost.mem ?? SEAL_MEM;
    const salt = sodium.randombytes_buf(SALT_BYTES);
    const nonce = sodium.randombytes_buf(NONCE_BYTES);
    const stream = await deflate(text);
    text.fill(0);
    const frame = new Uint8Array(bucket(4 + stream.length));
    new DataView(frame.buffer).setUint32(0, stream.length);
    frame.set(stream, 4);
    stream.fill(0);
    const envelope = {
        cipher: CIPHER, compression: COMPRESSION, format: FORMAT, kdf: KDF,
        memLimit: mem, nonce: sodium.to_base64(nonce, sodium.base64_variants.ORIGINAL), opsLimit: ops,
        salt: sodium.to_base64(salt, sodium.base64_variants.ORIGINAL),
    };
    const key = deriveKey(sodium, password, salt, ops, mem);
    try {
        const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(frame, associatedData(envelope), null,
            nonce, key);
        return { ciphertext: sodium.to_base64(sealed, sodium.base64_variants.ORIGINAL), ...envelope };
    } finally {
        key.fill(0);
        frame.fill(0);
    }
}
