// The phone app and the desktop's own sync client (VaultMobile::Client, run
// by phone_desktop_peer) editing one vault through the relay Worker in
// workerd: changes on either side reach the other, edits of one record on
// both sides leave a conflict copy on both, whichever side merges, and both
// end with the same container as the relay.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { buildApp, launchChromium, phone, phoneContext, serveRelay } from "./support.mjs";

const MASTER = "contraseña maestra de prueba"; // the sync tests' editor stand-in seals with it
const SYNCED = "Móvil y ordenador sincronizados · versión ";
const UP_TO_DATE = "Móvil y ordenador al día · versión ";
let relay, browser, desktop;

// The desktop side: one command, its answer.
function startDesktop() {
    const program = process.env.ZAFRELA_DESKTOP_PEER;
    assert.ok(program, "ZAFRELA_DESKTOP_PEER names the driver");
    const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
    process.on("exit", () => child.kill());
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    return {
        child,
        async send(command) {
            child.stdin.write(`${JSON.stringify(command)}\n`);
            const { value, done } = await lines.next();
            assert.ok(!done, "the desktop driver ended");
            return JSON.parse(value);
        },
    };
}

before(async () => {
    relay = await serveRelay(buildApp());
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0"; // the relay's own throw-away certificate, loopback only
    browser = await launchChromium();
    desktop = startDesktop();
});

after(async () => {
    await browser?.close();
    desktop?.child.stdin.end();
    relay?.relay.kill();
});

const titles = (entries) => entries.map((entry) => entry.title);
const changed = (entries, id, fields) => entries.map((entry) => (entry.id === id ? { ...entry, ...fields } : entry));

test("both sides edit, converge, and keep a conflict copy on both", async () => {
    let pc = await desktop.send({ op: "start", server: relay.server, code: relay.code,
        certificate: relay.certificate, entries: [
            { id: "a1", title: "Correo", username: "ana", password: "uno" },
            { id: "b2", title: "Banco", username: "ana", password: "dos" },
        ] });
    assert.ok(pc.ok);
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${SYNCED}1`);

    const context = await phoneContext(browser);
    const page = await context.newPage();
    await page.goto(`${relay.server}/#emparejar=${relay.code}`);
    await phone.waitStatus(page, "Zafrela recibida del ordenador · desbloquéala con tu contraseña maestra");
    await phone.unlock(page, MASTER);
    assert.deepEqual(await phone.labels(page), ["Correo", "Banco"]);

    // Different records on each side: the phone renames one, the computer adds one.
    await phone.edit(page, "Correo", { title: "Correo postal" });
    await phone.waitStatus(page, `${SYNCED}2`);
    pc = await desktop.send({ op: "edit", entries: [...pc.entries, { id: "c3", title: "Cine", password: "tres" }] });
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${SYNCED}3`);
    assert.deepEqual(titles(pc.entries), ["Correo postal", "Banco", "Cine"]);
    await page.tap("#syncButton");
    await phone.waitStatus(page, `${UP_TO_DATE}3`);
    assert.deepEqual(await phone.labels(page), ["Correo postal", "Banco", "Cine"]);

    // One record on both sides, the phone first: the computer's merge keeps
    // the phone's version under the id and its own as the conflict copy.
    await phone.edit(page, "Banco", { password: "del-móvil" });
    await phone.waitStatus(page, `${SYNCED}4`);
    pc = await desktop.send({ op: "edit", entries: changed(pc.entries, "b2", { password: "del-ordenador" }) });
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${SYNCED}5 · 1 conflicto: se guardó una copia`);
    const bank = pc.entries.filter((entry) => entry.title.startsWith("Banco"));
    assert.deepEqual(bank.map((entry) => [entry.title, entry.password]).sort(),
        [["Banco (conflicto)", "del-ordenador"], ["Banco", "del-móvil"]]);
    await page.tap("#syncButton");
    await phone.waitStatus(page, `${UP_TO_DATE}5`);
    assert.deepEqual(await phone.labels(page), titles(pc.entries));

    // The computer first: the phone's merge keeps the computer's version and
    // its own as the conflict copy; the computer takes the result over.
    pc = await desktop.send({ op: "edit", entries: changed(pc.entries, "a1", { password: "ordenador-2" }) });
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${SYNCED}6`);
    await phone.edit(page, "Correo postal", { password: "móvil-2" });
    await phone.waitStatus(page, `${SYNCED}7`);
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${UP_TO_DATE}7`);
    const mail = pc.entries.filter((entry) => entry.title.startsWith("Correo postal"));
    assert.deepEqual(mail.map((entry) => [entry.title, entry.password]).sort(),
        [["Correo postal (conflicto)", "móvil-2"], ["Correo postal", "ordenador-2"]]);

    // Converged: the same records in the same order, the same container on
    // the phone, on the computer and on the relay.
    assert.deepEqual(await phone.labels(page), titles(pc.entries));
    assert.equal(pc.entries.length, 5);
    assert.deepEqual(await phone.stored(page, "container"), pc.container);
    const served = await (await fetch(`${relay.server}/v1/vault`,
        { headers: { Authorization: `Bearer ${relay.code}` } })).json();
    assert.deepEqual(served, { version: 7, document: pc.container });
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${UP_TO_DATE}7`);
    await page.tap("#syncButton");
    await phone.waitStatus(page, `${UP_TO_DATE}7`);

    // Locked, the computer keeps its envelope and asks for the password; once
    // unlocked it takes the phone's change.
    const before = pc.container;
    pc = await desktop.send({ op: "lock" });
    await phone.edit(page, "Cine", { notes: "desde el móvil" });
    await phone.waitStatus(page, `${SYNCED}8`);
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.label, "Desbloquea para validar los cambios del móvil");
    assert.deepEqual(pc.container, before);
    pc = await desktop.send({ op: "unlock" });
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${UP_TO_DATE}8`);
    assert.equal(pc.entries.find((entry) => entry.id === "c3").notes, "desde el móvil");

    // Reopened and locked, the phone takes the computer's newer container.
    pc = await desktop.send({ op: "edit", entries: changed(pc.entries, "c3", { title: "Cine de verano" }) });
    pc = await desktop.send({ op: "cycle" });
    assert.equal(pc.status, `${SYNCED}9`);
    await page.reload();
    await phone.waitStatus(page, "Actualizada desde el ordenador · Zafrela bloqueada");
    assert.deepEqual(await phone.stored(page, "container"), pc.container);
    await phone.unlock(page, MASTER);
    await phone.waitStatus(page, `${UP_TO_DATE}9`);
    assert.deepEqual(await phone.labels(page), titles(pc.entries));
    await context.close();
});
