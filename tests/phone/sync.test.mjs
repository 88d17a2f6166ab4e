// The app's sync cycle in Chromium against a relay that misbehaves on
// purpose (hostile.mjs): a relay gone back is refused with nothing merged or
// uploaded, a 409 is retried and loses nothing, another vault is never
// overwritten, an empty relay waits for the computer's vault, and changes
// made while a request is in flight survive.
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { after, before, test } from "node:test";
import { gate, hostileRelay } from "./hostile.mjs";
import { buildApp, launchChromium, phone, phoneContext, runEngine } from "./support.mjs";

const PASSWORD = "caballo correcto batería grapa";
const CODE = randomBytes(32).toString("base64url");
const SYNCED = "Móvil y ordenador sincronizados · versión ";
const UP_TO_DATE = "Móvil y ordenador al día · versión ";
const OLDER = "El servidor devolvió una versión anterior; no se aplica.";
const CORREO = { id: "a1", title: "Correo", username: "ana", password: "k7#Qm2!vX9pL4sR8" };
let app, browser;

before(async () => {
    app = buildApp();
    browser = await launchChromium();
});

after(async () => {
    await browser?.close();
});

function container(vaultId, entries) {
    const sealed = runEngine({ op: "native_encrypt", password: PASSWORD,
        document: { model: "kovra-vault-1", entries } }).reply;
    return { model: "kovra-vault-container-1", vaultId, envelope: sealed.envelope };
}

function entriesOf(document) {
    const opened = runEngine({ op: "native_decrypt", password: PASSWORD, envelope: document.envelope }).reply;
    assert.equal(opened.ok, true);
    return opened.document.entries;
}

// A phone paired with a relay that holds the computer's vault at version 1,
// unlocked and in step with it.
async function pairedPhone(t, entries = [CORREO]) {
    const vaultId = randomUUID();
    const relay = await hostileRelay(app, CODE);
    relay.store(container(vaultId, entries));
    const context = await phoneContext(browser);
    t.after(async () => {
        await context.close();
        await relay.close();
    });
    const page = await context.newPage();
    await page.goto(`${relay.server}/#emparejar=${CODE}`);
    await page.locator("#unlockView").waitFor({ state: "visible" });
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `${UP_TO_DATE}1`);
    return { vaultId, relay, page };
}

async function addRecord(page, title) {
    await page.tap("#addButton");
    await page.fill("#fieldTitle", title);
    await page.fill("#fieldPassword", `clave de ${title}`);
    await page.tap("#editForm button[type=submit]");
}

async function until(condition) {
    for (let tries = 0; !condition(); ++tries) {
        assert.ok(tries < 600, "waited 30 s");
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

test("a relay gone back is refused: nothing merged, taken or uploaded", async (t) => {
    const { relay, page } = await pairedPhone(t);
    const first = relay.reply();
    await addRecord(page, "Móvil");
    await phone.waitStatus(page, `${SYNCED}2`);
    const second = JSON.parse(relay.reply());
    const kept = { container: await phone.stored(page, "container"), base: await phone.stored(page, "base"),
        agreed: await phone.stored(page, "agreed") };
    const older = JSON.parse(first).document;

    // Merged, version 1 would delete "Móvil" (untouched here since the base).
    const replays = {
        "an older version": `{"version":1,"document":${JSON.stringify(older)}}`,
        "the agreed version with other bytes": `{"version":2,"document":${JSON.stringify(older)}}`,
        "the agreed version emptied": '{"version":2}',
        "a version rewound to none": '{"version":0}',
    };
    for (const [name, text] of Object.entries(replays)) {
        const puts = relay.puts().length;
        relay.next.GET = () => ({ status: 200, text });
        await page.evaluate(() => {
            document.getElementById("status").textContent = "";
        });
        await page.tap("#syncButton");
        await phone.waitStatus(page, OLDER);
        assert.equal(relay.puts().length, puts, name);
        assert.deepEqual((await phone.labels(page)).sort(), ["Correo", "Móvil"], name);
        assert.deepEqual({ container: await phone.stored(page, "container"), base: await phone.stored(page, "base"),
            agreed: await phone.stored(page, "agreed") }, kept, name);
    }

    // A PUT answered with a version that is not newer is no store either.
    relay.next.PUT = () => ({ status: 200, text: '{"version":2}' });
    await phone.edit(page, "Móvil", { username: "pepa" });
    await phone.waitStatus(page, OLDER);
    assert.deepEqual((await phone.stored(page, "agreed")).version, 2);
    assert.deepEqual(JSON.parse(relay.reply()), second);

    // The relay as it was: the edit goes up.
    await page.tap("#syncButton");
    await phone.waitStatus(page, `${SYNCED}3`);
    const up = entriesOf(JSON.parse(relay.reply()).document);
    assert.deepEqual(up.map((entry) => [entry.title, entry.username]).sort(), [["Correo", "ana"], ["Móvil", "pepa"]]);
});

test("a 409 is retried at once against the newer state, losing nothing", async (t) => {
    const { vaultId, relay, page } = await pairedPhone(t);
    const third = container(vaultId, [CORREO, { id: "t3", title: "Tercero", password: "de otro" }]);
    // Another device stores between the phone's GET and its PUT.
    relay.next.PUT = () => {
        relay.store(third);
        return undefined;
    };
    await addRecord(page, "Móvil");
    await phone.waitStatus(page, `${SYNCED}3`);
    const puts = relay.log.filter((entry) => entry.method === "PUT").map((entry) => JSON.parse(entry.body).base);
    assert.deepEqual(puts, [1, 2]);
    const stored = JSON.parse(relay.reply());
    assert.deepEqual(entriesOf(stored.document).map((entry) => entry.title).sort(), ["Correo", "Móvil", "Tercero"]);
    assert.deepEqual(await phone.stored(page, "container"), stored.document);
    assert.deepEqual((await phone.labels(page)).sort(), ["Correo", "Móvil", "Tercero"]);
});

test("a relay that stays in conflict is not asked again and again", async (t) => {
    const { relay, page } = await pairedPhone(t);
    let refused = 0;
    const refuse = () => {
        ++refused;
        relay.next.PUT = refuse;
        return { status: 409, text: '{"error":"base is not the current version"}' };
    };
    relay.next.PUT = refuse;
    await addRecord(page, "Móvil");
    await phone.waitStatus(page, "Cambios simultáneos; se reintentará sin sobrescribir.");
    await page.waitForTimeout(500);
    assert.equal(refused, 2);
    assert.deepEqual((await phone.labels(page)).sort(), ["Correo", "Móvil"]);
});

test("a vault of another id is never overwritten", async (t) => {
    const { relay, page } = await pairedPhone(t);
    const before = await phone.stored(page, "container");
    relay.store(container(randomUUID(), [{ id: "z9", title: "Ajena", password: "x" }]));
    const foreign = relay.reply();
    await page.tap("#syncButton");
    await phone.waitStatus(page, "El servidor contiene otra zafrela; no se sobrescribe.");
    assert.deepEqual(await phone.stored(page, "container"), before);
    await addRecord(page, "Móvil");
    await phone.waitStatus(page, "El servidor contiene otra zafrela; no se sobrescribe.");
    assert.equal(relay.puts().length, 0);
    assert.equal(relay.reply(), foreign);
    assert.deepEqual((await phone.labels(page)).sort(), ["Correo", "Móvil"]);
});

// Only the computer makes the vault: on an empty relay the phone says so,
// offers nothing else and stores nothing, and takes the vault once there.
test("an empty relay: the phone waits for the computer's vault, then takes it", async (t) => {
    const relay = await hostileRelay(app, CODE);
    const context = await phoneContext(browser);
    t.after(async () => {
        await context.close();
        await relay.close();
    });
    const page = await context.newPage();
    await page.goto(`${relay.server}/#emparejar=${CODE}`);
    await phone.waitStatus(page, "El servidor aún no tiene la zafrela: sincroniza primero desde el ordenador.");
    assert.equal(await page.locator("#pairView").isVisible(), true);
    assert.equal(await page.locator("input[type=password]:visible").count(), 0);
    assert.equal(relay.puts().length, 0);

    relay.store(container(randomUUID(), [CORREO]));
    await page.reload();
    await page.locator("#unlockView").waitFor({ state: "visible" });
    await phone.waitStatus(page, "Zafrela recibida del ordenador · desbloquéala con tu contraseña maestra");
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `${UP_TO_DATE}1`);
    assert.deepEqual(await phone.labels(page), ["Correo"]);
    assert.deepEqual(await phone.stored(page, "container"), JSON.parse(relay.reply()).document);
    assert.equal(relay.puts().length, 0);
});

// The user edits while the cycle's GET or PUT is in flight.
for (const held of ["GET", "PUT"]) {
    test(`an edit while the ${held} is in flight survives`, async (t) => {
        const { vaultId, relay, page } = await pairedPhone(t);
        const hold = gate();
        let arrived = false;
        relay.next[held] = async () => {
            arrived = true;
            await hold.opened;
            return undefined;
        };
        if (held === "GET") {
            relay.store(container(vaultId, [CORREO, { id: "t3", title: "Tercero", password: "de otro" }]));
            await page.tap("#syncButton");
        } else {
            await phone.edit(page, "Correo", { title: "Correo 1" });
        }
        await until(() => arrived);
        await phone.edit(page, held === "GET" ? "Correo" : "Correo 1", { username: "nueva" });
        await page.locator("#listView").waitFor({ state: "visible" });
        hold.open();
        await phone.waitStatus(page, `${SYNCED}3`);
        const stored = JSON.parse(relay.reply());
        const expected = held === "GET" ? [["Correo", "nueva"], ["Tercero", undefined]] : [["Correo 1", "nueva"]];
        assert.deepEqual(entriesOf(stored.document).map((entry) => [entry.title, entry.username]), expected);
        assert.deepEqual(await phone.stored(page, "container"), stored.document);
        assert.deepEqual(await phone.labels(page), expected.map(([title]) => title));
        await page.tap("#syncButton");
        await phone.waitStatus(page, `${UP_TO_DATE}3`);
    });
}

// Locked (reopened, nothing typed yet), the phone syncs what it can without
// the password: the computer's newer container over an unchanged one, or its
// own sealed changes onto a relay unchanged since the base.
test("locked, the phone takes the computer's newer container or uploads its own, and says which", async (t) => {
    const { vaultId, relay, page } = await pairedPhone(t);
    const reopen = async (text) => {
        await page.reload();
        await page.locator("#unlockView").waitFor({ state: "visible" });
        await phone.waitStatus(page, text);
    };
    const tercero = { id: "t3", title: "Tercero", password: "de otro" };
    relay.store(container(vaultId, [CORREO, tercero]));
    await reopen("Actualizada desde el ordenador · Zafrela bloqueada");
    assert.deepEqual(await phone.stored(page, "container"), JSON.parse(relay.reply()).document);
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `${UP_TO_DATE}2`);
    assert.deepEqual(await phone.labels(page), ["Correo", "Tercero"]);

    // Nothing new: the same words as the computer's for a locked cycle.
    await reopen("Actualizada desde el ordenador · Zafrela bloqueada");
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `${UP_TO_DATE}2`);

    // Its own change, made offline, goes up sealed as it is.
    await page.context().setOffline(true);
    await phone.edit(page, "Tercero", { username: "pepa" });
    await phone.waitStatus(page, "Sincronización pendiente: sin conexión");
    await page.context().setOffline(false);
    await reopen(`${SYNCED}3`);
    assert.deepEqual(JSON.parse(relay.reply()).document, await phone.stored(page, "container"));

    // Its own change and the computer's: they wait for the password.
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `${UP_TO_DATE}3`);
    await page.context().setOffline(true);
    await phone.edit(page, "Correo", { username: "ana2" });
    await phone.waitStatus(page, "Sincronización pendiente: sin conexión");
    await page.context().setOffline(false);
    relay.store(container(vaultId, [CORREO, { ...tercero, username: "pepa", notes: "del ordenador" }]));
    const puts = relay.puts().length;
    await reopen("Desbloquea Zafrela para combinar los cambios del ordenador.");
    assert.equal(relay.puts().length, puts);
    await phone.unlock(page, PASSWORD);
    await phone.waitStatus(page, `${SYNCED}5`);
    assert.deepEqual(entriesOf(JSON.parse(relay.reply()).document).map((entry) => [entry.username, entry.notes]),
        [["ana2", ""], ["pepa", "del ordenador"]]);
});

test("a long list is laid out a page at a time as its end scrolls near", async (t) => {
    const many = Array.from({ length: 500 }, (_, index) => ({ id: `r${String(index).padStart(3, "0")}`,
        title: `Registro ${index}`, username: `usuario${index}`, password: "x" }));
    const { page } = await pairedPhone(t, many);
    const shown = () => page.locator("#list li").count();
    const first = await shown();
    assert.ok(first > 0 && first < 500, `${first} rows at first`);
    for (let tries = 0; (await shown()) < 500; ++tries) {
        assert.ok(tries < 100, "the list stopped growing");
        await page.locator("#list li").last().scrollIntoViewIfNeeded();
        await page.mouse.wheel(0, 2000);
    }
    assert.equal(await page.locator("#listMore").isHidden(), true);
    assert.equal((await phone.labels(page)).at(-1), "Registro 499");
    // A search looks through every record, not the rows laid out.
    await page.fill("#search", "usuario499");
    assert.deepEqual(await phone.labels(page), ["Registro 499"]);
    await page.fill("#search", "");
    assert.equal(await shown(), first);
});

// A cycle that began locked ends after the user unlocked: what it fetched
// must reach the open list, or the next change would drop the computer's.
test("an unlock during a locked cycle's GET ends with the computer's records in the list", async (t) => {
    const { vaultId, relay, page } = await pairedPhone(t);
    relay.store(container(vaultId, [CORREO, { id: "t3", title: "Tercero", password: "de otro" }]));
    const hold = gate();
    let arrived = false;
    relay.next.GET = async () => {
        arrived = true;
        await hold.opened;
        return undefined;
    };
    await page.reload();
    await page.locator("#unlockView").waitFor({ state: "visible" });
    await until(() => arrived);
    await phone.unlock(page, PASSWORD);
    assert.deepEqual(await phone.labels(page), ["Correo"]);
    hold.open();
    await phone.waitStatus(page, `${UP_TO_DATE}2`);
    assert.equal(await page.locator("#listView").isVisible(), true);
    assert.deepEqual(await phone.labels(page), ["Correo", "Tercero"]);
    await phone.edit(page, "Correo", { username: "ana2" });
    await phone.waitStatus(page, `${SYNCED}3`);
    assert.deepEqual(entriesOf(JSON.parse(relay.reply()).document).map((entry) => entry.title), ["Correo", "Tercero"]);
});

// A cycle that takes the computer's list while a record is open: the edit
// and the deletion apply to that record, wherever the list now has it.
test("a record open while a cycle brings the computer's list is the one edited or deleted", async (t) => {
    const { vaultId, relay, page } = await pairedPhone(t);
    const BEFORE = { id: "0b", title: "Antes", username: "del ordenador", password: "x" };
    const LATER = { id: "0c", title: "Después", password: "y" };
    // Holds the next GET until the record is open, with the computer's
    // records stored meanwhile, placed before it.
    const heldCycle = async (entries) => {
        relay.store(container(vaultId, entries));
        const hold = gate();
        let arrived = false;
        relay.next.GET = async () => {
            arrived = true;
            await hold.opened;
            return undefined;
        };
        await page.tap("#syncButton");
        await until(() => arrived);
        return hold;
    };

    let hold = await heldCycle([BEFORE, CORREO]);
    await page.locator("#list li", { hasText: "Correo" }).tap();
    await page.tap("#editButton");
    await page.fill("#fieldUsername", "ana2");
    hold.open();
    await phone.waitStatus(page, `${UP_TO_DATE}2`);
    await page.tap("#editForm button[type=submit]");
    await phone.waitStatus(page, `${SYNCED}3`);
    assert.deepEqual(entriesOf(JSON.parse(relay.reply()).document).map((entry) => [entry.title, entry.username]),
        [["Antes", "del ordenador"], ["Correo", "ana2"]]);

    // In the order of ids that a merge gives, so that taking it uploads nothing.
    hold = await heldCycle([...entriesOf(JSON.parse(relay.reply()).document), LATER]
        .sort((one, other) => (one.id < other.id ? -1 : 1)));
    await page.locator("#list li", { hasText: "Correo" }).tap();
    hold.open();
    await phone.waitStatus(page, `${UP_TO_DATE}4`);
    page.once("dialog", (dialog) => dialog.accept());
    await page.tap("#deleteButton");
    await phone.waitStatus(page, `${SYNCED}5`);
    assert.deepEqual(entriesOf(JSON.parse(relay.reply()).document).map((entry) => entry.title), ["Antes", "Después"]);
});
