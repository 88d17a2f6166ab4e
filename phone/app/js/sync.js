// The phone's side of sync, the desktop's cycle: fetch the relay's
// container, merge with the base when both sides changed, upload with the
// version it was fetched at, and never go back behind the state last agreed
// with the relay (an older version, or the agreed one with other bytes).
import { merge, mergesToItself, same } from "./merge.js";
import { compact } from "./qtjson.js";
import { readCode, read, writeAll } from "./store.js";
import { entriesOf, sealed } from "./vault.js";

export const TEXTS = {
    pending: "Sincronización pendiente: ",
    conflict: "Cambios simultáneos; se reintentará sin sobrescribir.",
    otherVault: "El servidor contiene otra zafrela; no se sobrescribe.",
    decrypt: "No se pudo descifrar la zafrela vinculada: ",
    upToDate: "Móvil y ordenador al día · versión ",
    lockedUpdated: "Actualizada desde el ordenador · Zafrela bloqueada",
    unlockToMerge: "Desbloquea Zafrela para combinar los cambios del ordenador.",
    synced: "Móvil y ordenador sincronizados · versión ",
    older: "El servidor devolvió una versión anterior; no se aplica.",
    invalidReply: "respuesta no válida del servidor",
    offline: "sin conexión",
    timeout: "tiempo de espera agotado",
    empty: "El servidor aún no tiene la zafrela: sincroniza primero desde el ordenador.",
    fetched: "Zafrela recibida del ordenador · desbloquéala con tu contraseña maestra",
    unpaired: "Este móvil no está vinculado.",
};
const MAX_REPLY = 4194304;
const TIMEOUT_MS = 25000;

export async function digest(container) {
    const bytes = new TextEncoder().encode(compact(container));
    const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return Array.from(hash, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

async function call(method, code, body) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
        const response = await fetch("/v1/vault", {
            method, body, signal: controller.signal, redirect: "manual", cache: "no-store",
            headers: { "Content-Type": "application/json", Authorization: `Bearer ${code}` },
        });
        const text = await response.text();
        if (text.length > MAX_REPLY)
            return { failure: TEXTS.invalidReply };
        if (response.status < 200 || response.status > 299)
            return { status: response.status, failure: `HTTP ${response.status}` };
        return { status: response.status, text };
    } catch {
        return { failure: controller.signal.aborted ? TEXTS.timeout : TEXTS.offline };
    } finally {
        clearTimeout(timer);
    }
}

// The relay's answer: an object whose "version", when present, is an
// integer and whose "document", when present, an object or null.
function parseReply(text) {
    let reply;
    try {
        reply = JSON.parse(text);
    } catch {
        return null;
    }
    if (typeof reply !== "object" || reply === null || Array.isArray(reply))
        return null;
    if (reply.version !== undefined && !Number.isSafeInteger(reply.version))
        return null;
    const document = reply.document;
    if (document !== undefined && document !== null && (typeof document !== "object" || Array.isArray(document)))
        return null;
    return reply;
}

// One cycle. `vault` is {container, entries, password} while unlocked, or
// {container} while locked; `changed()` tells whether the user changed the
// vault meanwhile. Answers {status, container?, entries?, conflict?}: what
// to show, what to take over, and whether another device stored between
// this cycle's GET and PUT.
export async function syncOnce(vault, changed = () => false) {
    const code = await readCode();
    if (!code)
        return { status: TEXTS.unpaired };
    const got = await call("GET", code);
    if (got.failure)
        return { status: TEXTS.pending + got.failure };
    const reply = parseReply(got.text);
    if (!reply)
        return { status: TEXTS.pending + TEXTS.invalidReply };
    const remote = reply.document ?? {};
    const version = reply.version ?? 0;
    const local = vault.container ?? {};
    const base = (await read("base")) ?? {};
    const agreed = await read("agreed");
    const remoteDigest = await digest(remote);
    if (agreed && (version < agreed.version || (version === agreed.version && remoteDigest !== agreed.sha256)))
        return { status: TEXTS.older };
    const agreedRemote = { version, sha256: remoteDigest };

    // A phone that holds no vault yet takes the computer's.
    if (Object.keys(local).length === 0) {
        if (Object.keys(remote).length === 0)
            return { status: TEXTS.empty };
        await writeAll({ container: remote, base: reply, agreed: agreedRemote });
        return { status: TEXTS.fetched, container: remote };
    }
    if (Object.keys(remote).length !== 0 && remote.vaultId !== local.vaultId)
        return { status: TEXTS.otherVault };

    if (!vault.password) {
        // Locked, as the desktop's client: the computer's container over an
        // unchanged one; the phone's own, sealed as it is, onto a relay
        // unchanged since the base; else nothing until unlocked.
        if (same(base.document ?? {}, local) && Object.keys(remote).length !== 0) {
            if (changed())
                return { status: "" };
            await writeAll({ container: remote, base: reply, agreed: agreedRemote });
            return { status: TEXTS.lockedUpdated, container: remote };
        }
        if (!same(base.version ?? null, reply.version ?? null))
            return { status: TEXTS.unlockToMerge };
        return upload(code, local, local, version, base, changed, null);
    }

    let localEntries = vault.entries, baseEntries = [], remoteEntries;
    const baseDocument = base.document ?? {};
    try {
        if (Object.keys(remote).length !== 0 && baseDocument.vaultId === local.vaultId)
            baseEntries = same(baseDocument, local) ? localEntries : await entriesOf(baseDocument, vault.password);
        remoteEntries = same(remote, local) ? localEntries : await entriesOf(remote, vault.password);
    } catch (error) {
        return { status: TEXTS.decrypt + error.message };
    }
    // Nothing changed anywhere: the list merged with itself is known.
    const quiet = remoteEntries === localEntries && baseEntries === localEntries && mergesToItself(localEntries);
    const merged = quiet ? localEntries : await merge(baseEntries, localEntries, remoteEntries);
    if (Object.keys(remote).length !== 0 && same(merged, remoteEntries)) {
        if (changed())
            return { status: "" };
        await writeAll({ container: remote, base: reply, agreed: agreedRemote });
        return { status: TEXTS.upToDate + version, container: remote, entries: remoteEntries };
    }
    return upload(code, await sealed(local, structuredClone(merged), vault.password), local, version, base, changed,
        merged);
}

// Stores `container` (sealed from `entries`, or the local one unchanged when
// they are null) on the relay over `version`, and takes it as the new base.
async function upload(code, container, local, version, base, changed, entries) {
    if (changed())
        return { status: "" };
    const put = await call("PUT", code, JSON.stringify({ base: version, document: container }));
    if (put.status === 409)
        return { status: TEXTS.conflict, conflict: true };
    if (put.failure)
        return { status: TEXTS.pending + put.failure };
    const answer = parseReply(put.text);
    if (!answer || !Number.isSafeInteger(answer.version))
        return { status: TEXTS.pending + TEXTS.invalidReply };
    // A store gives a newer version; any other answer is not the relay's.
    if (answer.version <= version)
        return { status: TEXTS.older };
    const uploaded = { version: answer.version, sha256: await digest(container) };
    if (changed()) {
        // The user's newer edit stays; the next cycle merges it against this.
        // Its older version keeps a locked cycle from taking it for the relay's state.
        await writeAll({ base: { version: base.version, document: local }, agreed: uploaded });
        return { status: TEXTS.synced + answer.version };
    }
    await writeAll({ container, base: { version: answer.version, document: container }, agreed: uploaded });
    return { status: TEXTS.synced + answer.version, container, ...(entries ? { entries } : {}) };
}
