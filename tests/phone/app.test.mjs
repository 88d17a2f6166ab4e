// The phone app end to end in Debian's Chromium, phone-sized and touch: the
// relay (workerd through Miniflare, HTTPS on loopback) serving the app, a
// vault sealed by the desktop's engine on the relay, pairing through the
// address fragment or by the typed code (which only ever travels as the
// bearer credential of /v1/vault), unlock, search, adding a record that the
// engine then finds on the relay, the app opening and unlocking offline, and
// Chromium's own installability check (Lighthouse 12 has none left).
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { buildApp, launchChromium, phoneContext, runEngine, serveRelay } from "./support.mjs";

const PASSWORD = "caballo correcto batería grapa";
const VAULT_ID = randomUUID();
let relay, server, code, browser, context;

async function relayCall(method, body) {
    const response = await fetch(`${server}/v1/vault`, {
        method, body: body && JSON.stringify(body),
        headers: { Authorization: `Bearer ${code}`, "Content-Type": "application/json" },
    });
    return { status: response.status, body: await response.json() };
}

before(async () => {
    ({ relay, server, code } = await serveRelay(buildApp()));
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0"; // the relay's own throw-away certificate, loopback only
    browser = await launchChromium();
    context = await phoneContext(browser);
});

after(async () => {
    await browser?.close();
    relay?.kill();
});

// Every request the browser makes, the service worker's included.
function recordRequests(target) {
    const seen = [];
    target.on("request", async (request) => seen.push({ url: request.url(), headers: await request.allHeaders() }));
    return seen;
}

// The pairing code went out only as the bearer credential of /v1/vault.
function assertCodeOnlyAsBearer(seen) {
    assert.ok(seen.some((request) => new URL(request.url).pathname === "/v1/vault"));
    for (const { url, headers } of seen) {
        const { authorization, ...others } = headers;
        assert.ok(!url.includes(code), url);
        assert.ok(!JSON.stringify(others).includes(code), url);
        if (authorization !== undefined)
            assert.equal(`${new URL(url).pathname} ${authorization}`, `/v1/vault Bearer ${code}`);
    }
}

test("pair by address, unlock, search, add, sync, reopen offline", async () => {
    // The computer's vault on the relay, sealed by the engine.
    const entries = [
        { id: "a1", title: "Correos", username: "ana@correo.es", password: "k7#Qm2!vX9pL4sR8", url: "https://www.correos.es" },
        { id: "b2", title: "Banco Ñandú", username: "ana", password: "p", url: "https://banco.example",
            totp: "JBSWY3DPEHPK3PXP" },
    ];
    const sealed = runEngine({ op: "native_encrypt", password: PASSWORD,
        document: { model: "kovra-vault-1", entries } }).reply;
    const container = { model: "kovra-vault-container-1", vaultId: VAULT_ID, envelope: sealed.envelope };
    assert.equal((await relayCall("PUT", { base: 0, document: container })).status, 200);

    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (message) => message.type() === "error" && problems.push(message.text()));
    const seen = recordRequests(context);
    await page.goto(`${server}/#emparejar=${code}`);
    await page.locator("#unlockView").waitFor({ state: "visible" });
    assert.equal(new URL(page.url()).hash, "", "the code left the address");
    // Nor does the history keep it.
    assert.equal(await page.evaluate(() => history.length), 2);
    await page.goBack();
    assert.equal(page.url(), "about:blank");
    await page.goForward();
    assert.equal(page.url(), `${server}/`);
    await page.locator("#unlockView").waitFor({ state: "visible" });
    await page.fill("#masterPassword", PASSWORD);
    await page.tap("#unlockForm button[type=submit]");
    await page.locator("#list li").first().waitFor();
    assert.deepEqual(await page.locator("#list .label").allTextContents(), ["Correos", "Banco Ñandú"]);

    // Accent- and case-blind search.
    await page.fill("#search", "nandu");
    assert.deepEqual(await page.locator("#list .label").allTextContents(), ["Banco Ñandú"]);
    await page.fill("#search", "");

    // Detail with its one-time code.
    await page.locator("#list li", { hasText: "Banco" }).tap();
    await page.locator("#totpCode").waitFor({ state: "visible" });
    assert.match(await page.locator("#totpCode").textContent(), /^\d{6}$/);
    await page.tap("#backButton");

    // A new record, sealed by the phone and synced.
    await page.tap("#addButton");
    await page.fill("#fieldTitle", "Móvil nuevo");
    await page.fill("#fieldUsername", "pepa");
    await page.fill("#fieldPassword", "s3creta-del-móvil");
    await page.tap("#editForm button[type=submit]");
    await page.waitForFunction(() => document.getElementById("status").textContent.startsWith(
        "Móvil y ordenador sincronizados · versión 2"), null, { timeout: 60000 });
    const stored = (await relayCall("GET")).body;
    assert.equal(stored.version, 2);
    const opened = runEngine({ op: "native_decrypt", password: PASSWORD, envelope: stored.document.envelope }).reply;
    assert.equal(opened.ok, true);
    // The merge orders by id, as the desktop's does.
    assert.deepEqual(opened.document.entries.map((entry) => entry.title).sort(),
        ["Banco Ñandú", "Correos", "Móvil nuevo"]);

    // The installable parts, checked by hand: manifest, service worker.
    const manifest = await page.evaluate(async () => (await fetch("/manifest.webmanifest")).json());
    assert.equal(manifest.display, "standalone");
    assert.ok(manifest.icons.some((icon) => icon.sizes === "512x512" && icon.type === "image/png"));
    await page.evaluate(() => navigator.serviceWorker.ready);

    // Offline: the shell from the service worker, the vault from IndexedDB.
    await context.setOffline(true);
    await page.reload();
    await page.locator("#unlockView").waitFor({ state: "visible" });
    await page.fill("#masterPassword", PASSWORD);
    await page.tap("#unlockForm button[type=submit]");
    await page.locator("#list li", { hasText: "Móvil nuevo" }).waitFor();
    await page.waitForFunction(() => document.getElementById("status").textContent.startsWith(
        "Sincronización pendiente: "));
    await context.setOffline(false);

    // Locking forgets the list.
    await page.tap("#lockButton");
    assert.equal(await page.locator("#list li").count(), 0);
    assert.deepEqual(problems.filter((text) => !/ERR_INTERNET_DISCONNECTED|Failed to fetch|net::/.test(text)), []);
    assertCodeOnlyAsBearer(seen);
});

test("pair by a typed code", async () => {
    const typed = await phoneContext(browser);
    const seen = recordRequests(typed);
    const page = await typed.newPage();
    await page.goto(`${server}/`);
    await page.locator("#pairView").waitFor({ state: "visible" });
    for (const wrong of ["abc", `${code}x`, `${code.slice(0, 42)}+`]) {
        await page.fill("#pairCode", wrong);
        await page.tap("#pairForm button[type=submit]");
        await page.waitForFunction(() => document.getElementById("status").textContent
            === "El código de vinculación no es válido.");
        assert.equal(await page.locator("#pairView").isVisible(), true);
    }
    assert.equal(seen.filter((request) => new URL(request.url).pathname === "/v1/vault").length, 0);

    await page.fill("#pairCode", `  ${code} `);
    await page.tap("#pairForm button[type=submit]");
    await page.locator("#unlockView").waitFor({ state: "visible" });
    assert.equal(await page.locator("#status").textContent(),
        "Zafrela recibida del ordenador · desbloquéala con tu contraseña maestra");
    assert.equal(await page.inputValue("#pairCode"), "");
    await page.fill("#masterPassword", PASSWORD);
    await page.tap("#unlockForm button[type=submit]");
    await page.locator("#list li", { hasText: "Móvil nuevo" }).waitFor();
    await page.waitForFunction(() => document.getElementById("status").textContent
        === "Móvil y ordenador al día · versión 2");
    assertCodeOnlyAsBearer(seen);
    await typed.close();
});

// What Chromium itself checks before it offers to install a web app (a
// profile of its own: it never installs from an incognito one).
test("Chromium finds the app installable", async (t) => {
    const profile = mkdtempSync(join(tmpdir(), "zafrela-phone-profile-"));
    const installing = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium",
        headless: true, args: ["--ignore-certificate-errors", "--no-sandbox"], viewport: { width: 390, height: 844 },
        isMobile: true, hasTouch: true, ignoreHTTPSErrors: true, locale: "es-ES" });
    // The browser first: while it runs it still writes into its profile.
    t.after(async () => {
        await installing.close();
        rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
    });
    const page = await installing.newPage();
    await page.goto(`${server}/`);
    await page.evaluate(() => navigator.serviceWorker.ready);
    const cdp = await installing.newCDPSession(page);
    assert.deepEqual((await cdp.send("Page.getInstallabilityErrors")).installabilityErrors, []);
    const manifest = await cdp.send("Page.getAppManifest");
    assert.equal(manifest.url, `${server}/manifest.webmanifest`);
    assert.deepEqual(manifest.errors, []);
});
