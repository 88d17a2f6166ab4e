// What the browser tests share: a self-signed certificate, the HTTPS test
// site, Chromium with the unpacked extension, the host registered by the
// per-user command and, for the tests that do not run the real program, the
// stand-in of its browser channel with its control file and request log.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startSite } from './site.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const build = process.env.ZAFRELA_BUILD_DIR ?? path.resolve(here, '../../build');
export const python = path.join(build, 'python/bin/python3');
export const extension = path.join(build, 'browser-extension');
export const PASSWORD = 'Contraseña-de-prueba-1';
export const EXTENSION_ID = 'klfpkhhiekphikfdhljohoghjnajfgic';
export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function registerHost(...args) {
    execFileSync(python, [path.join(build, 'bridge/browser_manifests.py'), 'user', ...args]);
}

export async function until(check, what, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
        const value = await check();
        if (value)
            return value;
        if (Date.now() > end)
            assert.fail('esperando: ' + what);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The site over a fresh certificate, in a folder that close() removes.
export async function startSiteHarness() {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zafrela-extension-'));
    const remove = () => fs.rmSync(work, { recursive: true, force: true });
    let site;
    try {
        execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
            '-days', '2', '-subj', '/CN=zafrela.test', '-addext', 'subjectAltName=DNS:*.zafrela.test,DNS:*.prueba.test',
            '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' });
        site = await startSite({ key: fs.readFileSync(path.join(work, 'key.pem')),
            cert: fs.readFileSync(path.join(work, 'cert.pem')), rpID: 'zafrela.test' });
    } catch (error) {
        remove();
        throw error;
    }
    const main = `https://acceso.zafrela.test:${site.port}`;
    const other = `https://ajeno.prueba.test:${site.port}`;
    site.state.other = other;
    return { work, site, main, other, close: async () => {
        // Open keep-alive connections would hold the test process.
        site.server.closeAllConnections();
        site.server.close();
        remove();
    } };
}

// Runs every step of a test's clean-up, even after one of them failed (a
// browser that will not close must not keep a helper process running),
// then throws the first error.
export async function cleanUp(...steps) {
    let failure;
    for (const step of steps) {
        try {
            await step();
        } catch (error) {
            failure ??= error;
        }
    }
    if (failure)
        throw failure;
}

// A helper's first line of output, or a failure once it ends or stays
// silent too long.
export async function firstLine(child, what, ms = 20000) {
    let timer;
    const lines = readline.createInterface({ input: child.stdout });
    try {
        return await Promise.race([
            lines[Symbol.asyncIterator]().next().then(({ value }) => value),
            new Promise((resolve, reject) => {
                child.once('error', reject);
                timer = setTimeout(() => reject(new Error(`esperando: ${what}`)), ms);
            }),
        ]);
    } finally {
        clearTimeout(timer);
        lines.close();
        child.stdout.resume(); // whatever follows goes nowhere
    }
}

// Debian's Chromium, headless unless a test needs its window on the X
// server, with the extension loaded by its fixed id and this user's Chromium
// profile, where the per-user command registers the host.
export async function launchChromium({ headless = true } = {}) {
    const { chromium } = await import('playwright-core');
    const profile = path.join(process.env.XDG_CONFIG_HOME ?? path.join(os.homedir(), '.config'), 'chromium');
    assert.ok(fs.existsSync(path.join(profile, 'NativeMessagingHosts/com.brandolix.zafrela.json')));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless,
        args: [
            ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
            `--disable-extensions-except=${extension}`,
            `--load-extension=${extension}`,
            '--ignore-certificate-errors',
            '--host-resolver-rules=MAP *.test 127.0.0.1',
        ],
    });
    try {
        const worker = context.serviceWorkers()[0] ?? await context.waitForEvent('serviceworker');
        return { context, worker };
    } catch (error) {
        await context.close().catch(() => {});
        throw error;
    }
}

// The extension's fill for the active tab, as its toolbar button, menu
// entry and key run it; with the badge and title it leaves.
export function fillActiveTab(worker) {
    return worker.evaluate(async () => {
        const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
        await globalThis.zafrelaFill(tab.id);
        return {
            badge: await chrome.action.getBadgeText({ tabId: tab.id }),
            title: await chrome.action.getTitle({ tabId: tab.id }),
        };
    });
}

// The toolbar button's popup, opened as the button opens it and driven over
// the DevTools protocol (it is not one of the context's pages).
export async function openPopup(context, worker, page) {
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

export async function startHarness() {
    const base = await startSiteHarness();
    const { work, site, main, other } = base;
    const stateDir = path.join(work, 'estado');
    fs.mkdirSync(stateDir);

    let settings = {};
    const control = (changes) => {
        settings = { ...settings, ...changes };
        fs.writeFileSync(path.join(stateDir, 'control.json'), JSON.stringify(settings));
    };
    control({ decision: 'accept', credentials: [
        { url: main + '/login', username: 'ana@ejemplo.es', password: PASSWORD },
        { url: other, username: 'ajena', password: 'no-debe-salir' },
    ] });
    const log = path.join(stateDir, 'requests.jsonl');
    const requests = () => (fs.existsSync(log)
        ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []);
    const forget = () => fs.rmSync(log, { force: true });

    // Its standard input stays open while this process lives: it ends with
    // the test even when the test is killed.
    const standin = spawn(python, [path.join(here, 'standin.py'), stateDir, path.join(build, 'bridge')],
        { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => standin.once('exit', resolve));
    const stopStandin = async () => {
        if (standin.exitCode === null && standin.signalCode === null) {
            standin.kill();
            await exited;
        }
    };
    const close = () => cleanUp(stopStandin, base.close);
    try {
        assert.equal(await firstLine(standin, 'the stand-in'), 'listo');
        registerHost();
    } catch (error) {
        await close().catch(() => {});
        throw error;
    }
    return { work, site, main, other, control, requests, forget, stopStandin, close };
}
