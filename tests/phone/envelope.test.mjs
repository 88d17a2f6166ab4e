// The phone's envelope against docs/envelope.md's vectors and the desktop's
// engine, both ways, and against damaged and hostile envelopes.
import assert from "node:assert/strict";
import { deflateRawSync, deflateSync } from "node:zlib";
import { describe, test } from "node:test";
import { envelopeVectors, hex, loadApp, runEngine } from "./support.mjs";

const { sodium, envelope: codec, vault } = await loadApp(["envelope", "vault"]);
const LOW = { ops: 1, mem: 8388608 };
const PASSWORD = "caballo correcto batería grapa";
const DOCUMENT = JSON.stringify({
    model: "kovra-vault-1",
    entries: [
        { id: "5b0f3d9c-8d0e-4a55-9a41-2f7c2b1e0c11", title: "Banco ñandú 🔑", username: "ana",
            password: "p\"a\\s\ts\u0001", urls: ["https://a.example"], notes: "línea 1\nlínea 2", totp: "",
            extra: { n: [1, 2.5, -3e-7, null, true] } },
        { title: 7 },
        "not a record",
    ],
});

// The document text of an engine reply, exactly as the engine wrote it.
function engineDocument(text) {
    const prefix = '{"ok":true,"document":';
    assert.ok(text.startsWith(prefix) && text.endsWith("}\n"), text);
    return text.slice(prefix.length, -2);
}

async function refusedOpen(envelope, password = PASSWORD) {
    await assert.rejects(codec.openEnvelope(sodium, envelope, password), codec.EnvelopeError);
}

// An envelope built by hand: the given plaintext, old or compressed header.
function forge(plaintext, { compressed = false, ops = 1, mem = 8388608, password = PASSWORD } = {}) {
    const salt = sodium.randombytes_buf(16), nonce = sodium.randombytes_buf(24);
    const b64 = (bytes) => sodium.to_base64(bytes, sodium.base64_variants.ORIGINAL);
    const header = { cipher: "xchacha20poly1305-ietf", format: "kovra-encrypted-1", kdf: "argon2id13",
        memLimit: mem, nonce: b64(nonce), opsLimit: ops, salt: b64(salt) };
    if (compressed)
        header.compression = "zlib-padme";
    const key = codec.deriveKey(sodium, password, salt, ops, mem);
    const sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, codec.associatedData(header), null,
        nonce, key);
    return { ...header, ciphertext: b64(sealed) };
}

function frame(stream, trailing = new Uint8Array(0)) {
    const bytes = new Uint8Array(codec.bucket(4 + stream.length + trailing.length));
    new DataView(bytes.buffer).setUint32(0, stream.length);
    bytes.set(stream, 4);
    bytes.set(trailing, 4 + stream.length);
    return bytes;
}

describe("the worked vectors", () => {
    for (const vector of envelopeVectors()) {
        const name = vector.envelope.compression ? "compressed" : "old";
        test(`${name}: key, header, plaintext and document`, async () => {
            const envelope = vector.envelope;
            const salt = sodium.from_base64(envelope.salt, sodium.base64_variants.ORIGINAL);
            const key = codec.deriveKey(sodium, vector.password, salt, envelope.opsLimit, envelope.memLimit);
            assert.equal(hex(key), vector.keyHex);
            assert.equal(new TextDecoder().decode(codec.associatedData(envelope)), vector.associatedData);
            const plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null,
                sodium.from_base64(envelope.ciphertext, sodium.base64_variants.ORIGINAL),
                codec.associatedData(envelope), sodium.from_base64(envelope.nonce, sodium.base64_variants.ORIGINAL),
                key);
            assert.equal(hex(plain), vector.sealedPlaintextHex);
            assert.equal(await codec.openEnvelope(sodium, envelope, vector.password), vector.document);
            await refusedOpen(envelope, `${vector.password} `);
        });
    }

    test("PADMÉ buckets of the table", () => {
        const table = [[1, 512], [512, 512], [513, 544], [1000, 1024], [1025, 1088], [4097, 4352],
            [65537, 67584], [1000000, 1015808]];
        for (const [length, size] of table)
            assert.equal(codec.bucket(length), size, `bucket(${length})`);
    });
});

describe("round trips with the desktop's engine", () => {
    test("the phone seals at the program's cost, the engine opens the exact text", async () => {
        const envelope = await codec.sealEnvelope(sodium, DOCUMENT, PASSWORD);
        assert.equal(envelope.opsLimit, 3);
        assert.equal(envelope.memLimit, 67108864);
        assert.equal(envelope.compression, "zlib-padme");
        const opened = runEngine({ op: "native_decrypt", password: PASSWORD, envelope });
        assert.equal(engineDocument(opened.text), DOCUMENT);
    });

    for (const password of ["ñandú contraseña 🔑", "\ud800 sola", "x"]) {
        test(`the engine seals, the phone opens (password ${JSON.stringify(password)})`, async () => {
            const request = `{"op":"native_encrypt","password":${JSON.stringify(password)},"document":${DOCUMENT}}`;
            const sealed = runEngine(request).reply;
            assert.equal(sealed.ok, true, JSON.stringify(sealed));
            assert.equal(await codec.openEnvelope(sodium, sealed.envelope, password), DOCUMENT);
            // And back: sealed by the phone with the same password.
            const again = await codec.sealEnvelope(sodium, DOCUMENT, password, LOW);
            const opened = runEngine({ op: "native_decrypt", password, envelope: again });
            assert.equal(engineDocument(opened.text), DOCUMENT);
        });
    }

    test("a container the engine sealed, resealed by the phone as an edit does, opens in the engine", async () => {
        const request = `{"op":"native_encrypt","password":${JSON.stringify(PASSWORD)},"document":${DOCUMENT}}`;
        const computer = { model: "kovra-vault-container-1", vaultId: "c0ffee00-0000-4000-8000-000000000001",
            envelope: runEngine(request).reply.envelope };
        const entries = await vault.entriesOf(computer, PASSWORD);
        entries[0].username = "ana2";
        const resealed = await vault.sealed(computer, entries, PASSWORD);
        assert.deepEqual(Object.keys(resealed).sort(), ["envelope", "model", "vaultId"]);
        assert.equal(resealed.vaultId, computer.vaultId);
        assert.equal(vault.validContainer(resealed), true);
        assert.deepEqual([resealed.envelope.opsLimit, resealed.envelope.memLimit], [3, 67108864]);
        const opened = runEngine({ op: "native_decrypt", password: PASSWORD, envelope: resealed.envelope }).reply;
        // Every record leaves with an id, as the desktop seals them; the rest as it was.
        assert.deepEqual(opened.document.entries, entries);
        assert.equal(entries[0].username, "ana2");
        assert.equal(entries[1].title, 7);
        assert.match(entries[1].id, /^[0-9a-f-]{36}$/);
        assert.equal(entries[2], "not a record");
    });

    test("an old envelope without compression opens on both sides", async () => {
        const old = forge(new TextEncoder().encode(DOCUMENT));
        assert.equal(await codec.openEnvelope(sodium, old, PASSWORD), DOCUMENT);
        assert.equal(engineDocument(runEngine({ op: "native_decrypt", password: PASSWORD, envelope: old }).text),
            DOCUMENT);
    });

    test("a large, barely compressible document round trips", async () => {
        const entries = Array.from({ length: 3000 }, (_, index) => ({ id: `id-${index}`,
            password: sodium.to_base64(sodium.randombytes_buf(24)) }));
        const text = JSON.stringify({ model: "kovra-vault-1", entries });
        const envelope = await codec.sealEnvelope(sodium, text, PASSWORD, LOW);
        const opened = runEngine({ op: "native_decrypt", password: PASSWORD, envelope });
        assert.equal(engineDocument(opened.text), text);
        const sealed = runEngine(`{"op":"native_encrypt","password":"${PASSWORD}","document":${text}}`).reply;
        assert.equal(await codec.openEnvelope(sodium, sealed.envelope, PASSWORD), text);
    });
});

const good = await codec.sealEnvelope(sodium, DOCUMENT, PASSWORD, LOW);

describe("refused envelopes", () => {
    test("every changed, added or removed header member", async () => {
        const cases = {
            "format": { ...good, format: "kovra-encrypted-2" },
            "kdf": { ...good, kdf: "argon2i13" },
            "cipher": { ...good, cipher: "chacha20poly1305-ietf" },
            "compression value": { ...good, compression: "zlib" },
            "compression removed": Object.fromEntries(Object.entries(good).filter(([key]) => key !== "compression")),
            "extra member": { ...good, note: "x" },
            "opsLimit changed": { ...good, opsLimit: 2 },
            "opsLimit as text": { ...good, opsLimit: "1" },
            "opsLimit fraction": { ...good, opsLimit: 1.5 },
            "memLimit too low": { ...good, memLimit: 8387584 },
            "memLimit not KiB": { ...good, memLimit: 8388609 },
            "work too high": { ...good, opsLimit: 8, memLimit: 268435456 },
            "salt short": { ...good, salt: sodium.to_base64(new Uint8Array(15), sodium.base64_variants.ORIGINAL) },
            "salt without padding": { ...good, salt: good.salt.replace(/=+$/, "") },
            "salt with white space": { ...good, salt: ` ${good.salt}` },
            "salt url alphabet": { ...good, salt: sodium.to_base64(new Uint8Array(16).fill(0xfb),
                sodium.base64_variants.URLSAFE) },
            "nonce stray bits": { ...good, nonce: `${good.nonce.slice(0, -1)}${good.nonce.endsWith("A") ? "B" : "A"}` },
            "ciphertext short": { ...good, ciphertext: "AAAAAAAAAAAAAAAAAAAA" },
            "ciphertext flipped": { ...good,
                ciphertext: `${good.ciphertext[0] === "A" ? "B" : "A"}${good.ciphertext.slice(1)}` },
            "not an object": [good],
        };
        for (const [name, envelope] of Object.entries(cases)) {
            await assert.rejects(codec.openEnvelope(sodium, envelope, PASSWORD), codec.EnvelopeError, name);
        }
        assert.equal(await codec.openEnvelope(sodium, good, PASSWORD), DOCUMENT);
    });

    test("damaged frames: padding, stream end, length, document shape", async () => {
        const text = new TextEncoder().encode(DOCUMENT);
        const stream = new Uint8Array(deflateSync(text));
        const cases = {
            "non-zero padding": frame(stream, Uint8Array.of(0, 0, 1)),
            "junk after the stream inside N": (() => {
                const longer = new Uint8Array(stream.length + 2);
                longer.set(stream);
                longer.set([7, 7], stream.length);
                return frame(longer);
            })(),
            "truncated stream": frame(stream.subarray(0, stream.length - 5)),
            "length past the end": (() => {
                const bytes = frame(stream);
                new DataView(bytes.buffer).setUint32(0, bytes.length);
                return bytes;
            })(),
            "shorter than the length field": Uint8Array.of(0, 0),
            "an array, not an object": frame(new Uint8Array(deflateSync("[1]"))),
            "raw deflate, no zlib header": frame(new Uint8Array(deflateRawSync(text))),
        };
        for (const [name, plaintext] of Object.entries(cases))
            await assert.rejects(codec.openEnvelope(sodium, forge(plaintext, { compressed: true }), PASSWORD),
                codec.EnvelopeError, name);
        assert.equal(await codec.openEnvelope(sodium, forge(frame(stream), { compressed: true }), PASSWORD),
            DOCUMENT);
        // An old envelope whose plaintext is a frame is no document.
        await refusedOpen(forge(frame(stream)));
    });

    test("a stream inflating past the document limit stops there", async () => {
        const bomb = new Uint8Array(codec.MAX_DOCUMENT + 1).fill(0x20);
        bomb[0] = 0x7b;
        bomb[bomb.length - 1] = 0x7d;
        const stream = new Uint8Array(deflateSync(bomb, { level: 9 }));
        await refusedOpen(forge(frame(stream), { compressed: true }));
    });

    test("the fallback inflater keeps the same rules", () => {
        const text = new TextEncoder().encode(DOCUMENT);
        const stream = new Uint8Array(deflateSync(text));
        assert.deepEqual(codec.inflateFallback(stream, 1 << 20), text);
        assert.equal(codec.inflateFallback(stream, text.length - 1), null);
        assert.equal(codec.inflateFallback(stream.subarray(0, stream.length - 3), 1 << 20), null);
        const junk = new Uint8Array(stream.length + 1);
        junk.set(stream);
        assert.equal(codec.inflateFallback(junk, 1 << 20), null);
        const damaged = stream.slice();
        damaged[damaged.length - 1] ^= 1; // Adler-32
        assert.equal(codec.inflateFallback(damaged, 1 << 20), null);
    });

    test("sealing refuses what is no JSON object text", async () => {
        for (const text of ["[]", "", "{", "x{}"])
            await assert.rejects(codec.sealEnvelope(sodium, text, PASSWORD, LOW), codec.EnvelopeError);
    });
});
