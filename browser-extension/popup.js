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
    let origin = '';
    try {
        origin = new URL(tab.url).origin;
    } catch {
        // No address to show.
    }
    site.textContent = origin.startsWith('https://') ? origin : 'Zafrela solo rellena sitios HTTPS.';
    button.disabled = !origin.startsWith('https://');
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
