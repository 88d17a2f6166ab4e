// The extension and its host end to end in Debian's Chromium (headless, new
// mode): the unpacked extension with its fixed id, the host registered by
// the per-user command into the profile's NativeMessagingHosts, a local
// HTTPS site, and the stand-in of the program's browser channel. The stand-in
// is kept for what only its request log and scripted answers show cheaply:
// that Zafrela is not even asked (on page load, by trick pages, for logins
// it filled itself, for buttons that send nothing), the form shapes one
// fill after another, the popup's text for each reply, and the mapping of
// the program's refusals to DOMExceptions. Fill, save, passkeys and the
// peer check against the real program are in program.test.mjs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { EXTENSION_ID, PASSWORD, UUID, cleanUp, fillActiveTab, launchChromium, openPopup as popupOf, pause, python, registerHost,
    startHarness, until } from './harness.mjs';

const BROWSER = '/usr/lib/chromium/chromium';
let harness, context, worker, main;
const requests = () => harness.requests();
const forget = () => harness.forget();
const control = (changes) => harness.control(changes);

async function open(url) {
    const page = context.pages()[0];
    await page.goto(url);
    await page.bringToFront();
    return page;
}

// The toolbar button, the menu entry and the key all run this same path.
const fill = () => fillActiveTab(worker);
const openPopup = (page) => popupOf(context, worker, page);

const fields = (page, root = 'document') => page.evaluate((where) => {
    const scope = where === 'document' ? document : window[where];
    return [...scope.querySelectorAll('input')].map((input) => input.value);
}, root);

before(async () => {
    harness = await startHarness();
    main = harness.main;
    ({ context, worker } = await launchChromium());
});

after(() => cleanUp(() => context?.close(), () => harness?.close()));

test('the extension has its fixed id and no network permission', async () => {
    assert.equal(new URL(worker.url()).host, EXTENSION_ID);
    const manifest = await worker.evaluate(() => chrome.runtime.getManifest());
    assert.deepEqual(manifest.host_permissions ?? [], []);
    assert.ok(!manifest.permissions.some((p) => /webRequest|<all_urls>|:\/\//.test(p)));
    // The key that fills, beside the toolbar button and the page's menu.
    const commands = await worker.evaluate(() => chrome.commands.getAll());
    assert.deepEqual(commands.filter((c) => c.name === 'rellenar').map((c) => c.shortcut), ['Alt+Shift+K']);
});

test('fill: asked only on request, into each form shape', async (t) => {
    await t.test('confirmed: a form added after load gets the credential', async () => {
        forget();
        control({ decision: 'accept' });
        const page = await open(main + '/login');
        await page.waitForSelector('input[type=password]');
        // Nothing happens until the user asks.
        await pause(300);
        assert.deepEqual([requests(), await fields(page)], [[], ['', '']]);
        const result = await fill();
        assert.deepEqual(await fields(page), ['ana@ejemplo.es', PASSWORD]);
        assert.equal(result.badge, '');
        const [asked] = requests();
        assert.equal(asked.request.op, 'fill');
        assert.equal(asked.request.origin, main);
        assert.match(asked.request.requestId, UUID);
        // The host is the application's interpreter, started by the browser itself.
        assert.equal(asked.peer.exe, fs.realpathSync(python));
        assert.equal(asked.peer.parentExe, BROWSER);
    });
    await t.test('confirmed: a form in a closed shadow root', async () => {
        const page = await open(main + '/sombra');
        await fill();
        assert.deepEqual(await fields(page, 'sombra'), ['ana@ejemplo.es', PASSWORD]);
    });
    await t.test('confirmed: a page that asks for the user name first gets only that', async () => {
        const page = await open(main + '/paso');
        await fill();
        assert.deepEqual(await fields(page), ['ana@ejemplo.es']);
    });
});

test('the toolbar popup fills and shows what Zafrela answered', async (t) => {
    for (const [decision, values, status] of [
        ['accept', ['ana@ejemplo.es', PASSWORD], 'Inicio de sesión rellenado.|'],
        ['cancel', ['', ''], 'Solicitud cancelada o zafrela bloqueada.|error'],
    ]) {
        await t.test(decision, async () => {
            control({ decision });
            const page = await open(main + '/login');
            await page.waitForSelector('input[type=password]');
            const popup = await openPopup(page);
            assert.equal(await popup.evaluate("document.getElementById('sitio').textContent"), main);
            await popup.evaluate("document.getElementById('rellenar').click()");
            const shown = await until(async () => {
                const text = await popup.evaluate("(e => e.textContent + '|' + e.className)(document.getElementById('estado'))");
                return text !== 'Confirma la solicitud en Zafrela.|' && text !== '|' && text;
            }, 'the status');
            assert.equal(shown, status);
            assert.deepEqual(await fields(page), values);
            await popup.close();
        });
    }
});

const LOCKED = 'Tu zafrela está bloqueada. Desbloquéala en Zafrela y vuelve a intentarlo.';
const popupStatus = (popup) => popup.evaluate("document.getElementById('estado').textContent");
const badge = () => worker.evaluate(async () => {
    const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
    return chrome.action.getBadgeText({ tabId: tab.id });
});

test('locked: the popup asks Zafrela for its unlock prompt, and the next success clears the badge', async () => {
    forget();
    control({ decision: 'accept', locked: true });
    const page = await open(main + '/login');
    await page.waitForSelector('input[type=password]');
    const refused = await fill();
    assert.deepEqual([refused.badge, refused.title], ['!', 'Zafrela: ' + LOCKED]);
    const popup = await openPopup(page);
    assert.equal(await popupStatus(popup), LOCKED);
    assert.equal(await popup.evaluate("document.getElementById('desbloquear').hidden"), false);
    await popup.evaluate("document.getElementById('desbloquear').click()");
    await until(async () => await popupStatus(popup)
        === 'Escribe tu contraseña maestra en la ventana de Zafrela y vuelve a intentarlo.', 'the unlock message');
    assert.equal(await popup.evaluate("document.getElementById('desbloquear').hidden"), true);
    const asked = requests().find((r) => r.request.op === 'unlock_prompt');
    assert.equal(asked.request.origin, main);
    assert.equal(await badge(), '!', 'nothing was done yet');
    await popup.close();

    control({ locked: false });
    const filled = await fill();
    assert.deepEqual([filled.badge, filled.title], ['', 'Zafrela']);
    assert.deepEqual(await fields(page), ['ana@ejemplo.es', PASSWORD]);
});

test("the popup offers once to switch the browser's own password saving off", async () => {
    const saving = () => worker.evaluate(() => chrome.privacy.services.passwordSavingEnabled.get({}));
    assert.deepEqual(await saving(), { levelOfControl: 'controllable_by_this_extension', value: true });
    const page = await open(main + '/login');
    const offered = (popup) => until(() => popup.evaluate('document.body.dataset.oferta'), 'the offer settled');
    let popup = await openPopup(page);
    assert.equal(await offered(popup), 'si');
    await popup.evaluate("document.getElementById('oferta-desactivar').click()");
    await until(async () => (await saving()).value === false, 'the setting off');
    await until(() => popup.evaluate("document.getElementById('oferta-estado').textContent"), 'the note');
    await popup.close();
    assert.equal((await saving()).levelOfControl, 'controlled_by_this_extension');

    // Answered: not offered again, even with the setting back on.
    await worker.evaluate(() => chrome.privacy.services.passwordSavingEnabled.clear({}));
    assert.equal((await saving()).value, true);
    popup = await openPopup(page);
    assert.equal(await offered(popup), 'no');
    await popup.close();
});

test('pages that try to trick a fill get nothing', async (t) => {
    control({ decision: 'accept' });
    for (const [name, url, frame] of [
        ['invisible form', '/invisible'],
        ['zero-opacity body', '/transparente'],
        ['form moved off the page', '/oculto'],
        ['cross-origin iframe with a login form', '/marco', true],
        ['form covered by a cross-origin iframe', '/cubierto'],
    ]) {
        await t.test(name, async () => {
            forget();
            const page = await open(main + url);
            await page.waitForLoadState('load');
            const result = await fill();
            assert.deepEqual(requests(), [], 'Zafrela must not even be asked');
            assert.equal(result.title, 'Zafrela: No hay un formulario de inicio de sesión visible en esta página.');
            const values = frame ? await page.frames()[1].evaluate(() => [...document.querySelectorAll('input')].map((i) => i.value))
                : await fields(page);
            assert.ok(values.every((v) => v === ''), JSON.stringify(values));
        });
    }
});

test('a submitted login is offered to Zafrela', async () => {
    forget();
    const page = await open(main + '/login');
    await page.fill('input[name=usuario]', 'beatriz');
    await page.fill('input[name=clave]', 'Nueva-clave-7');
    await Promise.all([page.waitForURL('**/entrar'), page.click('button')]);
    const saves = await until(() => requests().filter((r) => r.request?.op === 'password_save').length && requests(), 'password_save');
    assert.equal(saves.length, 1);
    const { request } = saves[0];
    assert.deepEqual({ ...request, requestId: undefined },
        { op: 'password_save', origin: main, username: 'beatriz', password: 'Nueva-clave-7', requestId: undefined });
    assert.match(request.requestId, UUID);

    // What Zafrela itself just filled is not new: no second offer.
    forget();
    await open(main + '/login').then((p) => p.waitForSelector('input[type=password]'));
    await fill();
    await Promise.all([page.waitForURL('**/entrar'), page.click('button')]);
    await pause(300);
    assert.deepEqual(requests().map((r) => r.request.op), ['fill']);
});

test('a login sent by script, outside any form, is offered; other buttons are not', async () => {
    forget();
    const page = await open(main + '/app');
    await page.fill('#u', 'carla');
    await page.fill('#p', 'Clave-de-app-3');
    await page.click('#ver');
    await pause(300);
    assert.deepEqual(requests(), []);
    await page.click('#ir');
    const [save] = await until(() => requests().length && requests(), 'password_save');
    assert.deepEqual([save.request.username, save.request.password], ['carla', 'Clave-de-app-3']);
});

// Registered and used here as the set-up of the refusals the real program
// does not give cheaply (a repeated registration, a page's abort, no passkey).
test('a passkey registered and used on the site is accepted by @simplewebauthn/server', async (t) => {
    control({ decision: 'accept' });
    const page = await open(main + '/passkey');
    await t.test('registration', async () => {
        forget();
        const result = await page.evaluate(() => window.registrar());
        assert.deepEqual(result, { verified: true, shape: true });
        const [created] = requests();
        assert.equal(created.request.op, 'passkey_create');
        assert.equal(created.request.origin, main);
        assert.match(created.request.requestId, UUID);
    });
    await t.test('sign-in', async () => {
        assert.deepEqual(await page.evaluate(() => window.entrar()), { verified: true, shape: true, ours: true });
    });
    await t.test('registered again: InvalidStateError', async () => {
        assert.deepEqual(await page.evaluate(() => window.registrar()),
            { failed: 'InvalidStateError', message: 'Esta clave de acceso ya está registrada.' });
    });
    await t.test('aborted by the page: AbortError, and Zafrela is told', async () => {
        forget();
        control({ decision: 'hold' });
        const result = await page.evaluate(() => window.entrar({ abortAfter: 400 }));
        assert.equal(result.failed, 'AbortError');
        const done = await until(() => requests().length === 2 && requests(), 'passkey_cancel');
        const get = done.find((r) => r.request.op === 'passkey_get');
        const cancel = done.find((r) => r.request.op === 'passkey_cancel');
        assert.equal(cancel.request.requestId, get.request.requestId);
        assert.equal(cancel.request.origin, get.request.origin);
        assert.equal(get.reply.error, 'Verificación cancelada o zafrela bloqueada.');
    });
    await t.test('no passkey of Zafrela for the site: the browser handles it', async () => {
        control({ decision: 'accept' });
        const fallback = await open(`https://otra.prueba.test:${harness.site.port}/passkey`);
        const cdp = await context.newCDPSession(fallback);
        await cdp.send('WebAuthn.enable');
        const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: {
            protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
            isUserVerified: true, automaticPresenceSimulation: true } });
        const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
        const credentialId = crypto.randomBytes(16);
        await cdp.send('WebAuthn.addCredential', { authenticatorId, credential: {
            credentialId: credentialId.toString('base64'), isResidentCredential: true, rpId: 'prueba.test',
            privateKey: privateKey.export({ type: 'pkcs8', format: 'der' }).toString('base64'),
            userHandle: Buffer.from('otra').toString('base64'), signCount: 0 } });
        forget();
        const result = await fallback.evaluate(() => window.entrar({ rpId: 'prueba.test' }));
        assert.deepEqual(result, { id: credentialId.toString('base64url'), ours: false, shape: true });
        assert.equal(requests()[0].reply.error, 'No hay una clave de acceso de Zafrela para este sitio.');
    });
});

test('without the program or the host, the message shows at once', async (t) => {
    await harness.stopStandin();
    for (const [name, prepare, message] of [
        ['Zafrela not running', () => {}, 'Zafrela no está abierta. Ábrela, desbloquea tu zafrela y vuelve a intentarlo.'],
        ['host not registered', () => registerHost('--remove'),
            'No se encuentra el conector de Zafrela en este equipo. Instala Zafrela o registra el conector para tu usuario.'],
    ]) {
        await t.test(name, async () => {
            prepare();
            const page = await open(main + '/login');
            await page.waitForSelector('input[type=password]');
            const started = Date.now();
            const result = await fill();
            assert.ok(Date.now() - started < 5000);
            assert.equal(result.title, 'Zafrela: ' + message);
            assert.deepEqual(await fields(page), ['', '']);
        });
    }
});
