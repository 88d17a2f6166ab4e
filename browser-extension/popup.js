// The toolbar popup: the site, the fill button, the last message of Zafrela
// for this tab (with the unlock button when the vault is locked), and once
// the offer to switch the browser's own password saving off.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

// Set when the user has answered the offer, either way: it is made once.
const OFFER_ANSWERED = 'ofertaGuardadoNavegador';

async function show() {
    const [tab] = await api.tabs.query({ active: true, currentWindow: true });
    const site = document.getElementById('sitio');
    const button = document.getElementById('rellenar');
    const status = document.getElementById('estado');
    const unlock = document.getElementById('desbloquear');
    if (!tab) {
        button.disabled = true;
        return;
    }
    // The page's own origin, from its content script: the popup may not see
    // the tab's address.
    let origin = '';
    try {
        origin = (await api.tabs.sendMessage(tab.id, { type: 'zafrela-origin' }, { frameId: 0 }))?.origin ?? '';
    } catch {
        // No content script: not an https page.
    }
    const https = typeof origin === 'string' && origin.startsWith('https://');
    site.textContent = https ? origin : 'Zafrela solo rellena sitios HTTPS.';
    button.disabled = !https;
    const key = 'estado:' + tab.id;
    const render = (state) => {
        status.textContent = state?.text ?? '';
        status.classList.toggle('error', Boolean(state?.error));
        unlock.hidden = !(https && state?.locked === true);
    };
    render((await api.storage.session.get(key))[key]);
    api.storage.onChanged.addListener((changes, area) => {
        if (area === 'session' && changes[key])
            render(changes[key].newValue);
    });
    button.addEventListener('click', () => {
        api.runtime.sendMessage({ type: 'zafrela-fill-tab', tabId: tab.id });
    });
    unlock.addEventListener('click', () => {
        unlock.disabled = true;
        api.runtime.sendMessage({ type: 'zafrela-unlock', tabId: tab.id });
    });
}

// The browser's own saving, where this browser lets an extension set it
// (Chromium and Firefox both name it privacy.services.passwordSavingEnabled).
async function offerSavingOff() {
    const setting = api.privacy?.services?.passwordSavingEnabled;
    if (!setting)
        return;
    if ((await api.storage.local.get(OFFER_ANSWERED))[OFFER_ANSWERED])
        return;
    let current;
    try {
        current = await setting.get({});
    } catch {
        return;
    }
    const settable = ['controllable_by_this_extension', 'controlled_by_this_extension'];
    // Already off, or held by a policy or another extension: nothing to offer.
    if (current?.value !== true || !settable.includes(current.levelOfControl))
        return;
    const offer = document.getElementById('oferta');
    const note = document.getElementById('oferta-estado');
    const answered = (answer) => api.storage.local.set({ [OFFER_ANSWERED]: { answer, at: Date.now() } });
    document.getElementById('oferta-desactivar').addEventListener('click', async () => {
        try {
            await setting.set({ value: false });
        } catch {
            note.textContent = 'El navegador no dejó cambiar su ajuste; puedes desactivarlo en su configuración de contraseñas.';
            note.classList.add('error');
            return;
        }
        await answered('desactivado');
        note.textContent = 'El navegador ya no ofrecerá guardar contraseñas.';
        for (const choice of offer.querySelectorAll('button'))
            choice.disabled = true;
    });
    document.getElementById('oferta-no').addEventListener('click', async () => {
        await answered('ahora-no');
        offer.hidden = true;
    });
    offer.hidden = false;
}

show();
// Marked when settled, shown or not, for whoever looks at the popup.
offerSavingOff().finally(() => {
    document.body.dataset.oferta = document.getElementById('oferta').hidden ? 'no' : 'si';
});
