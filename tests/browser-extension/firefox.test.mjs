// The same extension in Debian's Firefox ESR (its window under openbox in the
// test's X server, driven over WebDriver BiDi by puppeteer-core), installed
// as a temporary add-on, with the host registered by the per-user command in
// ~/.mozilla/native-messaging-hosts;
// first against the stand-in of the program's channel (its log shows what
// Firefox sent and which process sent it), then against the real program.
// The fill is asked for with the extension's own key, through the element
// that Firefox's window holds for it (reached with system access, as a
// key press from the test cannot reach the browser's shortcuts).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { PASSWORD, UUID, cleanUp, extension, pause, python, startHarness, until } from './harness.mjs';
import { FILL_DIALOG, SAVE_DIALOG, activeWindow, startProgram, startWindowManager, xdotool } from './program.mjs';

const FIREFOX = '/usr/lib/firefox-esr/firefox-esr';
let harness, manager, browser, page, program;

before(async () => {
    harness = await startHarness();
    manager = await startWindowManager();
    const profile = path.join(harness.work, 'firefox');
    fs.mkdirSync(profile);
    browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: '/usr/bin/firefox-esr',
        headless: false,
        acceptInsecureCerts: true,
        args: ['--remote-allow-system-access'],
        userDataDir: profile,
        extraPrefsFirefox: {
            // A temporary add-on from a folder, as about:debugging loads it.
            'xpinstall.signatures.required': false,
            'network.dns.forceResolve': '127.0.0.1',
            // The browser's own password saving on, as out of the box.
            'signon.rememberSignons': true,
        },
    });
    const installed = await browser.installExtension(extension);
    assert.equal(installed.id ?? installed, 'zafrela@brandolix.es');
    page = await browser.newPage();
});

// Runs an expression in the browser window itself, with system access.
async function inBrowserWindow(expression) {
    const tree = await browser.connection.send('browsingContext.getTree', { 'moz:scope': 'chrome' });
    const window = tree.result.contexts.find((c) => c.url === 'chrome://browser/content/browser.xhtml');
    const done = await browser.connection.send('script.evaluate', { target: { context: window.context },
        awaitPromise: false, expression });
    return done.result.result?.value;
}

// Alt+Shift+K, as the browser window handles it.
const pressFillKey = () => inBrowserWindow(
    "document.getElementById('ext-keyset-id-zafrela_brandolix_es').firstElementChild.doCommand()");

// The extension's popup page in a background tab, opened by the browser
// window (a page may not navigate to it) and driven over WebDriver BiDi,
// where the extension's API is at hand: a test cannot open the toolbar's
// panel. The site's tab stays the active one.
async function extensionPage() {
    const host = await inBrowserWindow("WebExtensionPolicy.getByID('zafrela@brandolix.es').mozExtensionHostname");
    const url = `moz-extension://${host}/popup.html`;
    await inBrowserWindow(`gBrowser.addTab(${JSON.stringify(url)},
        { triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal() }); null`);
    const context = await until(async () => (await browser.connection.send('browsingContext.getTree', {}))
        .result.contexts.find((c) => c.url === url)?.context, 'the extension page');
    // The expression's value, given back as JSON.
    const evaluate = async (expression) => {
        const done = await browser.connection.send('script.evaluate', { target: { context }, awaitPromise: true,
            expression: `(async () => JSON.stringify(await (${expression})))()` });
        const value = done.result.result?.value;
        return value === undefined ? undefined : JSON.parse(value);
    };
    await until(() => evaluate("document.readyState === 'complete'"), 'the extension page loaded');
    return { evaluate, close: () => browser.connection.send('browsingContext.close', { context }) };
}

// What the extension shows for the active tab, the test's site: the
// popup's state and the badge.
const siteState = (extension) => extension.evaluate(`(async () => {
    const [site] = await browser.tabs.query({ active: true, currentWindow: true });
    const key = 'estado:' + site.id;
    return { tabId: site.id, state: (await browser.storage.session.get(key))[key] ?? null,
        badge: await browser.action.getBadgeText({ tabId: site.id }) };
})()`);

const fields = () => page.evaluate(() => [...document.querySelectorAll('input')].map((input) => input.value));

after(() => cleanUp(() => browser?.close(), () => program?.stop(), () => manager?.stop(), () => harness?.close()));

test('a passkey registered and used in Firefox is accepted by @simplewebauthn/server', async () => {
    harness.forget();
    await page.goto(harness.main + '/passkey');
    assert.deepEqual(await page.evaluate(() => window.registrar()), { verified: true, shape: true });
    assert.deepEqual(await page.evaluate(() => window.entrar()), { verified: true, shape: true, ours: true });
    const [created, used] = harness.requests();
    assert.deepEqual([created.request.op, used.request.op], ['passkey_create', 'passkey_get']);
    assert.equal(created.request.origin, harness.main);
    assert.match(used.request.requestId, UUID);
    // Firefox starts the application's interpreter itself.
    assert.equal(created.peer.exe, fs.realpathSync(python));
    assert.equal(created.peer.parentExe, FIREFOX);
});

test('a submitted login is offered to Zafrela from Firefox', async () => {
    harness.forget();
    await page.goto(harness.main + '/login');
    await page.waitForSelector('input[type=password]');
    await page.type('input[name=usuario]', 'dora');
    await page.type('input[name=clave]', 'Clave-zorro-5');
    await Promise.all([page.waitForNavigation(), page.click('button')]);
    const [save] = await until(() => harness.requests().length && harness.requests(), 'password_save');
    assert.deepEqual([save.request.op, save.request.origin, save.request.username, save.request.password],
        ['password_save', harness.main, 'dora', 'Clave-zorro-5']);
});

test('the fill key in Firefox: the credential after confirmation, nothing otherwise', async (t) => {
    for (const [name, url, decision, expected, asked] of [
        ['confirmed', '/login', 'accept', ['ana@ejemplo.es', PASSWORD], true],
        ['cancelled', '/login', 'cancel', ['', ''], true],
        ['zero-opacity body', '/transparente', 'accept', ['', ''], false],
    ]) {
        await t.test(name, async () => {
            harness.forget();
            harness.control({ decision });
            await page.goto(harness.main + url);
            await page.waitForSelector('input[type=password]');
            await pressFillKey();
            if (asked) {
                const [request] = await until(() => harness.requests().length && harness.requests(), 'fill');
                assert.equal(request.request.origin, harness.main);
                assert.equal(request.peer.parentExe, FIREFOX);
                await until(async () => (await fields()).join() === expected.join(), 'the fields: ' + expected);
                if (decision !== 'accept')
                    await pause(500);
            } else {
                await pause(500);
                assert.deepEqual(harness.requests(), []);
            }
            assert.deepEqual(await fields(), expected);
        });
    }
});

test('locked in Firefox: the unlock request, and the next success clears the badge', async () => {
    harness.forget();
    harness.control({ decision: 'accept', locked: true });
    await page.goto(harness.main + '/login');
    await page.waitForSelector('input[type=password]');
    await pressFillKey();
    const extension = await extensionPage();
    try {
        const locked = await until(async () => {
            const now = await siteState(extension);
            return now.state?.locked && now;
        }, 'the locked state');
        assert.equal(locked.state.text, 'Tu zafrela está bloqueada. Desbloquéala en Zafrela y vuelve a intentarlo.');
        assert.equal(locked.badge, '!');
        // What the popup's unlock button runs.
        await extension.evaluate(`browser.runtime.getBackgroundPage().then((page) => page.askUnlock(${locked.tabId}))`);
        const asked = harness.requests().find((r) => r.request.op === 'unlock_prompt');
        assert.equal(asked.request.origin, harness.main);
        assert.equal(asked.peer.parentExe, FIREFOX);
        const unlocking = await siteState(extension);
        assert.equal(unlocking.state.text, 'Escribe tu contraseña maestra en la ventana de Zafrela y vuelve a intentarlo.');
        assert.equal(unlocking.badge, '!');

        harness.control({ locked: false });
        await pressFillKey();
        await until(async () => (await fields()).join() === 'ana@ejemplo.es,' + PASSWORD, 'the filled fields');
        await until(async () => (await siteState(extension)).badge === '', 'the badge cleared');
    } finally {
        await extension.close();
    }
});

test("Firefox: the offer to switch its own password saving off, once", async () => {
    let extension = await extensionPage();
    const saving = () => extension.evaluate('browser.privacy.services.passwordSavingEnabled.get({})');
    const offered = () => until(() => extension.evaluate('document.body.dataset.oferta'), 'the offer settled');
    try {
        assert.deepEqual(await saving(), { levelOfControl: 'controllable_by_this_extension', value: true });
        assert.equal(await offered(), 'si');
        await extension.evaluate("document.getElementById('oferta-desactivar').click()");
        await until(async () => (await saving()).value === false, 'the setting off');
    } finally {
        await extension.close();
    }
    // Answered: not offered again.
    extension = await extensionPage();
    try {
        assert.equal(await offered(), 'no');
    } finally {
        await extension.close();
    }
});

// The real program last, in the stand-in's place: its peer check admits
// Firefox's chain, and its dialogs decide.
test('with the real Zafrela: a login saved from Firefox fills after confirmation', async () => {
    await harness.stopStandin();
    program = await startProgram();
    const login = async () => {
        await page.goto(harness.main + '/login');
        await page.waitForSelector('input[type=password]');
    };
    await program.whenShown(SAVE_DIALOG, async () => {
        await login();
        await page.type('input[name=usuario]', 'elena');
        await page.type('input[name=clave]', 'Clave-real-9');
        await Promise.all([page.waitForNavigation(), page.click('button')]);
    });
    await program.answer(SAVE_DIALOG);
    const [firefox] = xdotool('search', '--onlyvisible', '--class', '^firefox-esr$').split('\n').filter(Boolean);
    assert.ok(firefox, "Firefox's window");
    await program.whenShown(FILL_DIALOG, async () => {
        await login();
        xdotool('windowactivate', firefox);
        await until(() => activeWindow() === firefox, "Firefox's window active");
        await pressFillKey();
    });
    await program.answer(FILL_DIALOG,
        { whileShown: (dialog) => until(() => activeWindow() === dialog, 'the confirmation active') });
    await until(async () => (await fields()).join() === 'elena,Clave-real-9', 'the filled fields');
    await until(() => activeWindow() === firefox, "Firefox's window active again");
});

test('with the real Zafrela: a passkey registered again from Firefox replaces its twin', async () => {
    const SAVE_PASSKEY = 'Guardar clave de acceso en Zafrela';
    const passkeys = () => program.records().filter((r) => r.credentialType === 'passkey');
    await page.goto(harness.main + '/passkey');
    const register = async () => {
        const [created] = await Promise.all([page.evaluate(() => window.registrar({ again: true })),
            program.answer(SAVE_PASSKEY, { master: true })]);
        assert.deepEqual(created, { verified: true, shape: true });
    };
    await register();
    const [first] = await until(() => passkeys().length === 1 && passkeys(), 'the new passkey in the vault file', 30000);
    await register();
    const [second] = await until(() => {
        const now = passkeys();
        return now.length === 1 && now[0].passkey.credentialId !== first.passkey.credentialId && now;
    }, 'the replaced passkey in the vault file', 30000);
    assert.equal(second.id, first.id);
});
