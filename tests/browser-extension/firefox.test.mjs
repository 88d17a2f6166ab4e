// The same extension in Debian's Firefox ESR (headless, driven over WebDriver
// BiDi by puppeteer-core), installed as a temporary add-on, with the host
// registered by the per-user command in ~/.mozilla/native-messaging-hosts;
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
import { FILL_DIALOG, SAVE_DIALOG, startProgram } from './program.mjs';

const FIREFOX = '/usr/lib/firefox-esr/firefox-esr';
let harness, browser, page, program;

before(async () => {
    harness = await startHarness();
    const profile = path.join(harness.work, 'firefox');
    fs.mkdirSync(profile);
    browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: '/usr/bin/firefox-esr',
        headless: true,
        acceptInsecureCerts: true,
        args: ['--remote-allow-system-access'],
        userDataDir: profile,
        extraPrefsFirefox: {
            // A temporary add-on from a folder, as about:debugging loads it.
            'xpinstall.signatures.required': false,
            'network.dns.forceResolve': '127.0.0.1',
        },
    });
    const installed = await browser.installExtension(extension);
    assert.equal(installed.id ?? installed, 'zafrela@brandolix.es');
    page = await browser.newPage();
});

// Alt+Shift+K, as the browser window handles it.
async function pressFillKey() {
    const tree = await browser.connection.send('browsingContext.getTree', { 'moz:scope': 'chrome' });
    const window = tree.result.contexts.find((c) => c.url === 'chrome://browser/content/browser.xhtml');
    await browser.connection.send('script.evaluate', { target: { context: window.context }, awaitPromise: false,
        expression: "document.getElementById('ext-keyset-id-zafrela_brandolix_es').firstElementChild.doCommand()" });
}

const fields = () => page.evaluate(() => [...document.querySelectorAll('input')].map((input) => input.value));

after(() => cleanUp(() => browser?.close(), () => program?.stop(), () => harness?.close()));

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
    await program.whenShown(FILL_DIALOG, async () => {
        await login();
        await pressFillKey();
    });
    await program.answer(FILL_DIALOG);
    await until(async () => (await fields()).join() === 'elena,Clave-real-9', 'the filled fields');
});
