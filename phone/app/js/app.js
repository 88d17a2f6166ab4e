// The phone app: pairing, unlock, the list with search, detail, copying,
// editing, and sync on open, after each change, on command and every 20
// seconds while unlocked and visible.
import * as store from "./store.js";
import { syncOnce, TEXTS } from "./sync.js";
import { entriesOf, sealed, sodium, validContainer } from "./vault.js";
import { fold, haystack, matches } from "./search.js";
import { code as totpCode, parseSecret } from "./totp.js";

const CLIPBOARD_MS = 20000;
const HIDDEN_LOCK_MS = 5 * 60 * 1000;
const CYCLE_MS = 20000; // the desktop's
const PAGE_ROWS = 60;
const CODE_PATTERN = /^[A-Za-z0-9_-]{43}$/;
const $ = (id) => document.getElementById(id);
const views = ["pairView", "unlockView", "listView", "detailView", "editView"];

const state = {
    container: null, entries: null, password: "", hay: [], found: [], shown: 0, current: null, editing: null,
    generation: 0, syncing: null, again: false, loud: false, outcome: "", unlocking: false, hiddenAt: 0, clipboardTimer: 0,
    wipeDigest: "", totpTimer: 0, cycleTimer: 0,
};

function show(view) {
    for (const name of views)
        $(name).hidden = name !== view;
    $("lockButton").hidden = !state.password;
}

function status(text) {
    if (text)
        $("status").textContent = text;
}

const textOf = (record, name) => (typeof record?.[name] === "string" ? record[name] : "");
const isRecord = (value) => typeof value === "object" && value !== null && !Array.isArray(value);

// Pairing from the address: the code travels in the fragment, never to a
// server, and leaves the history as soon as it is read.
async function pairFromAddress() {
    const match = /^#emparejar=([A-Za-z0-9_-]+)$/.exec(location.hash);
    if (!location.hash)
        return false;
    history.replaceState(null, "", location.pathname + location.search);
    if (!match || !CODE_PATTERN.test(match[1])) {
        status("El código de vinculación no es válido.");
        return false;
    }
    await pair(match[1]);
    return true;
}

async function pair(code) {
    await store.storeCode(code);
    // A new pairing agrees on nothing yet.
    await store.writeAll({ base: undefined, agreed: undefined });
    status("Móvil vinculado.");
}

function lock() {
    state.password = "";
    state.entries = null;
    state.hay = [];
    state.found = [];
    state.shown = 0;
    state.current = null;
    ++state.generation;
    $("list").replaceChildren();
    $("masterPassword").value = "";
    stopTotp();
    schedule();
    show(state.container ? "unlockView" : "pairView");
    status("Zafrela bloqueada");
}

// A locked cycle may take the computer's container while the password is
// being checked: the list opened is always that of the container now held.
async function unlock(password) {
    status("Abriendo…");
    const generation = state.generation;
    state.unlocking = true;
    try {
        let container, entries;
        do {
            container = state.container;
            entries = await entriesOf(container, password);
        } while (container !== state.container && generation === state.generation);
        if (generation !== state.generation)
            return;
        state.password = password;
        setEntries(entries);
        show("listView");
        status("Zafrela abierta");
        requestSync();
    } catch (error) {
        status(error.message);
    } finally {
        state.unlocking = false;
    }
}

// The list of the container now held, for the unlocked session.
async function reopen() {
    const { container, password, generation } = state;
    try {
        const entries = await entriesOf(container, password);
        if (generation === state.generation && container === state.container)
            setEntries(entries);
    } catch (error) {
        status(error.message);
    }
}

function setEntries(entries) {
    state.entries = entries;
    state.hay = entries.map((record) => haystack(isRecord(record) ? record : {}));
    renderList();
    // A cycle took another list: the record on screen may have gone.
    if (!$("detailView").hidden && at(state.current) < 0) {
        stopTotp();
        show("listView");
    }
}

// Which record the detail or the form is about: by its id, since a cycle
// may replace the list meanwhile (by its place for a record without one).
function mark(index) {
    const id = textOf(state.entries[index], "id");
    return { id, index };
}

function at(marked) {
    if (!marked)
        return -1;
    if (!marked.id)
        return marked.index < state.entries.length ? marked.index : -1;
    return state.entries.findIndex((record) => textOf(record, "id") === marked.id);
}

// The records found, shown a page at a time: the next page joins as the end
// of the list scrolls near, so a key press or an unlock lays out only what
// fits on a few screens, however large the vault.
function renderList() {
    const needle = fold($("search").value);
    state.found = [];
    for (let index = 0; index < state.entries.length; ++index) {
        if (matches(state.hay[index], needle))
            state.found.push(index);
    }
    state.shown = 0;
    $("list").replaceChildren();
    showMore();
}

function showMore() {
    const items = state.found.slice(state.shown, state.shown + PAGE_ROWS).map((index) => {
        const record = state.entries[index];
        const item = document.createElement("li");
        item.dataset.index = String(index);
        const label = document.createElement("span");
        label.className = "label";
        label.textContent = (textOf(record, "credentialType") === "passkey" ? "Clave de acceso · " : "")
            + textOf(record, "title");
        const user = document.createElement("span");
        user.className = "user";
        user.textContent = textOf(record, "username");
        item.append(label, user);
        return item;
    });
    state.shown += items.length;
    $("list").append(...items);
    $("listMore").hidden = state.shown >= state.found.length;
}

function showDetail(index) {
    const record = state.entries[index];
    state.current = mark(index);
    $("detailTitle").textContent = textOf(record, "title");
    const fields = [];
    for (const [name, label] of [["username", "Usuario"], ["url", "Dirección"], ["notes", "Notas"]]) {
        if (!textOf(record, name))
            continue;
        const term = document.createElement("dt");
        term.textContent = label;
        const value = document.createElement("dd");
        value.textContent = textOf(record, name);
        fields.push(term, value);
    }
    $("detailFields").replaceChildren(...fields);
    const passkey = textOf(record, "credentialType") === "passkey";
    $("copyPassword").hidden = passkey;
    $("editButton").hidden = passkey;
    startTotp(parseSecret(textOf(record, "totp")));
    show("detailView");
}

function startTotp(secret) {
    stopTotp();
    $("totpCode").hidden = $("copyTotp").hidden = !secret;
    if (!secret)
        return;
    const tick = async () => {
        $("totpCode").textContent = await totpCode(secret);
    };
    tick();
    state.totpTimer = setInterval(tick, 1000);
}

function stopTotp() {
    clearInterval(state.totpTimer);
    $("totpCode").textContent = "";
}

// Copied text is wiped 20 seconds later if the clipboard still holds it. A
// page may only touch the clipboard while visible: when hidden at that
// moment it tries on its return, knowing the text only by its digest.
async function copy(text) {
    try {
        await navigator.clipboard.writeText(text);
    } catch {
        status("No se pudo copiar.");
        return;
    }
    status("Copiado · se borrará en 20 segundos");
    clearTimeout(state.clipboardTimer);
    state.wipeDigest = "";
    state.clipboardTimer = setTimeout(async () => {
        if (document.visibilityState === "visible")
            wipeClipboard((current) => current === text);
        else
            state.wipeDigest = await textDigest(text);
    }, CLIPBOARD_MS);
}

async function textDigest(text) {
    const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
    return Array.from(hash, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// Empties the clipboard if `holds` says it still holds the copied text, or
// when it cannot be read back.
async function wipeClipboard(holds) {
    try {
        const current = await navigator.clipboard.readText().catch(() => null);
        if (current === null || await holds(current))
            await navigator.clipboard.writeText("");
    } catch {
        // Nothing more a page can do.
    }
}

function edit(index) {
    state.editing = index >= 0 ? mark(index) : null;
    const record = index >= 0 ? state.entries[index] : {};
    $("editHeading").textContent = index >= 0 ? "Editar credencial" : "Nueva credencial";
    for (const name of ["title", "username", "password", "url", "notes", "totp"])
        $(`field${name[0].toUpperCase()}${name.slice(1)}`).value = textOf(record, name);
    show("editView");
}

// Every change is sealed, kept, then synced; a failure keeps the old list.
async function change(update) {
    const entries = structuredClone(state.entries);
    update(entries);
    const generation = state.generation;
    status("Cifrando…");
    try {
        const container = await sealed(state.container, entries, state.password);
        if (generation !== state.generation)
            return;
        await store.write("container", container);
        state.container = container;
        ++state.changes;
        setEntries(entries);
        show("listView");
        status("Guardado");
        requestSync();
    } catch (error) {
        status(error.message);
    }
}

async function saveForm(event) {
    event.preventDefault();
    const values = {};
    for (const name of ["title", "username", "password", "url", "notes", "totp"])
        values[name] = $(`field${name[0].toUpperCase()}${name.slice(1)}`).value;
    if (values.title.trim() === "") {
        status("Indica un nombre.");
        return;
    }
    if (values.totp.trim() !== "" && !parseSecret(values.totp)) {
        status("Clave TOTP no válida.");
        return;
    }
    const editing = state.editing;
    await change((entries) => {
        // Gone from the list meanwhile (deleted on the computer): what was
        // typed is kept as a record of its own.
        const index = at(editing);
        if (index >= 0)
            Object.assign(entries[index], values); // other members stay as they are
        else
            entries.push({ id: crypto.randomUUID(), ...values });
    });
}

// One cycle at a time; a request during a cycle runs one more after it. A
// 409 (another device stored between GET and PUT) runs the next cycle at
// once, to merge that device's state. A cycle on the timer (`periodic`)
// that ends as the last one did leaves the status line to what the person
// just did.
function requestSync(periodic = false) {
    state.loud ||= !periodic;
    if (state.syncing) {
        state.again = true;
        return state.syncing;
    }
    clearTimeout(state.cycleTimer);
    state.syncing = (async () => {
        let conflicts = 0;
        do {
            state.again = false;
            const loud = state.loud;
            state.loud = false;
            const changes = state.changes;
            const generation = state.generation;
            const unlocked = Boolean(state.password);
            // A cycle begun locked stops short of taking anything once an
            // unlock begins; the unlocked cycle after it merges instead.
            const result = await syncOnce(
                { container: state.container, entries: state.entries, password: state.password },
                () => state.changes !== changes || state.generation !== generation
                    || (!unlocked && (state.unlocking || Boolean(state.password))));
            report(result.status, loud);
            if (result.conflict && conflicts++ === 0)
                state.again = true;
            if (result.container && state.generation === generation && state.changes === changes) {
                state.container = result.container;
                if (unlocked && result.entries)
                    setEntries(result.entries);
                else if (!state.password && !state.unlocking)
                    show("unlockView");
                else if (!unlocked)
                    await reopen(); // unlocked just after the take-over
            }
        } while (state.again);
        state.syncing = null;
        schedule();
    })();
    return state.syncing;
}

function report(text, loud) {
    if (!text)
        return;
    // A quiet cycle after an upload says "al día" at the same version.
    const outcome = text.startsWith(TEXTS.synced) ? TEXTS.upToDate + text.slice(TEXTS.synced.length) : text;
    if (loud || outcome !== state.outcome)
        status(text);
    state.outcome = outcome;
}

// The next cycle, CYCLE_MS after the last one ended, while unlocked and
// visible; none while locked or hidden.
function schedule() {
    clearTimeout(state.cycleTimer);
    state.cycleTimer = 0;
    if (state.password && document.visibilityState === "visible" && !state.syncing)
        state.cycleTimer = setTimeout(() => requestSync(true), CYCLE_MS);
}

function wire() {
    $("pairForm").addEventListener("submit", async (event) => {
        event.preventDefault();
        const code = $("pairCode").value.trim();
        if (!CODE_PATTERN.test(code)) {
            status("El código de vinculación no es válido.");
            return;
        }
        $("pairCode").value = "";
        await pair(code);
        await requestSync();
    });
    $("unlockForm").addEventListener("submit", (event) => {
        event.preventDefault();
        unlock($("masterPassword").value);
        $("masterPassword").value = "";
    });
    $("unpairButton").addEventListener("click", async () => {
        if (!confirm("¿Desvincular este móvil? La zafrela se borrará de este móvil."))
            return;
        await store.writeAll({ pairing: undefined, container: undefined, base: undefined, agreed: undefined });
        state.container = null;
        lock();
    });
    $("lockButton").addEventListener("click", lock);
    $("search").addEventListener("input", renderList);
    const nearEnd = new IntersectionObserver((seen) => {
        if (!state.entries || !seen.some((entry) => entry.isIntersecting))
            return;
        showMore();
        // Still near after a page: a fresh observation reports it again.
        nearEnd.unobserve($("listMore"));
        nearEnd.observe($("listMore"));
    }, { rootMargin: "0px 0px 600px 0px" });
    nearEnd.observe($("listMore"));
    $("list").addEventListener("click", (event) => {
        const item = event.target.closest("li");
        if (item)
            showDetail(Number(item.dataset.index));
    });
    $("backButton").addEventListener("click", () => {
        stopTotp();
        show("listView");
    });
    $("copyPassword").addEventListener("click", () => copy(textOf(state.entries[at(state.current)], "password")));
    $("copyUser").addEventListener("click", () => copy(textOf(state.entries[at(state.current)], "username")));
    $("copyTotp").addEventListener("click", () => copy($("totpCode").textContent));
    $("addButton").addEventListener("click", () => edit(-1));
    $("editButton").addEventListener("click", () => {
        if (at(state.current) >= 0)
            edit(at(state.current));
    });
    $("cancelEdit").addEventListener("click", () => show(at(state.editing) >= 0 ? "detailView" : "listView"));
    $("editForm").addEventListener("submit", saveForm);
    $("deleteButton").addEventListener("click", () => {
        if (!confirm("¿Eliminar esta credencial?"))
            return;
        const marked = state.current;
        stopTotp();
        change((entries) => {
            const index = at(marked);
            if (index >= 0)
                entries.splice(index, 1);
        });
    });
    $("syncButton").addEventListener("click", () => requestSync());
    document.addEventListener("visibilitychange", () => {
        if (document.visibilityState === "hidden") {
            state.hiddenAt = Date.now();
            schedule();
        } else {
            const digest = state.wipeDigest;
            state.wipeDigest = "";
            if (digest)
                wipeClipboard(async (current) => await textDigest(current) === digest);
            if (state.password && state.hiddenAt && Date.now() - state.hiddenAt >= HIDDEN_LOCK_MS)
                lock();
            if (state.password)
                requestSync(true); // back on screen: what changed while away
        }
    });
    // Locks while hidden, too, when the timers still run.
    setInterval(() => {
        if (state.password && document.visibilityState === "hidden" && Date.now() - state.hiddenAt >= HIDDEN_LOCK_MS)
            lock();
    }, 10000);
}

async function start() {
    state.changes = 0;
    wire();
    if ("serviceWorker" in navigator)
        navigator.serviceWorker.register("/sw.js").catch(() => {});
    sodium(); // loads while the person types
    const paired = await pairFromAddress();
    const container = await store.read("container");
    state.container = validContainer(container) ? container : null;
    if (!(await store.readCode())) {
        show("pairView");
        return;
    }
    show(state.container ? "unlockView" : "pairView");
    if (!state.container || paired)
        await requestSync();
    else
        requestSync();
}

start();
