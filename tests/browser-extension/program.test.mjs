// The extension and its host end to end in Debian's Chromium against the real
// Zafrela: the program from the build folder under Xvfb with a vault made
// through its window, each request confirmed or cancelled in the program's
// own dialog with xdotool. openbox manages the screen, where Chromium shows
// its window.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { EXTENSION_ID, PASSWORD, build, cleanUp, fillActiveTab, launchChromium, openPopup, registerHost, startSiteHarness,
    until } from './harness.mjs';
import { FILL_DIALOG, SAVE_DIALOG, activeWindow, startProgram, startWindowManager, xdotool } from './program.mjs';

let harness, manager, program, context, worker, main;
const fill = () => fillActiveTab(worker);

async function open(url) {
    const page = context.pages()[0];
    await page.goto(url);
    await page.bringToFront();
    return page;
}

async function loginPage() {
    const page = await open(main + '/login');
    await page.waitForSelector('input[type=password]');
    return page;
}

const fields = (page) => page.evaluate(() => [...document.querySelectorAll('input')].map((input) => input.value));

before(async () => {
    harness = await startSiteHarness();
    main = harness.main;
    registerHost();
    manager = await startWindowManager();
    program = await startProgram();
    ({ context, worker } = await launchChromium({ headless: false }));
});

after(() => cleanUp(() => context?.close(), () => program?.stop(), () => manager?.stop(), () => harness?.close()));

test('a submitted login creates the record that a confirmed fill then gives back', async (t) => {
    await t.test('save confirmed in Zafrela', async () => {
        const sealed = fs.statSync(program.vault).mtimeMs;
        const page = await loginPage();
        await page.fill('input[name=usuario]', 'ana@ejemplo.es');
        await page.fill('input[name=clave]', PASSWORD);
        await Promise.all([page.waitForURL('**/entrar'), page.click('button')]);
        await program.answer(SAVE_DIALOG);
        // Sealed into the vault file at once.
        await until(() => fs.statSync(program.vault).mtimeMs !== sealed, 'the vault file written', 30000);
    });
    await t.test('fill confirmed: the page gets the saved login', async () => {
        const page = await loginPage();
        const [result] = await Promise.all([fill(), program.answer(FILL_DIALOG)]);
        assert.deepEqual(await fields(page), ['ana@ejemplo.es', PASSWORD]);
        assert.equal(result.badge, '');
    });
    await t.test('fill cancelled: the page gets nothing and the message shows', async () => {
        const page = await loginPage();
        const [result] = await Promise.all([fill(), program.answer(FILL_DIALOG, { cancel: true })]);
        assert.deepEqual(await fields(page), ['', '']);
        assert.equal(result.badge, '!');
        assert.equal(result.title, 'Zafrela: Solicitud cancelada o zafrela bloqueada.');
    });
    await t.test('another site: nothing of this one', async () => {
        await open(harness.other + '/login').then((page) => page.waitForSelector('input[type=password]'));
        const result = await fill();
        assert.equal(result.title, 'Zafrela: No hay credenciales para este sitio exacto.');
    });
});

// The confirmation comes up active by itself, and once answered the browser
// window that asked is active again, as the window manager reports it.
test('a confirmation is the active window, then the browser window gets the focus back', async () => {
    const page = await loginPage();
    const [browser] = xdotool('search', '--onlyvisible', '--class', '^Chromium$').split('\n').filter(Boolean);
    assert.ok(browser, "Chromium's window");
    xdotool('windowactivate', browser); // as the user's click on it
    await until(() => activeWindow() === browser, "Chromium's window active");
    await Promise.all([fill(), program.answer(FILL_DIALOG,
        { whileShown: (dialog) => until(() => activeWindow() === dialog, 'the confirmation active') })]);
    assert.deepEqual(await fields(page), ['ana@ejemplo.es', PASSWORD]);
    await until(() => activeWindow() === browser, "Chromium's window active again");
});

test('a passkey registered and used on the site is accepted by @simplewebauthn/server', async (t) => {
    const page = await open(main + '/passkey');
    const USE = 'Usar clave de acceso de Zafrela';
    await t.test('registered after confirmation with the master password', async () => {
        const [created] = await Promise.all([page.evaluate(() => window.registrar()),
            program.answer('Guardar clave de acceso en Zafrela', { master: true })]);
        assert.deepEqual(created, { verified: true, shape: true });
    });
    await t.test('used after confirmation', async () => {
        const [used] = await Promise.all([page.evaluate(() => window.entrar()), program.answer(USE, { master: true })]);
        assert.deepEqual(used, { verified: true, shape: true, ours: true });
    });
    await t.test('cancelled in Zafrela: NotAllowedError with its message', async () => {
        const [refused] = await Promise.all([page.evaluate(() => window.entrar()), program.answer(USE, { cancel: true })]);
        assert.deepEqual(refused, { failed: 'NotAllowedError', message: 'Verificación cancelada o zafrela bloqueada.' });
    });
    await t.test('registered again for the same account: the new passkey replaces the stored one', async () => {
        const passkeys = () => program.records().filter((r) => r.credentialType === 'passkey');
        const [before] = passkeys();
        const [created] = await Promise.all([page.evaluate(() => window.registrar({ again: true })),
            program.answer('Guardar clave de acceso en Zafrela', { master: true })]);
        assert.deepEqual(created, { verified: true, shape: true });
        const after = await until(() => {
            const now = passkeys();
            return now.length === 1 && now[0].passkey.credentialId !== before.passkey.credentialId && now;
        }, 'the replaced passkey in the vault file', 30000);
        assert.equal(after[0].id, before.id);
        assert.equal(after[0].passkey.userHandle, before.passkey.userHandle);
        // The site now knows only the new one, and it signs in.
        const [used] = await Promise.all([page.evaluate(() => window.entrar()), program.answer(USE, { master: true })]);
        assert.deepEqual(used, { verified: true, shape: true, ours: true });
    });
});

// Chromium's own chain is admitted above (every reply came from the
// program); the same host started otherwise is refused before any dialog.
test("the program's peer check refuses the host not started by the browser", async (t) => {
    const launcher = path.join(build, 'bridge/zafrela-browser-host');
    const script = path.join(harness.work, 'lanzar.sh');
    fs.writeFileSync(script, `#!/bin/sh\n"${launcher}" "$@"\nexit $?\n`, { mode: 0o755 });
    const request = Buffer.from(JSON.stringify({ op: 'fill', origin: main, requestId: crypto.randomUUID() }));
    const framed = Buffer.concat([Buffer.alloc(4), request]);
    framed.writeUInt32LE(request.length);
    for (const [name, command] of [['started by another program', launcher], ['started by a shell script', script]]) {
        await t.test(name, () => {
            const done = spawnSync(command, [`chrome-extension://${EXTENSION_ID}/`], { input: framed, timeout: 20000 });
            const reply = JSON.parse(done.stdout.subarray(4).toString());
            assert.deepEqual(reply, { ok: false, error: 'Zafrela cerró la conexión sin responder: puede que no admita este navegador.' });
            assert.ok(!program.showing(FILL_DIALOG));
        });
    }
});

// Locked, the program answers so, and the popup's button brings its unlock
// prompt forward; the next success clears the red badge.
test('locked: the popup brings the unlock prompt, and the next fill clears the badge', async () => {
    const LOCKED = 'Zafrela: Tu zafrela está bloqueada. Desbloquéala en Zafrela y vuelve a intentarlo.';
    // Another site in a tab of its own, which Zafrela has nothing for
    // either way, tells when a lock or an unlock is in.
    const probe = await context.newPage();
    await probe.goto(harness.other + '/login');
    await probe.waitForSelector('input[type=password]');
    const probeSays = (title, what) => until(async () => {
        await probe.bringToFront();
        return (await fill()).title === title;
    }, what, 60000);
    await program.lock();
    await probeSays(LOCKED, 'the locked vault');
    const page = await loginPage();
    const refused = await fill();
    assert.deepEqual([refused.badge, refused.title], ['!', LOCKED]);

    const popup = await openPopup(context, worker, page);
    await popup.evaluate("document.getElementById('desbloquear').click()");
    await program.unlock();
    await popup.close();
    await probeSays('Zafrela: No hay credenciales para este sitio exacto.', 'the unlocked vault');
    await probe.close();
    await page.bringToFront();
    const [filled] = await Promise.all([fill(), program.answer(FILL_DIALOG)]);
    assert.deepEqual(await fields(page), ['ana@ejemplo.es', PASSWORD]);
    assert.deepEqual([filled.badge, filled.title], ['', 'Zafrela']);
});
