// One-time codes against oathtool's, at RFC 6238's times and others, for
// each algorithm and length.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { loadApp } from "./support.mjs";

const { totp } = await loadApp(["totp"]);
const KEYS = { SHA1: "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", SHA256: "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA",
    SHA512: "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA" };
const TIMES = [59, 1111111109, 1111111111, 1234567890, 2000000000, 20000000000];

test("codes equal oathtool's", async () => {
    for (const [algorithm, key] of Object.entries(KEYS)) {
        for (const digits of [6, 8]) {
            for (const seconds of TIMES) {
                const secret = totp.parseSecret(`otpauth://totp/x?secret=${key}&algorithm=${algorithm}&digits=${digits}`);
                const expected = execFileSync("oathtool", [`--totp=${algorithm}`, "-b", "-d", String(digits), "-N",
                    `@${seconds}`, key], { encoding: "utf8" }).trim();
                assert.equal(await totp.code(secret, seconds), expected, `${algorithm} ${digits} @${seconds}`);
            }
        }
    }
    // A plain Base32 key, spaced and in lower case, is SHA-1, 6 digits, 30 s.
    const plain = totp.parseSecret("jbsw y3dp ehpk 3pxp");
    assert.equal(await totp.code(plain, 1234567890),
        execFileSync("oathtool", ["--totp", "-b", "-N", "@1234567890", "JBSWY3DPEHPK3PXP"], { encoding: "utf8" }).trim());
});

test("unusable secrets", () => {
    for (const text of ["", "JBSWY3DP", "JBSWY3DPEHPK3PX1", "otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP",
        "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=5"])
        assert.equal(totp.parseSecret(text), null, text);
});
