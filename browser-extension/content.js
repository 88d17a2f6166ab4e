// Runs in the top-level page only, in the extension's own isolated world.
// It finds the page's login form when the user asks for a fill, puts the
// answer in, notices a submitted login, and relays the page's passkey
// requests from page-passkeys.js to the service worker.
'use strict';

(() => {
    const api = globalThis.browser ?? globalThis.chrome;
    const PASSKEY_TAG = 'zafrela-passkey-v1';
    const NO_FORM = 'No hay un formulario de inicio de sesión visible en esta página.';
    const PAGE_CHANGED = 'La página cambió antes de rellenar; vuelve a intentarlo.';
    const NO_EXTENSION = 'No se pudo hablar con la extensión de Zafrela.';
    const TEXT_TYPES = new Set(['', 'text', 'email', 'tel', 'username']);
    // Below this a field (or the page around it) counts as hidden: a page
    // must not get a password filled that its user cannot see.
    const MIN_OPACITY = 0.2;
    const MIN_SIZE = 8;

    function shadowOf(element) {
        try {
            if (api.dom?.openOrClosedShadowRoot)
                return api.dom.openOrClosedShadowRoot(element);
            if ('openOrClosedShadowRoot' in element)
                return element.openOrClosedShadowRoot;
        } catch {
            // No shadow root.
        }
        return element.shadowRoot;
    }

    // Every input of the document and of its shadow roots, in tree order.
    // Frames are never entered: only the top-level page is filled.
    function inputs(root, found = []) {
        for (const element of root.querySelectorAll('*')) {
            if (element instanceof HTMLInputElement)
                found.push(element);
            const shadow = shadowOf(element);
            if (shadow)
                inputs(shadow, found);
        }
        return found;
    }

    function parentAcross(node) {
        if (node.parentElement)
            return node.parentElement;
        const root = node.getRootNode();
        return root instanceof ShadowRoot ? root.host : null;
    }

    function faded(element) {
        let opacity = 1;
        for (let node = element; node; node = parentAcross(node)) {
            const style = getComputedStyle(node);
            opacity *= Number.parseFloat(style.opacity);
            if (style.display === 'none' || style.contentVisibility === 'hidden' || /opacity\(0/.test(style.filter))
                return true;
        }
        return !(opacity >= MIN_OPACITY);
    }

    function topmostAt(x, y) {
        let hit = document.elementFromPoint(x, y);
        // Look through shadow roots down to the element actually there.
        for (let depth = 0; hit && depth < 32; ++depth) {
            const shadow = shadowOf(hit);
            const inner = shadow?.elementFromPoint(x, y);
            if (!inner || inner === hit)
                break;
            hit = inner;
        }
        return hit;
    }

    // Not covered by anything else (an iframe, an overlay): the user sees
    // the field itself at one of a few points across it.
    function uncovered(field) {
        const box = field.getBoundingClientRect();
        const y = box.top + box.height / 2;
        for (const part of [0.5, 0.25, 0.75]) {
            const hit = topmostAt(box.left + box.width * part, y);
            if (hit === field || (hit instanceof HTMLLabelElement && hit.control === field))
                return true;
        }
        return false;
    }

    function visible(field) {
        if (!field.isConnected || field.disabled || field.readOnly)
            return false;
        if (field.checkVisibility && !field.checkVisibility({ opacityProperty: true, visibilityProperty: true }))
            return false;
        if (getComputedStyle(field).visibility !== 'visible' || faded(field))
            return false;
        const box = field.getBoundingClientRect();
        if (box.width < MIN_SIZE || box.height < MIN_SIZE)
            return false;
        // Off the page to the left or above it: nobody can scroll there.
        return box.right + window.scrollX > 0 && box.bottom + window.scrollY > 0;
    }

    // Visible and in sight, for a fill: scrolled to when below the fold.
    function shown(field) {
        if (!visible(field))
            return false;
        const box = field.getBoundingClientRect();
        const inView = box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth;
        if (!inView)
            field.scrollIntoView({ block: 'center', inline: 'nearest' });
        return uncovered(field);
    }

    function isPassword(input) {
        return input.type === 'password';
    }

    function isUserName(input) {
        return TEXT_TYPES.has(input.type) || /username|email/.test(input.autocomplete);
    }

    // The fields that belong together: the same form, or for fields outside
    // any form, the same document or shadow root.
    function group(field, all) {
        return all.filter((input) => field.form ? input.form === field.form
            : !input.form && input.getRootNode() === field.getRootNode());
    }

    function userNameFor(password, all, usable = shown) {
        const before = group(password, all).filter((input) => isUserName(input) && !isPassword(input)
            && (input.compareDocumentPosition(password) & Node.DOCUMENT_POSITION_FOLLOWING
                || input.getRootNode() !== password.getRootNode()));
        const fields = before.filter(usable);
        return fields.find((input) => /username/.test(input.autocomplete)) ?? fields.at(-1) ?? null;
    }

    // The login form to fill: a visible password field, preferring one that
    // is alone in its form (a sign-in, not a change of password). A page that
    // asks for the user name first counts only when it says so (autocomplete
    // "username"), so a newsletter's address field never does.
    function loginForm() {
        const all = inputs(document);
        const passwords = all.filter(isPassword).filter((input) => input.autocomplete !== 'new-password').filter(shown);
        const alone = passwords.find((input) => group(input, all).filter(isPassword).length === 1);
        const password = alone ?? passwords[0];
        if (password)
            return { password, username: userNameFor(password, all) };
        const first = all.find((input) => !isPassword(input) && /\busername\b/.test(input.autocomplete) && shown(input));
        return first ? { password: null, username: first } : null;
    }

    function setValue(input, value) {
        input.focus({ preventScroll: true });
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
        input.dispatchEvent(new Event('change', { bubbles: true }));
    }

    function fill(message) {
        if (location.origin !== message.origin)
            return { filled: false, error: PAGE_CHANGED };
        const form = loginForm();
        if (!form)
            return { filled: false, error: NO_FORM };
        if (form.username && message.username)
            setValue(form.username, message.username);
        if (form.password)
            setValue(form.password, message.password);
        return { filled: true };
    }

    api.runtime.onMessage.addListener((message, sender, sendResponse) => {
        if (sender.id !== api.runtime.id || sender.tab || !message)
            return false;
        if (message.type === 'zafrela-origin')
            sendResponse({ origin: location.origin });
        else if (message.type === 'zafrela-scan')
            sendResponse({ origin: location.origin, form: loginForm() !== null });
        else if (message.type === 'zafrela-fill')
            sendResponse(fill(message));
        return false;
    });

    // A login that is being sent: the submit event, a click on the form's
    // button or Enter in one of its fields (many pages send by script).
    function credentialsOf(scope) {
        const all = inputs(document);
        const candidates = all.filter((input) => isPassword(input) && input.value && visible(input)
            && (scope instanceof HTMLFormElement ? input.form === scope
                : !input.form && input.getRootNode() === scope));
        if (candidates.length === 0)
            return null;
        // A change of password lists the old one first and repeats the new.
        const password = candidates.length === 1 ? candidates[0]
            : candidates.length === 2 && candidates[0].value !== candidates[1].value ? candidates[1]
            : candidates.at(-1);
        const username = userNameFor(candidates[0], all, visible);
        return { username: username?.value ?? '', password: password.value };
    }

    function scopeOf(target) {
        if (target.form)
            return target.form;
        return target.closest?.('form') ?? target.getRootNode();
    }

    function submitted(scope) {
        const credentials = scope && credentialsOf(scope);
        if (credentials)
            api.runtime.sendMessage({ type: 'zafrela-submitted', ...credentials }).catch(() => {});
    }

    // A button outside any form sends a login only by what it says; a
    // "show password" button must not offer a half-typed password.
    const SIGN_IN = /entrar|iniciar|acceder|continuar|siguiente|enviar|log ?in|sign ?in|submit|next|continue/i;

    function sendsForm(element) {
        if (element instanceof HTMLInputElement)
            return element.type === 'submit' || element.type === 'image';
        if (element instanceof HTMLButtonElement && element.form)
            return element.type === 'submit';
        if (element instanceof HTMLButtonElement || (element instanceof Element && element.getAttribute('role') === 'button'))
            return SIGN_IN.test(element.textContent + ' ' + (element.getAttribute('aria-label') ?? ''));
        return false;
    }

    document.addEventListener('submit', (event) => submitted(event.target), true);
    document.addEventListener('click', (event) => {
        const button = event.composedPath().find((node) => node instanceof Element && sendsForm(node));
        if (button)
            submitted(scopeOf(button));
    }, true);
    document.addEventListener('keydown', (event) => {
        const field = event.composedPath()[0];
        if (event.key === 'Enter' && field instanceof HTMLInputElement && (isPassword(field) || isUserName(field)))
            submitted(scopeOf(field));
    }, true);

    // Passkey requests of this page's own scripts (page-passkeys.js). The
    // origin is added by the browser, never taken from the page.
    window.addEventListener('message', (event) => {
        if (event.source !== window || event.data?.[PASSKEY_TAG] !== 'request' || event.ports.length !== 1)
            return;
        const port = event.ports[0];
        const { op, options } = event.data;
        const requestId = crypto.randomUUID();
        port.onmessage = (signal) => {
            if (signal.data?.type === 'cancel')
                api.runtime.sendMessage({ type: 'zafrela-passkey-cancel', requestId }).catch(() => {});
        };
        api.runtime.sendMessage({ type: 'zafrela-passkey', op, options, requestId }).then(
            (reply) => port.postMessage(reply ?? { ok: false, error: NO_EXTENSION, fallback: true }),
            () => port.postMessage({ ok: false, error: NO_EXTENSION, fallback: true }));
    }, true);
})();
