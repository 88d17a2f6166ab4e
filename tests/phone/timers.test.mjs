// The app's timers in Chromium on a fake clock: the copied text wiped from
// the clipboard 20 seconds later if it is still there (on the page's return
// when it was hidden then), the vault locked after five minutes hidden, and
// the sync cycle every 20 seconds while unlocked and visible.
// Visibility is emulated in the page (headless Chromium never hides one).
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { after, before, test } from "node:test";
import { hostileRelay } from "./hostile.mjs";
import { buildApp, launchChromium, phone, phoneContext, runEngine } from "./support.mjs";

const PASSWORD = "caballo correcto batería grapa";
const CODE = randomBytes(32).toString("base64url");
const SECRET = "k7#Qm2!vX9pL4sR8";
let relay, browser, vaultId;

before(async () => {
    relay = await hostileRelay(buildApp(), CODE);
    const sealed = runEngine({ op: "native_encrypt", password: PASSWORD, document: { model: "kovra-vault-1",
        entries: [{ id: "a1", title: "Correo", username: "ana@correo.es", password: SECRET }] } }).reply;
    vaultId = randomUUID();
    relay.store({ model: "kovra-vault-container-1", vaultId, envelope: sealed.envelope });
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
    await relay?.close();
});

// An unlocked phone on a fake clock, in a context that may use the clipboard.
async function unlockedPhone(t) {
    const context = await phoneContext(browser, { permissions: ["clipboard-read", "clipboard-write"] });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(`${relay.server}/#emparejar=${CODE}`);
    await page.locator("#unlockView").waitFor({ state: "visible" });
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `Móvil y ordenador al día · versión ${relay.version}`);
    return page;
}

function setHidden(page, hidden) {
    return page.evaluate((value) => {
        Object.defineProperty(document, "visibilityState", { configurable: true,
            get: () => (value ? "hidden" : "visible") });
        Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
        document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
// Waits (in real time) until the clipboard holds `text`.
async function clipboardBecomes(page, text) {
    for (let tries = 0; (await clipboard(page)) !== text; ++tries) {
        assert.ok(tries < 100, `the clipboard never held ${JSON.stringify(text)}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}
const writeClipboard = (page, text) => page.evaluate((value) => navigator.clipboard.writeText(value), text);

async function copyFromDetail(page, button) {
    await page.locator("#list li").first().tap();
    await page.tap(button);
    await phone.waitStatus(page, "Copiado · se borrará en 20 segundos");
    await page.tap("#backButton");
}

test("the clipboard is wiped 20 seconds after a copy, and only of the copied text", async (t) => {
    const page = await unlockedPhone(t);
    await copyFromDetail(page, "#copyPassword");
    assert.equal(await clipboard(page), SECRET);
    await page.clock.runFor(19000);
    assert.equal(await clipboard(page), SECRET);
    await page.clock.runFor(1000);
    await clipboardBecomes(page, "");

    // Something the user copied since stays.
    await copyFromDetail(page, "#copyUser");
    await writeClipboard(page, "otra cosa");
    await page.clock.runFor(21000);
    assert.equal(await clipboard(page), "otra cosa");

    // A second copy restarts the count.
    await copyFromDetail(page, "#copyPassword");
    await page.clock.runFor(10000);
    await copyFromDetail(page, "#copyUser");
    await page.clock.runFor(15000);
    assert.equal(await clipboard(page), "ana@correo.es");
    await page.clock.runFor(5000);
    await clipboardBecomes(page, "");
});

test("hidden when the 20 seconds end, the clipboard is wiped on the page's return", async (t) => {
    const page = await unlockedPhone(t);
    await copyFromDetail(page, "#copyPassword");
    await setHidden(page, true);
    await page.clock.runFor(60000);
    assert.equal(await clipboard(page), SECRET, "a hidden page leaves the clipboard alone");
    await setHidden(page, false);
    await clipboardBecomes(page, "");

    // Unless the user copied something else meanwhile.
    await copyFromDetail(page, "#copyPassword");
    await setHidden(page, true);
    await page.clock.runFor(30000);
    await writeClipboard(page, "otra cosa");
    await setHidden(page, false);
    await page.clock.runFor(1000);
    assert.equal(await clipboard(page), "otra cosa");
});

test("five minutes hidden lock the vault", async (t) => {
    const page = await unlockedPhone(t);
    // Shorter stays hidden do not.
    await setHidden(page, true);
    await page.clock.runFor(4 * 60000 + 50000);
    await setHidden(page, false);
    assert.equal(await page.locator("#listView").isVisible(), true);

    // Timers running while hidden lock it there.
    await setHidden(page, true);
    await page.clock.runFor(5 * 60000 + 10000);
    await page.locator("#unlockView").waitFor({ state: "visible" });
    assert.equal(await page.locator("#list li").count(), 0);
    assert.equal(await phone.status(page), "Zafrela bloqueada");
    await setHidden(page, false);

    // Timers stopped while hidden (the clock jumps): it locks on the return.
    await phone.unlock(page, PASSWORD);
    await setHidden(page, true);
    await page.clock.setSystemTime(await page.evaluate(() => Date.now()) + 6 * 60000);
    await setHidden(page, false);
    await page.locator("#unlockView").waitFor({ state: "visible" });
    assert.equal(await page.locator("#list li").count(), 0);
});

test("a cycle still in conflict after its retry is tried again 20 seconds later", async (t) => {
    const page = await unlockedPhone(t);
    let refusals = 2;
    const refuse = () => {
        if (--refusals > 0)
            relay.next.PUT = refuse;
        return { status: 409, text: '{"error":"base is not the current version"}' };
    };
    relay.next.PUT = refuse;
    const puts = relay.puts().length;
    await page.tap("#addButton");
    await page.fill("#fieldTitle", "Móvil");
    await page.tap("#editForm button[type=submit]");
    await phone.waitStatus(page, "Cambios simultáneos; se reintentará sin sobrescribir.");
    for (let tries = 0; relay.puts().length < puts + 2; ++tries) {
        assert.ok(tries < 100, "the retry at once never came");
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.waitForTimeout(300); // the cycle ends, setting its timer
    await page.clock.runFor(19000);
    assert.equal(relay.puts().length, puts + 2);
    await page.clock.runFor(1000);
    await phone.waitStatus(page, "Móvil y ordenador sincronizados · versión 2");
    assert.equal(relay.puts().length, puts + 3);
});

const gets = () => relay.log.filter((entry) => entry.method === "GET" && entry.path === "/v1/vault").length;
// Waits (in real time) until the relay has had `count` GETs of the vault.
async function getsReach(count) {
    for (let tries = 0; gets() < count; ++tries) {
        assert.ok(tries < 200, `the relay had ${gets()} GETs, not ${count}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}
// Lets the page run what is due, then checks no cycle began.
async function noCycleSince(page, count) {
    await page.waitForTimeout(300);
    assert.equal(gets(), count);
}

test("unlocked and visible, the app syncs every 20 seconds; hidden or locked, it does not", async (t) => {
    const page = await unlockedPhone(t);
    await page.waitForTimeout(300); // the cycle ends, setting its timer
    let count = gets();
    await page.clock.runFor(19000);
    await noCycleSince(page, count);

    // The computer's change arrives with the next cycle, and says so.
    const sealed = runEngine({ op: "native_encrypt", password: PASSWORD, document: { model: "kovra-vault-1",
        entries: [{ id: "a1", title: "Correo", username: "ana@correo.es", password: SECRET },
            { id: "b2", title: "Del ordenador", password: "x" }] } }).reply;
    const version = relay.store({ model: "kovra-vault-container-1", vaultId, envelope: sealed.envelope });
    await page.clock.runFor(1000);
    await phone.waitStatus(page, `Móvil y ordenador al día · versión ${version}`);
    assert.deepEqual(await phone.labels(page), ["Correo", "Del ordenador"]);
    count = gets();

    // A cycle that finds nothing new leaves what the person did on the line.
    await copyFromDetail(page, "#copyUser");
    await page.clock.runFor(20000);
    await getsReach(count + 1);
    await page.waitForTimeout(300);
    assert.equal(await phone.status(page), "Copiado · se borrará en 20 segundos");
    count = gets();

    // Hidden: no cycle, however long; back on screen: one at once.
    await setHidden(page, true);
    await page.clock.runFor(60000);
    await noCycleSince(page, count);
    await setHidden(page, false);
    await getsReach(count + 1);
    await page.waitForTimeout(300);
    count = gets();

    // Locked: none either.
    await page.tap("#lockButton");
    await page.clock.runFor(60000);
    await noCycleSince(page, count);

    // Unlocked again: it syncs at once and every 20 seconds from then on.
    await phone.unlock(page, PASSWORD);
    await getsReach(count + 1);
    await page.waitForTimeout(300);
    await page.clock.runFor(20000);
    await getsReach(count + 2);
});
