// Zafrela's service worker (a background script in Firefox). It alone talks
// to the native-messaging host; pages and content scripts never choose the
// origin of a request: it is always the browser's own record of the sender.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

const HOST = 'com.brandolix.zafrela';
const MENU_FILL = 'zafrela-rellenar';
const COMMAND_FILL = 'rellenar';

const TEXT = {
    noHost: 'No se encuentra el conector de Zafrela en este equipo. Instala Zafrela o registra el conector para tu usuario.',
    hostFailed: 'No se pudo hablar con el conector de Zafrela.',
    badReply: 'Respuesta de Zafrela no válida.',
    notHttps: 'Zafrela solo rellena sitios HTTPS.',
    noPage: 'Zafrela no puede rellenar esta página.',
    noForm: 'No hay un formulario de inicio de sesión visible en esta página.',
    pageChanged: 'La página cambió antes de rellenar; vuelve a intentarlo.',
    filled: 'Inicio de sesión rellenado.',
    saved: 'Contraseña guardada en Zafrela.',
    passkeySaved: 'Clave de acceso guardada en Zafrela.',
    passkeyUsed: 'Sesión iniciada con una clave de acceso de Zafrela.',
    waiting: 'Confirma la solicitud en Zafrela.',
    notRunning: 'Zafrela no está abierta. Ábrela, desbloquea tu zafrela y vuelve a intentarlo.',
    locked: 'Tu zafrela está bloqueada. Desbloquéala en Zafrela y vuelve a intentarlo.',
    unlocking: 'Escribe tu contraseña maestra en la ventana de Zafrela y vuelve a intentarlo.',
    unlocked: 'Zafrela ya está desbloqueada: vuelve a intentarlo.',
    noUnlock: 'Esta versión de Zafrela no abre su desbloqueo desde el navegador: desbloquéala en su ventana.',
};

// Replies of the program after which the page's own browser handling is
// the right answer: Zafrela has nothing for it or is not there at all.
const NOT_RUNNING = 'Zafrela no está abierta.';
// The program's refusal of a request it does not know (an older Zafrela).
const REFUSED = 'Solicitud de navegador no admitida.';
const NO_PASSKEY = 'No hay una clave de acceso de Zafrela para este sitio.';
// The DOMExceptions a refusal may name in its "errorName" (any other is
// NotAllowedError): the program's texts are for people, not for matching.
const PASSKEY_ERRORS = new Set(['InvalidStateError', 'SecurityError', 'NotSupportedError']);

const REQUEST_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const SAVE_MEMORY_MS = 60000;

// Passkey requests in flight: request id -> {tabId, origin}, so that only
// the page that started one can cancel it.
const passkeys = new Map();
// Saves already sent, by digest, so one submission is offered once; and the
// tabs with a save in flight, so a page cannot stack up dialogs.
const recentSaves = new Map();
const savingTabs = new Set();

function hostError(error) {
    const text = String(error?.message ?? error ?? '');
    // Chromium: "Specified native messaging host not found."; Firefox: "No
    // such native application ...".
    return /host not found|no such native application/i.test(text) ? TEXT.noHost : TEXT.hostFailed;
}

function checkedReply(reply) {
    if (!reply || typeof reply !== 'object' || typeof reply.ok !== 'boolean')
        return { ok: false, error: TEXT.badReply };
    if (!reply.ok && typeof reply.error !== 'string')
        return { ok: false, error: TEXT.badReply };
    return reply;
}

// One host process and one connection to the program per request. A port
// (not a one-shot message) keeps the service worker alive while the user
// answers the program's dialog.
function askZafrela(request) {
    return new Promise((resolve) => {
        let port;
        try {
            port = api.runtime.connectNative(HOST);
        } catch (error) {
            resolve({ ok: false, error: hostError(error) });
            return;
        }
        let answered = false;
        port.onMessage.addListener((reply) => {
            answered = true;
            port.disconnect();
            resolve(checkedReply(reply));
        });
        port.onDisconnect.addListener((gone) => {
            if (!answered)
                resolve({ ok: false, error: hostError(api.runtime.lastError ?? gone?.error) });
        });
        port.postMessage(request);
    });
}

// What the user can do next: the host's "not running" and the program's
// "locked" (its own answer, marked as such) each say it.
function nextStep(reply) {
    if (reply.locked === true)
        return { text: TEXT.locked, locked: true };
    return { text: reply.error === NOT_RUNNING ? TEXT.notRunning : reply.error, locked: false };
}

// A refusal's message, with the unlock button in the popup when the vault is locked.
function reportFailure(tabId, reply) {
    const { text, locked } = nextStep(reply);
    return report(tabId, text, true, locked);
}

async function report(tabId, text, isError, locked = false) {
    await api.storage.session.set({ ['estado:' + tabId]: { text, error: isError, locked, at: Date.now() } });
    try {
        await api.action.setBadgeText({ tabId, text: isError ? '!' : '' });
        if (isError)
            await api.action.setBadgeBackgroundColor({ tabId, color: '#b3261e' });
        await api.action.setTitle({ tabId, title: isError ? 'Zafrela: ' + text : 'Zafrela' });
    } catch {
        // The tab is gone; the stored text is all that is left to show.
    }
}

function senderOrigin(sender) {
    if (sender.id !== api.runtime.id || !sender.tab || sender.frameId !== 0)
        return null;
    let origin = sender.origin;
    if (typeof origin !== 'string' || origin === 'null') {
        try {
            origin = new URL(sender.url).origin;
        } catch {
            return null;
        }
    }
    return origin.startsWith('https://') ? origin : null;
}

function fromOurPage(sender) {
    return sender.id === api.runtime.id && !sender.tab && typeof sender.url === 'string'
        && sender.url.startsWith(api.runtime.getURL(''));
}

async function digest(...parts) {
    const bytes = new TextEncoder().encode(parts.join('\u0000'));
    const hash = await crypto.subtle.digest('SHA-256', bytes);
    return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function askPage(tabId, message) {
    try {
        return await api.tabs.sendMessage(tabId, message, { frameId: 0 });
    } catch {
        return null;
    }
}

// The fill: only ever started by the user (toolbar, menu, key), only for the
// top-level page, and only when that page shows a real login form.
async function fillTab(tabId) {
    let tab;
    try {
        tab = await api.tabs.get(tabId);
    } catch {
        return;
    }
    if (tab.url && !tab.url.startsWith('https://'))
        return report(tabId, TEXT.notHttps, true);
    const scan = await askPage(tabId, { type: 'zafrela-scan' });
    if (!scan || typeof scan.origin !== 'string')
        return report(tabId, TEXT.noPage, true);
    if (!scan.origin.startsWith('https://'))
        return report(tabId, TEXT.notHttps, true);
    if (tab.url && new URL(tab.url).origin !== scan.origin)
        return report(tabId, TEXT.noPage, true);
    if (!scan.form)
        return report(tabId, TEXT.noForm, true);

    await report(tabId, TEXT.waiting, false);
    const reply = await askZafrela({ op: 'fill', origin: scan.origin, requestId: crypto.randomUUID() });
    if (!reply.ok)
        return reportFailure(tabId, reply);
    const username = typeof reply.username === 'string' ? reply.username : '';
    const password = typeof reply.password === 'string' ? reply.password : '';
    const done = await askPage(tabId, { type: 'zafrela-fill', origin: scan.origin, username, password });
    if (!done?.filled)
        return report(tabId, done?.error ?? TEXT.pageChanged, true);
    // What was just filled is not a new password when the form is sent.
    const key = 'relleno:' + tabId;
    const known = (await api.storage.session.get(key))[key] ?? [];
    known.push(await digest(scan.origin, username, password));
    await api.storage.session.set({ [key]: known.slice(-20) });
    return report(tabId, TEXT.filled, false);
}

async function offerSave(sender, message) {
    const origin = senderOrigin(sender);
    const { username, password } = message;
    if (!origin || typeof username !== 'string' || typeof password !== 'string')
        return;
    if (!password || password.length > 4096 || username.length > 512)
        return;
    const tabId = sender.tab.id;
    const id = await digest(origin, username, password);
    const key = 'relleno:' + tabId;
    const known = (await api.storage.session.get(key))[key] ?? [];
    const now = Date.now();
    for (const [old, at] of recentSaves) {
        if (now - at > SAVE_MEMORY_MS)
            recentSaves.delete(old);
    }
    if (known.includes(id) || recentSaves.has(id) || savingTabs.has(tabId))
        return;
    recentSaves.set(id, now);
    savingTabs.add(tabId);
    try {
        const reply = await askZafrela({ op: 'password_save', origin, username, password, requestId: crypto.randomUUID() });
        await (reply.ok ? report(tabId, TEXT.saved, false) : reportFailure(tabId, reply));
    } finally {
        savingTabs.delete(tabId);
    }
}

async function passkey(sender, message) {
    const origin = senderOrigin(sender);
    const { op, options, requestId } = message;
    if (!origin || (op !== 'passkey_create' && op !== 'passkey_get') || !options || typeof options !== 'object'
        || typeof requestId !== 'string' || !REQUEST_ID.test(requestId) || passkeys.has(requestId))
        return { ok: false, error: TEXT.badReply, name: 'NotAllowedError' };
    const tabId = sender.tab.id;
    passkeys.set(requestId, { tabId, origin });
    let reply;
    try {
        reply = await askZafrela({ op, origin, requestId, options });
    } finally {
        passkeys.delete(requestId);
    }
    if (reply.ok) {
        if (!reply.response || typeof reply.response !== 'object')
            reply = { ok: false, error: TEXT.badReply };
        else {
            await report(tabId, op === 'passkey_create' ? TEXT.passkeySaved : TEXT.passkeyUsed, false);
            return { ok: true, response: reply.response };
        }
    }
    const fallback = reply.error === NOT_RUNNING || reply.error === TEXT.noHost
        || (op === 'passkey_get' && reply.error === NO_PASSKEY);
    if (reply.error !== NO_PASSKEY)
        await reportFailure(tabId, reply);
    const name = PASSKEY_ERRORS.has(reply.errorName) ? reply.errorName : 'NotAllowedError';
    // The page's message says what to do next, as the popup does.
    return { ok: false, error: nextStep(reply).text, fallback, name };
}

// The popup's button for a locked vault: the program brings its unlock
// prompt forward. The message stays as it is until the next request, and so
// does the badge: nothing was done yet.
async function askUnlock(tabId) {
    let tab;
    try {
        tab = await api.tabs.get(tabId);
    } catch {
        return;
    }
    // The request names the page it is for, as every request does.
    const origin = (await askPage(tabId, { type: 'zafrela-origin' }))?.origin;
    if (typeof origin !== 'string' || !origin.startsWith('https://') || (tab.url && new URL(tab.url).origin !== origin))
        return report(tabId, TEXT.noPage, true);
    const reply = await askZafrela({ op: 'unlock_prompt', origin, requestId: crypto.randomUUID() });
    let state;
    if (reply.ok)
        state = { text: reply.locked === true ? TEXT.unlocking : TEXT.unlocked, error: false, locked: false };
    else if (reply.error === REFUSED)
        state = { text: TEXT.noUnlock, error: true, locked: false };
    else
        state = { ...nextStep(reply), error: true };
    await api.storage.session.set({ ['estado:' + tabId]: { ...state, at: Date.now() } });
}

async function cancelPasskey(sender, message) {
    const origin = senderOrigin(sender);
    const pending = passkeys.get(message.requestId);
    if (!origin || !pending || pending.tabId !== sender.tab.id || pending.origin !== origin)
        return;
    const reply = await askZafrela({ op: 'passkey_cancel', origin, requestId: message.requestId });
    if (!reply.ok)
        await reportFailure(sender.tab.id, reply);
}

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
    if (!message || typeof message !== 'object')
        return false;
    switch (message.type) {
    case 'zafrela-submitted':
        offerSave(sender, message);
        return false;
    case 'zafrela-passkey':
        passkey(sender, message).then(sendResponse);
        return true;
    case 'zafrela-passkey-cancel':
        cancelPasskey(sender, message);
        return false;
    case 'zafrela-fill-tab':
        if (fromOurPage(sender) && Number.isInteger(message.tabId))
            fillTab(message.tabId);
        return false;
    case 'zafrela-unlock':
        if (fromOurPage(sender) && Number.isInteger(message.tabId))
            askUnlock(message.tabId);
        return false;
    default:
        return false;
    }
});

function createMenu() {
    api.contextMenus.removeAll(() => {
        api.contextMenus.create({ id: MENU_FILL, title: 'Rellenar con Zafrela', contexts: ['page', 'editable'],
            documentUrlPatterns: ['https://*/*'] });
    });
}

api.runtime.onInstalled.addListener(createMenu);
api.runtime.onStartup.addListener(createMenu);

api.contextMenus.onClicked.addListener((info, tab) => {
    // Only the top-level page is ever filled, whichever frame was clicked.
    if (info.menuItemId === MENU_FILL && tab?.id !== undefined)
        fillTab(tab.id);
});

api.commands.onCommand.addListener((command, tab) => {
    if (command !== COMMAND_FILL)
        return;
    if (tab?.id !== undefined) {
        fillTab(tab.id);
        return;
    }
    api.tabs.query({ active: true, currentWindow: true }).then(([active]) => {
        if (active?.id !== undefined)
            fillTab(active.id);
    });
});

// A message belongs to the page it was about.
api.tabs.onUpdated.addListener((tabId, change) => {
    if (change.status === 'loading')
        api.storage.session.remove('estado:' + tabId);
});

api.tabs.onRemoved.addListener((tabId) => {
    api.storage.session.remove(['estado:' + tabId, 'relleno:' + tabId]);
});

// The test harness drives the same path as the toolbar button.
globalThis.zafrelaFill = fillTab;
