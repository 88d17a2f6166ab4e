// What the browser tests share: a self-signed certificate, the HTTPS test
// site, the stand-in of the program's browser channel with its control file
// and request log, and the host registered by the per-user command.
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

export async function startHarness() {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zafrela-extension-'));
    const stateDir = path.join(work, 'estado');
    fs.mkdirSync(stateDir);
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-days', '2', '-subj', '/CN=zafrela.test', '-addext', 'subjectAltName=DNS:*.zafrela.test,DNS:*.prueba.test',
        '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' });
    const site = await startSite({ key: fs.readFileSync(path.join(work, 'key.pem')),
        cert: fs.readFileSync(path.join(work, 'cert.pem')), rpID: 'zafrela.test' });
    const main = `https://acceso.zafrela.test:${site.port}`;
    const other = `https://ajeno.prueba.test:${site.port}`;
    site.state.other = other;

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

    const standin = spawn(python, [path.join(here, 'standin.py'), stateDir, path.join(build, 'bridge')],
        { stdio: ['ignore', 'pipe', 'inherit'] });
    const { value: ready } = await readline.createInterface({ input: standin.stdout })[Symbol.asyncIterator]().next();
    assert.equal(ready, 'listo');
    const stopStandin = async () => {
        if (standin.exitCode === null && standin.signalCode === null) {
            standin.kill();
            await new Promise((resolve) => standin.once('exit', resolve));
        }
    };

    registerHost();
    return {
        work, site, main, other, control, requests, forget, stopStandin,
        close: async () => {
            await stopStandin();
            site.server.close();
            fs.rmSync(work, { recursive: true, force: true });
        },
    };
}
