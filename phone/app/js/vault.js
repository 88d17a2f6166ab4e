// The open vault: the container as the desktop writes it, its entries while
// unlocked, and the password only in memory for the unlocked session.
import sodiumModule from "./vendor/libsodium-wrappers.mjs";
import { FORMAT, openEnvelope, sealEnvelope } from "./envelope.js";

export const DOCUMENT_MODEL = "kovra-vault-1";
export const CONTAINER_MODEL = "kovra-vault-container-1";
export const INVALID_TEXT = "Zafrela inválida.";

let ready = null;
export function sodium() {
    ready ??= sodiumModule.ready.then(() => sodiumModule);
    return ready;
}

export function validContainer(container) {
    return typeof container === "object" && container !== null && container.model === CONTAINER_MODEL
        && typeof container.vaultId === "string" && container.vaultId !== ""
        && typeof container.envelope === "object" && container.envelope !== null
        && container.envelope.format === FORMAT;
}

// The entries of a container; throws an Error with the Spanish text.
export async function entriesOf(container, password) {
    if (!container || Object.keys(container).length === 0)
        return [];
    const text = await openEnvelope(await sodium(), container.envelope, password);
    let document;
    try {
        document = JSON.parse(text);
    } catch {
        throw new Error(INVALID_TEXT);
    }
    if (document?.model !== DOCUMENT_MODEL || !Array.isArray(document.entries))
        throw new Error(INVALID_TEXT);
    return document.entries;
}

// The container with the entries sealed into a new envelope. Records without
// an id get one, as the desktop's sealing gives them.
export async function sealed(container, entries, password) {
    for (const entry of entries) {
        if (typeof entry === "object" && entry !== null && !Array.isArray(entry)
            && (typeof entry.id !== "string" || entry.id === ""))
            entry.id = crypto.randomUUID();
    }
    const text = JSON.stringify({ model: DOCUMENT_MODEL, entries });
    const envelope = await sealEnvelope(await sodium(), text, password);
    return { ...container, envelope };
}
