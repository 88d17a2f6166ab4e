// A vault made on the phone and a new master password set there, in
// Chromium against the relay in workerd: both sealed as the desktop seals
// them, so that the desktop's engine opens what the relay holds; the
// desktop's texts for a short or repeated-wrong password; and a new password
// kept only once the relay holds it (a relay changed by the computer, one
// offline, one answering a failure after storing or without storing, all
// against a relay in Node that misbehaves on purpose).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, test } from "node:test";
import { hostileRelay } from "./hostile.mjs";
import { buildApp, launchChromium, phone, phoneContext, runEngine, serveRelay } from "./support.mjs";

const PASSWORD = "caballo correcto batería grapa";
const FRESH = "otra contraseña maestra ñ 🔑";
const SYNCED = "Móvil y ordenador sincronizados · versión ";
const CHANGED = "Contraseña maestra cambiada.";
const NOT_CHANGED = "No se cambió la contraseña maestra: ";
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
let app, browser;

before(async () => {
    app = buildApp();
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0"; // the relays' own throw-away certificates, loopback only
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
});

function engineOpen(envelope, password) {
    return runEngine({ op: "native_decrypt", password, envelope }).reply;
}

async function relayDocument(server, code) {
    const response = await fetch(`${server}/v1/vault`, { headers: { Authorization: `Bearer ${code}` } });
    return response.json();
}

async function newPage(t) {
    const context = await phoneContext(browser);
    t.after(() => context.close());
    return { context, page: await context.newPage() };
}

async function fillPasswords(page, form, first, second) {
    const [one, two] = form === "#createForm" ? ["#createPassword", "#createRepeat"] : ["#newPassword", "#repeatPassword"];
    await page.fill(one, first);
    await page.fill(two, second);
    await page.tap(`${form} button[type=submit]`);
}

async function addRecord(page, title) {
    await page.tap("#addButton");
    await page.fill("#fieldTitle", title);
    await page.fill("#fieldPassword", `clave de ${title}`);
    await page.tap("#editForm button[type=submit]");
}

async function changePassword(page, password) {
    await page.tap("#passwordButton");
    await fillPasswords(page, "#passwordForm", password, password);
}

async function relock(page, password) {
    await page.tap("#lockButton");
    await page.fill("#masterPassword", password);
    await page.tap("#unlockForm button[type=submit]");
}

test("a vault made on the phone, then a new master password, open in the desktop's engine", async (t) => {
    const { relay, server, code } = await serveRelay(app);
    t.after(() => relay.kill());
    const { context, page } = await newPage(t);
    await page.goto(`${server}/#emparejar=${code}`);
    await phone.waitStatus(page,
        "El servidor aún no tiene la zafrela: sincroniza primero desde el ordenador o crea una nueva aquí.");
    assert.equal(await page.locator("#createForm").isVisible(), true);

    for (const [first, second, text] of [
        ["once letras", "once letras", "Usa al menos 12 caracteres."],
        // Twelve UTF-16 units, as the desktop counts: enough.
        [PASSWORD, `${PASSWORD} `, "Las contraseñas no coinciden."],
    ]) {
        await fillPasswords(page, "#createForm", first, second);
        await phone.waitStatus(page, text);
        assert.equal(await page.locator("#createForm").isVisible(), true);
    }
    await fillPasswords(page, "#createForm", PASSWORD, PASSWORD);
    await phone.waitStatus(page, `${SYNCED}1`);
    assert.equal(await page.locator("#listView").isVisible(), true);
    await addRecord(page, "Primera");
    await phone.waitStatus(page, `${SYNCED}2`);

    let stored = await relayDocument(server, code);
    assert.deepEqual(Object.keys(stored.document).sort(), ["envelope", "model", "vaultId"]);
    assert.equal(stored.document.model, "kovra-vault-container-1");
    assert.match(stored.document.vaultId, UUID);
    assert.deepEqual(await phone.stored(page, "container"), stored.document);
    const envelope = stored.document.envelope;
    assert.deepEqual([envelope.opsLimit, envelope.memLimit, envelope.compression], [3, 67108864, "zlib-padme"]);
    let opened = engineOpen(envelope, PASSWORD);
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.equal(opened.document.model, "kovra-vault-1");
    assert.deepEqual(opened.document.entries.map((entry) => entry.title), ["Primera"]);
    assert.match(opened.document.entries[0].id, UUID);

    // The new password: the same checks, then the relay's copy resealed.
    await page.tap("#passwordButton");
    for (const [first, second, text] of [["corta", "corta", "Usa al menos 12 caracteres."],
        [FRESH, `${FRESH}x`, "Las contraseñas no coinciden."]]) {
        await fillPasswords(page, "#passwordForm", first, second);
        await phone.waitStatus(page, text);
        assert.equal((await relayDocument(server, code)).version, 2);
    }
    await page.tap("#cancelPassword");

    // Offline, nothing changes.
    await context.setOffline(true);
    await changePassword(page, FRESH);
    await phone.waitStatus(page, `${NOT_CHANGED}sin conexión`);
    await context.setOffline(false);
    await relock(page, PASSWORD);
    await page.locator("#list li", { hasText: "Primera" }).waitFor();

    await changePassword(page, FRESH);
    await phone.waitStatus(page, CHANGED);
    assert.equal(await page.locator("#listView").isVisible(), true);
    stored = await relayDocument(server, code);
    assert.equal(stored.version, 3);
    assert.deepEqual(await phone.stored(page, "container"), stored.document);
    assert.equal(engineOpen(stored.document.envelope, PASSWORD).ok, false);
    opened = engineOpen(stored.document.envelope, FRESH);
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.deepEqual(opened.document.entries.map((entry) => entry.title), ["Primera"]);

    // The phone goes on with the new password alone.
    await relock(page, PASSWORD);
    await phone.waitStatus(page, "Contraseña incorrecta, archivo alterado o cifrado no disponible.");
    await page.fill("#masterPassword", FRESH);
    await page.tap("#unlockForm button[type=submit]");
    await page.locator("#list li", { hasText: "Primera" }).waitFor();
    await addRecord(page, "Segunda");
    await phone.waitStatus(page, `${SYNCED}4`);
    opened = engineOpen((await relayDocument(server, code)).document.envelope, FRESH);
    assert.deepEqual(opened.document.entries.map((entry) => entry.title).sort(), ["Primera", "Segunda"]);
});

// A phone that made its vault on a relay in Node, with one record, in step.
async function madeOnPhone(t) {
    const code = randomBytes(32).toString("base64url");
    const relay = await hostileRelay(app, code);
    t.after(() => relay.close());
    const { page } = await newPage(t);
    await page.goto(`${relay.server}/#emparejar=${code}`);
    await page.locator("#createForm").waitFor({ state: "visible" });
    await fillPasswords(page, "#createForm", PASSWORD, PASSWORD);
    await phone.waitStatus(page, `${SYNCED}1`);
    await addRecord(page, "Primera");
    await phone.waitStatus(page, `${SYNCED}2`);
    return { relay, page };
}

const relayEntries = (relay, password) => {
    const opened = engineOpen(JSON.parse(relay.reply()).document.envelope, password);
    assert.equal(opened.ok, true, JSON.stringify(opened));
    return opened.document.entries.map((entry) => entry.title).sort();
};

test("the computer stored meanwhile: its changes merge first, the password stays if it goes on", async (t) => {
    const { relay, page } = await madeOnPhone(t);
    // The computer adds records, sealed with the password it knows, in the
    // order of ids that a merge gives (so that taking them uploads nothing).
    const computerStores = (password, title) => {
        const current = JSON.parse(relay.reply()).document;
        const entries = [...engineOpen(current.envelope, password).document.entries, { id: `pc-${title}`, title }]
            .sort((one, other) => (one.id < other.id ? -1 : 1));
        const sealed = runEngine({ op: "native_encrypt", password, document: { model: "kovra-vault-1", entries } })
            .reply;
        relay.store({ ...current, envelope: sealed.envelope });
    };

    // Before the phone's GET: merged, then changed.
    computerStores(PASSWORD, "Ordenador");
    await changePassword(page, FRESH);
    await phone.waitStatus(page, CHANGED);
    assert.deepEqual(await phone.labels(page), ["Primera", "Ordenador"]);
    assert.equal(relay.version, 4);
    assert.deepEqual(relayEntries(relay, FRESH), ["Ordenador", "Primera"]);

    // Between its GET and its PUT, each time: the password stays.
    let races = 2;
    const race = () => {
        computerStores(FRESH, `Carrera ${races}`);
        if (--races > 0)
            relay.next.PUT = race;
        return undefined; // judged on the newer version: 409
    };
    relay.next.PUT = race;
    await changePassword(page, PASSWORD);
    await phone.waitStatus(page, `${NOT_CHANGED}el ordenador guardó cambios; sincroniza y vuelve a intentarlo`);
    assert.deepEqual(relayEntries(relay, FRESH), ["Carrera 1", "Carrera 2", "Ordenador", "Primera"]);
    await page.tap("#syncButton");
    await phone.waitStatus(page, `Móvil y ordenador al día · versión ${relay.version}`);
    assert.deepEqual((await phone.labels(page)).sort(), ["Carrera 1", "Carrera 2", "Ordenador", "Primera"]);
    await relock(page, FRESH);
    await page.locator("#list li", { hasText: "Carrera 1" }).waitFor();
});

test("a failure answered after the relay stored keeps the new password; one without storing, the old", async (t) => {
    const { relay, page } = await madeOnPhone(t);
    relay.next.PUT = () => ({ status: 503, text: "{}" });
    await changePassword(page, FRESH);
    await phone.waitStatus(page, `${NOT_CHANGED}HTTP 503`);
    assert.equal(relay.version, 2);
    await relock(page, PASSWORD);
    await page.locator("#list li", { hasText: "Primera" }).waitFor();

    relay.next.PUT = (body) => {
        relay.store(JSON.parse(body).document);
        return { status: 502, text: "" };
    };
    await changePassword(page, FRESH);
    await phone.waitStatus(page, CHANGED);
    assert.deepEqual(await phone.stored(page, "container"), JSON.parse(relay.reply()).document);
    assert.deepEqual(relayEntries(relay, FRESH), ["Primera"]);
    await relock(page, FRESH);
    await page.locator("#list li", { hasText: "Primera" }).waitFor();
});
