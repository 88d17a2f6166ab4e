// The three-way merge of entry lists, as the desktop merges them: by record
// id, a change on one side wins, a deletion wins over an untouched entry, an
// edit over a deletion, and when both sides edited an entry differently the
// remote one keeps the id and the local one survives as a conflict copy. The
// result is ordered by id (UTF-16 code units), whatever the input order.
import { byCodeUnits, compact } from "./qtjson.js";

function isObject(value) {
    return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isEmpty(entry) {
    return Object.keys(entry).length === 0;
}

function idOf(entry) {
    return typeof entry.id === "string" ? entry.id : "";
}

// Deep equality: member order ignored, numbers by value, booleans apart
// from numbers.
export function same(a, b) {
    if (a === b)
        return true;
    if (Array.isArray(a) || Array.isArray(b)) {
        if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length)
            return false;
        return a.every((item, index) => same(item, b[index]));
    }
    if (!isObject(a) || !isObject(b))
        return false;
    const keys = Object.keys(a);
    if (keys.length !== Object.keys(b).length)
        return false;
    return keys.every((key) => Object.hasOwn(b, key) && same(a[key], b[key]));
}

// Whether the merge of a list with itself gives the list back: exactly when
// every element is a non-empty object and the ids strictly ascend (UTF-16
// code units). Spares a quiet cycle the merge of a large vault.
export function mergesToItself(list) {
    let previous = "";
    return list.every((value, index) => {
        if (!isObject(value) || isEmpty(value))
            return false;
        const id = idOf(value);
        const ascends = index === 0 || previous < id;
        previous = id;
        return ascends;
    });
}

const encoder = new TextEncoder();

async function conflictCopy(id, local) {
    const material = encoder.encode(id + compact(local));
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", material));
    material.fill(0); // the entry's text, password included
    const hex = Array.from(digest.subarray(0, 16), (byte) => byte.toString(16).padStart(2, "0")).join("");
    const title = typeof local.title === "string" ? local.title : "";
    return { ...local, id: `conflict-${hex}`, title: `${title} (conflicto)` };
}

export async function merge(base, local, remote) {
    // One index for all three lists; a later duplicate replaces an earlier
    // one and a non-object is an empty entry.
    const slots = new Map();
    [base, local, remote].forEach((list, side) => {
        for (const value of list) {
            const entry = isObject(value) ? value : {};
            const id = idOf(entry);
            let slot = slots.get(id);
            if (!slot) {
                slot = [{}, {}, {}];
                slots.set(id, slot);
            }
            slot[side] = entry;
        }
    });

    const result = new Map();
    const copies = [];
    for (const [id, [b, l, r]] of slots) {
        let outcome;
        if (same(l, r) || same(r, b)) {
            outcome = l;
        } else if (same(l, b)) {
            outcome = r;
        } else {
            outcome = isEmpty(r) ? l : r;
            if (!isEmpty(l) && !isEmpty(r))
                copies.push(await conflictCopy(id, l));
        }
        if (!isEmpty(outcome))
            result.set(id, outcome);
    }
    // A conflict id that is already an entry's id leaves that entry as it
    // is: the copy would only stand in for it.
    for (const copy of copies) {
        if (!result.has(copy.id))
            result.set(copy.id, copy);
    }
    return [...result.keys()].sort(byCodeUnits).map((id) => result.get(id));
}
