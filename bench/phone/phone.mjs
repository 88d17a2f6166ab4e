// node phone.mjs CONTAINER-FILE PASSWORD ROUNDS: the browser half of
// bench_phone (which seals the vault and times native libsodium). Serves the
// built app from the relay in workerd with the container stored, opens it in
// headless Chromium as a phone, and prints one JSON line of milliseconds:
// {"kdf": [..], "unlock": [..], "keystroke": [..], "frame": [..]}
// kdf: Argon2id (3 passes, 64 MiB) in the app's WebAssembly libsodium;
// unlock: from submitting the master password until the first rows are
// painted; keystroke: one key in the search field until its list is laid
// out; frame: the same until the next frame is painted.
import { readFileSync } from "node:fs";
import { buildApp, launchChromium, phoneContext, serveRelay } from "../../tests/phone/support.mjs";

const [containerFile, password, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 5);
const container = JSON.parse(readFileSync(containerFile, "utf8"));

const relay = await serveRelay(buildApp());
process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0"; // the relay's own throw-away certificate, loopback only
const stored = await fetch(`${relay.server}/v1/vault`, { method: "PUT",
    headers: { Authorization: `Bearer ${relay.code}`, "Content-Type": "application/json" },
    body: JSON.stringify({ base: 0, document: container }) });
if (stored.status !== 200)
    throw new Error(`the relay refused the vault: HTTP ${stored.status}`);

const browser = await launchChromium();
try {
    const page = await (await phoneContext(browser)).newPage();
    await page.goto(`${relay.server}/#emparejar=${relay.code}`);
    await page.locator("#unlockView").waitFor({ state: "visible", timeout: 120000 });

    const kdf = await page.evaluate(async (count) => {
        const { sodium } = await import("/js/vault.js");
        const library = await sodium();
        const salt = library.randombytes_buf(library.crypto_pwhash_SALTBYTES);
        const times = [];
        for (let index = 0; index < count; ++index) {
            const start = performance.now();
            library.crypto_pwhash(32, "contraseña de medida", salt, 3, 67108864, library.crypto_pwhash_ALG_ARGON2ID13);
            times.push(performance.now() - start);
        }
        return times;
    }, rounds);

    const unlock = [];
    for (let index = 0; index < rounds; ++index) {
        unlock.push(await page.evaluate((secret) => new Promise((resolve) => {
            const list = document.getElementById("list");
            let start = 0;
            const observer = new MutationObserver(() => {
                if (list.children.length === 0)
                    return;
                observer.disconnect();
                // Painted: the frame after the one that laid the rows out.
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
            });
            observer.observe(list, { childList: true });
            document.getElementById("masterPassword").value = secret;
            start = performance.now();
            document.getElementById("unlockForm").requestSubmit();
        }), password));
        await page.waitForFunction(() => !document.getElementById("status").textContent.startsWith("Abriendo"));
        // The sync that follows an unlock ends before the next lock.
        await page.waitForFunction(() => /versión \d+$/.test(document.getElementById("status").textContent),
            null, { timeout: 120000 });
        if (index + 1 < rounds)
            await page.tap("#lockButton");
    }

    // Typing a word and taking it back, one key at a time.
    const keys = [..."correo", ...Array(6).fill("Backspace"), ..."ana.1", ...Array(5).fill("Backspace")];
    const keystroke = [], frame = [];
    for (const key of keys) {
        const [laid, painted] = await page.evaluate((pressed) => new Promise((resolve) => {
            const field = document.getElementById("search");
            const start = performance.now();
            field.value = pressed === "Backspace" ? field.value.slice(0, -1) : field.value + pressed;
            field.dispatchEvent(new Event("input", { bubbles: true }));
            void document.getElementById("list").getBoundingClientRect(); // style and layout now
            const laidOut = performance.now() - start;
            requestAnimationFrame(() => setTimeout(() => resolve([laidOut, performance.now() - start])));
        }), key);
        keystroke.push(laid);
        frame.push(painted);
    }
    process.stdout.write(`${JSON.stringify({ kdf, unlock, keystroke, frame })}\n`);
} finally {
    await browser.close();
    relay.relay.kill();
}
