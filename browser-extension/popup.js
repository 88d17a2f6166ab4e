// The toolbar popup: the site, the fill button and the last message of
// Zafrela for this tab.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;

async function show() {
    const [tab] = await api.tabs.query({ active: true, currentWindow: true });
    const site = document.getElementById('sitio');
    const button = document.getElementById('rellenar');
    const status = document.getElementById('estado');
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
    };
    render((await api.storage.session.get(key))[key]);
    api.storage.onChanged.addListener((changes, area) => {
        if (area === 'session' && changes[key])
            render(changes[key].newValue);
    });
    button.addEventListener('click', () => {
        api.runtime.sendMessage({ type: 'zafrela-fill-tab', tabId: tab.id });
    });
}

show();
