// What the phone keeps, in IndexedDB: the sealed container, the sync base,
// the state last agreed with the relay, and the pairing code wrapped by a
// WebCrypto key that cannot be exported. Never the master password.
const DATABASE = "zafrela";
const STORE = "state";

function open() {
    return new Promise((resolve, reject) => {
        const request = indexedDB.open(DATABASE, 1);
        request.onupgradeneeded = () => request.result.createObjectStore(STORE);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
    });
}

async function run(mode, work) {
    const db = await open();
    try {
        return await new Promise((resolve, reject) => {
            const transaction = db.transaction(STORE, mode);
            const result = work(transaction.objectStore(STORE));
            transaction.oncomplete = () => resolve(result.result);
            transaction.onerror = () => reject(transaction.error);
            transaction.onabort = () => reject(transaction.error);
        });
    } finally {
        db.close();
    }
}

export const read = (key) => run("readonly", (store) => store.get(key));
export const write = (key, value) => run("readwrite", (store) => store.put(value, key));
export const remove = (key) => run("readwrite", (store) => store.delete(key));

// Several values in one transaction: the base is never newer than the state
// held as agreed, nor the container apart from them.
export function writeAll(values) {
    return run("readwrite", (store) => {
        let last;
        for (const [key, value] of Object.entries(values))
            last = value === undefined ? store.delete(key) : store.put(value, key);
        return last;
    });
}

export async function storeCode(code) {
    const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(code));
    await write("pairing", { key, iv, sealed });
}

export async function readCode() {
    const pairing = await read("pairing");
    if (!pairing)
        return "";
    try {
        const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: pairing.iv }, pairing.key, pairing.sealed);
        return new TextDecoder().decode(plain);
    } catch {
        return "";
    }
}
