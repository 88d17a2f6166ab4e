// Shared by the phone app's tests: the app built as the relay serves it (in a
// folder of its own per test file), libsodium from that build, and the
// desktop's crypto engine run as the program runs it.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

export const source = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const python = process.env.ZAFRELA_PYTHON ?? join(source, "build/python/bin/python3");
const engine = join(source, "bridge/native_crypto.py");

// The build, removed when the process ends.
export function buildApp() {
    const folder = mkdtempSync(join(tmpdir(), "zafrela-phone-"));
    process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
    const out = join(folder, "app");
    execFileSync(process.execPath, [join(source, "phone/build.mjs"), out], { stdio: ["ignore", "ignore", "inherit"] });
    return out;
}

export async function loadApp(modules) {
    const out = buildApp();
    const sodium = (await import(pathToFileURL(join(out, "js/vendor/libsodium-wrappers.mjs")))).default;
    await sodium.ready;
    const loaded = { out, sodium };
    for (const name of modules)
        loaded[name] = await import(pathToFileURL(join(out, "js", `${name}.js`)));
    return loaded;
}

// One engine request; the reply's raw text and its parsed form.
export function runEngine(request, { lowCost = true } = {}) {
    const env = { ...process.env };
    if (lowCost)
        env.ZAFRELA_TEST_KDF_COST = "low";
    else
        delete env.ZAFRELA_TEST_KDF_COST;
    const done = spawnSync(python, [engine], { input: typeof request === "string" ? request : JSON.stringify(request),
        env, timeout: 120000 });
    if (done.status !== 0)
        throw new Error(`engine exited with ${done.status}: ${done.stderr}`);
    const text = done.stdout.toString("utf8");
    return { text, reply: JSON.parse(text) };
}

// The worked vectors, read from the format's own page.
export function envelopeVectors() {
    const page = readFileSync(join(source, "docs/envelope.md"), "utf8");
    return [...page.matchAll(/```json\n([\s\S]*?)```/g)].map((match) => JSON.parse(match[1]));
}

export function hex(bytes) {
    return Buffer.from(bytes).toString("hex");
}

// The relay Worker in workerd serving the built app over HTTPS on loopback:
// {relay, server, code, codes, certificate}; it ends with the process.
export async function serveRelay(app, extra = []) {
    const relay = spawn(process.execPath, [join(source, "relay/bin/serve-test.mjs"), "--port", "0", "--assets", app,
        ...extra], { cwd: join(source, "relay"), stdio: ["ignore", "pipe", "inherit"] });
    process.on("exit", () => relay.kill());
    const line = await new Promise((resolve) => createInterface({ input: relay.stdout }).once("line", resolve));
    return { relay, ...JSON.parse(line) };
}

// Debian's Chromium, headless; contexts phone-sized and touch, trusting the
// test relays' throw-away certificates (loopback only).
export async function launchChromium() {
    return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
        args: ["--ignore-certificate-errors", "--no-sandbox"] });
}

export function phoneContext(browser, options = {}) {
    return browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
        deviceScaleFactor: 3, ignoreHTTPSErrors: true, locale: "es-ES", ...options });
}

// Helpers on a page of the app.
export const phone = {
    async waitStatus(page, text, timeout = 60000) {
        await page.waitForFunction((wanted) => document.getElementById("status").textContent === wanted, text,
            { timeout });
    },
    status: (page) => page.locator("#status").textContent(),
    labels: (page) => page.locator("#list .label").allTextContents(),
    async unlock(page, password) {
        await page.fill("#masterPassword", password);
        await page.tap("#unlockForm button[type=submit]");
        await page.locator("#listView").waitFor({ state: "visible" });
    },
    // Opens the record labelled exactly `label` and saves `fields` into it.
    async edit(page, label, fields) {
        await page.locator("#list li").filter({ has: page.locator(".label", { hasText: new RegExp(`^${escape(label)}$`) }) })
            .tap();
        await page.tap("#editButton");
        for (const [name, value] of Object.entries(fields))
            await page.fill(`#field${name[0].toUpperCase()}${name.slice(1)}`, value);
        await page.tap("#editForm button[type=submit]");
    },
    // What the app keeps in IndexedDB under `key`.
    stored: (page, key) => page.evaluate((name) => new Promise((resolve, reject) => {
        const request = indexedDB.open("zafrela");
        request.onerror = () => reject(request.error);
        request.onsuccess = () => {
            const get = request.result.transaction("state").objectStore("state").get(name);
            get.onsuccess = () => {
                request.result.close();
                resolve(get.result);
            };
            get.onerror = () => reject(get.error);
        };
    }), key),
};

function escape(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}
