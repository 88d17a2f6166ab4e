// The real Zafrela for the end-to-end tests: the program from the build
// folder under this test's X server, its vault created through its own
// window, and its dialogs found by their titles and answered with xdotool,
// as a person answers them.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { build, python, until } from './harness.mjs';

export const MASTER = 'caballo-correcto-bateria';
// The titles of the program's request dialogs (Qt adds the program's name
// to a title that lacks it).
export const FILL_DIALOG = 'Autocompletar en el navegador — Zafrela';
export const SAVE_DIALOG = 'Guardar contraseña en Zafrela';
const CHANNEL = path.join(process.env.XDG_RUNTIME_DIR ?? '', 'BrandolixZafrelaBrowser-v1');
const VAULT = path.join(process.env.HOME ?? '', 'Mi zafrela.kovault');
// Dialogs open late on a loaded machine; the key derivation takes its time too.
const WAIT = 90000;

export function xdotool(...args) {
    try {
        return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    } catch {
        return '';
    }
}

// The window the window manager reports active (_NET_ACTIVE_WINDOW).
export const activeWindow = () => xdotool('getactivewindow');

// openbox on this test's X server, managing the screen once this resolves.
export async function startWindowManager() {
    const manager = spawn('openbox', ['--sm-disable'], { stdio: ['ignore', 'ignore', 'inherit'] });
    const exited = new Promise((resolve) => manager.once('exit', resolve));
    const stop = async () => {
        if (manager.exitCode === null && manager.signalCode === null) {
            manager.kill();
            await exited;
        }
    };
    const managing = () => {
        try {
            return execFileSync('xprop', ['-root', '_NET_SUPPORTED'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
                .includes('_NET_ACTIVE_WINDOW');
        } catch {
            return false;
        }
    };
    try {
        await until(managing, 'openbox', 20000);
    } catch (error) {
        await stop();
        throw error;
    }
    return { stop };
}

export async function startProgram() {
    assert.ok(process.env.DISPLAY, 'the real program needs the X server of run-isolated xvfb');
    const position = (command) => execFileSync(path.join(build, 'browser_command_position'),
        [command], { encoding: 'utf8' }).trim().split(' ');
    const [x, y] = position('Crear o desbloquear');
    const program = spawn(path.join(build, 'zafrela'), [], { stdio: ['ignore', 'ignore', 'inherit'] });
    const seen = new Set();

    // The program's visible windows, and those with exactly this title
    // (compared here: xdotool's patterns miss non-ASCII titles).
    const visible = () => xdotool('search', '--onlyvisible', '--pid', String(program.pid)).split('\n').filter(Boolean);
    const search = (title) => visible().filter((id) => xdotool('getwindowname', id) === title);
    // One of them not seen before.
    const window = (title) => until(() => search(title).find((id) => !seen.has(id)), `the window "${title}"`, WAIT)
        .then((id) => (seen.add(id), id));
    const gone = (id) => until(() => !visible().includes(id), `window ${id} to close`, WAIT);
    // Keys go to a window once it holds the focus (the X server orders the
    // focus change before them, so Qt takes them in that order).
    const keys = async (id, ...steps) => {
        xdotool('windowfocus', '--sync', id);
        await until(() => xdotool('getwindowfocus') === id, `focus on ${id}`, WAIT);
        for (const step of steps)
            xdotool(...step);
    };
    const typePassword = async (id, text) => {
        await keys(id, ['type', '--delay', '5', text], ['key', 'Return']);
        await gone(id);
    };

    const stop = async () => {
        if (program.exitCode === null && program.signalCode === null) {
            program.kill();
            await new Promise((resolve) => program.once('exit', resolve));
        }
    };
    const createVault = async () => {
        const main = await window('Zafrela');
        await keys(main, ['key', 'ctrl+n']);
        const chooser = await window('Crear zafrela — Zafrela');
        await keys(chooser, ['key', 'Return']); // the offered place, in the home folder
        await gone(chooser);
        seen.delete(main); // the same window, now with the vault's name
        await window('Mi zafrela.kovault · Zafrela');
        await keys(main, ['mousemove', '--sync', '--window', main, x, y], ['click', '1']);
        await typePassword(await window('Zafrela'), MASTER); // the new master password
        await typePassword(await window('Zafrela'), MASTER); // and its repetition
        // A new vault of the window opens the browser channel as soon as it is made.
        await until(() => fs.existsSync(CHANNEL), 'the browser channel', WAIT);
    };
    try {
        await createVault();
    } catch (error) {
        await stop();
        throw error;
    }

    return {
        vault: VAULT,
        // Waits for the program's dialog of this title and presses its default
        // button (Return) or cancels it (Escape); a passkey's dialog first gets
        // the master password in its field. whileShown gets the dialog's
        // window before any key or focus change of the test's.
        answer: async (title, { cancel = false, master = false, whileShown } = {}) => {
            const dialog = await window(title);
            await whileShown?.(dialog);
            const steps = master ? [['key', 'Tab'], ['type', '--delay', '5', MASTER]] : [];
            const before = fs.statSync(VAULT).mtimeMs;
            await keys(dialog, ...steps, ['key', cancel ? 'Escape' : 'Return']);
            await gone(dialog);
            // A save from the browser answers nobody: until its seal has
            // written the vault, the program turns the next request away as
            // pending, which on a loaded machine is the test's next step.
            if (title === SAVE_DIALOG && !cancel)
                await until(() => fs.statSync(VAULT).mtimeMs !== before, 'the saved vault', WAIT);
        },
        // Acts until a new dialog of this title shows. A browser's request
        // may never come: under load a page script can arrive after the
        // form it watches was sent, and the program turns a request away
        // while another still runs. A repeated one is turned away the same
        // way while the first dialog shows.
        whenShown: async (title, act) => {
            const end = Date.now() + WAIT;
            for (;;) {
                await act();
                const fresh = () => search(title).some((id) => !seen.has(id));
                if (await until(fresh, `the window "${title}"`, 15000).catch(() => false))
                    return;
                if (Date.now() > end)
                    assert.fail(`esperando: the window "${title}"`);
            }
        },
        // Whether a dialog of this title shows now.
        showing: (title) => search(title).length > 0,
        // Presses "Bloquear" in the program's window.
        lock: async () => {
            const [main] = search('Mi zafrela.kovault · Zafrela');
            assert.ok(main, 'the main window');
            const [lockX, lockY] = position('Bloquear');
            // Raised first: a browser's window may cover it.
            await keys(main, ['windowraise', main], ['mousemove', '--sync', '--window', main, lockX, lockY], ['click', '1']);
        },
        // Types the master password into the unlock prompt once it shows.
        unlock: async () => typePassword(await window('Zafrela'), MASTER),
        // The records of the vault file, opened with the engine.
        records: () => {
            // The JSON text is a zlib stream after the 52-byte header.
            const { envelope } = JSON.parse(zlib.inflateSync(fs.readFileSync(VAULT).subarray(52)).toString('utf8')).content;
            const reply = JSON.parse(execFileSync(python, [path.join(build, 'bridge/native_crypto.py')],
                { input: JSON.stringify({ op: 'native_decrypt', password: MASTER, envelope }), encoding: 'utf8' }));
            assert.ok(reply.ok, reply.error);
            return reply.document.entries;
        },
        stop,
    };
}
