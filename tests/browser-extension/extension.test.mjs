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
import { PASSWORD, UUID, cleanUp, fillActiveTab, launchChromium, pause, python, registerHost, startHarness, until } from './harness.mjs';

const EXTENSION_ID = 'klfpkhhiekphikfdhljohoghjnajfgic';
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

// The toolbar button's popup, opened as the button opens it and driven over
// the DevTools protocol (it is not one of the context's pages).
async function openPopup(page) {
    await worker.evaluate(() => chrome.action.openPopup());
    const cdp = await context.newCDPSession(page);
    const target = await until(async () => (await cdp.send('Target.getTargets')).targetInfos
        .find((t) => t.url === `chrome-extension://${EXTENSION_ID}/popup.html`), 'the popup');
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId: target.targetId, flatten: false });
    let last = 0;
    const waiting = new Map();
    cdp.on('Target.receivedMessageFromTarget', (event) => {
        const message = JSON.parse(event.message);
        waiting.get(message.id)?.(message.result?.result?.value);
    });
    const evaluate = (expression) => new Promise((resolve) => {
        const id = ++last;
        waiting.set(id, resolve);
        cdp.send('Target.sendMessageToTarget', { sessionId,
            message: JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }) });
    });
    await until(() => evaluate("document.readyState === 'complete' && document.getElementById('sitio').textContent"), 'popup');
    return { evaluate, close: () => evaluate('window.close()').then(() => cdp.detach()) };
}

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
        ['Zafrela not running', () => {}, 'Zafrela no está abierta.'],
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
