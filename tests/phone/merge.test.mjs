// The phone's merge against the desktop's: the same inputs, sent as JSON text
// to a program built with the desktop's core library, must give the same
// list byte for byte (order, conflict copies and their ids included).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { after, describe, test } from "node:test";
import { loadApp } from "./support.mjs";

const { merge: phone, qtjson } = await loadApp(["merge", "qtjson"]);

// The desktop's answers, one line per request, through one process.
const program = spawn(process.env.ZAFRELA_MERGE_ANSWER ?? "build/phone_merge_answer", [],
    { stdio: ["pipe", "pipe", "inherit"] });
const lines = createInterface({ input: program.stdout });
const waiting = [];
lines.on("line", (line) => waiting.shift()(line));
after(() => program.kill());

function desktop(request) {
    return new Promise((resolve) => {
        waiting.push(resolve);
        program.stdin.write(`${JSON.stringify(request)}\n`);
    });
}

// A small seeded generator, so that a failing case can be run again.
function random(seed) {
    let state = seed >>> 0;
    const next = () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const int = (n) => Math.floor(next() * n);
    const pick = (items) => items[int(items.length)];
    return { next, int, pick };
}

const TEXTS = ["", "a", "A", "b", "Banco ñandú", "e\u0301", "é", "🔑", "\ud800", "línea 1\nlínea 2", "tab\t\"q\"\\",
    "\u0001\u001f\u007f", "z", "Z", "conflicto", "\u2028"];
const NUMBERS = [0, 1, -1, 7, 42, 2.5, -3e-7, 0.1, 1e-5, 0.00012, 1e21, 1.5e300, 123456789.125, 9007199254740991,
    -9007199254740991, 5e-324, 1e19, 1000000.5];
const IDS = ["", "0", "1", "a", "A", "b", "ab", "é", "e\u0301", "🔑", "\uff00", "id-10", "id-9", "Z", "z",
    "conflict-0", "6f1c0b52-3d4e-4f7a-9b1e-2c8d5a7e9f10"];

function value(rng, depth) {
    switch (rng.int(depth > 1 ? 4 : 7)) {
    case 0: return rng.pick(TEXTS);
    case 1: return rng.pick(NUMBERS);
    case 2: return rng.pick([true, false, null]);
    case 3: return rng.pick(TEXTS) + rng.int(100);
    case 4: return Array.from({ length: rng.int(3) }, () => value(rng, depth + 1));
    default: {
        const object = {};
        for (let i = rng.int(3); i > 0; --i)
            object[rng.pick(["n", "m", "é", "rpId", "x"])] = value(rng, depth + 1);
        return object;
    }
    }
}

function entry(rng) {
    const record = {};
    const roll = rng.next();
    if (roll < 0.9)
        record.id = rng.pick(IDS) + (rng.next() < 0.5 ? "" : String(rng.int(6)));
    else if (roll < 0.95)
        record.id = rng.pick([7, null, true]);
    for (const field of ["title", "username", "password", "url", "notes", "totp"]) {
        if (rng.next() < 0.7)
            record[field] = rng.next() < 0.9 ? rng.pick(TEXTS) + (rng.next() < 0.5 ? "" : rng.int(1000)) : 3;
    }
    if (rng.next() < 0.3)
        record[rng.pick(["urls", "extra", "passkey", "appPath"])] = value(rng, 0);
    return record;
}

// What a side did to the base: kept, edited, deleted, added, reordered.
function evolve(rng, list) {
    const changed = [];
    for (const item of list) {
        const roll = rng.next();
        if (roll < 0.45) {
            changed.push(item);
        } else if (roll < 0.75 && typeof item === "object" && item !== null && !Array.isArray(item)) {
            const edited = { ...item };
            const field = rng.pick(["title", "password", "notes", "username", "extra"]);
            if (rng.next() < 0.2)
                delete edited[field];
            else
                edited[field] = value(rng, 1);
            changed.push(edited);
        } else if (roll < 0.9) {
            // deleted
        } else {
            changed.push(item, entry(rng));
        }
    }
    for (let i = rng.int(3); i > 0; --i)
        changed.push(rng.next() < 0.9 ? entry(rng) : rng.pick(["text", 3, null, [], {}]));
    if (rng.next() < 0.3)
        changed.reverse();
    return changed;
}

function randomCase(seed) {
    const rng = random(seed);
    const base = Array.from({ length: rng.int(8) }, () => entry(rng));
    let local = evolve(rng, base), remote = evolve(rng, base);
    if (rng.next() < 0.15)
        remote = structuredClone(local); // both sides made the same change
    if (rng.next() < 0.1)
        local = structuredClone(base);
    return { base: rng.next() < 0.1 ? [] : base, local, remote };
}

async function compare(lists, label) {
    const text = JSON.stringify({ op: "merge", ...lists });
    const parsed = JSON.parse(text);
    const expected = await desktop(parsed);
    const merged = await phone.merge(parsed.base, parsed.local, parsed.remote);
    assert.equal(qtjson.compact(merged), expected, `${label}: ${text}`);
    return merged;
}

describe("merge against the desktop's", () => {
    test("1,500 random cases give the same list byte for byte", async () => {
        let conflicts = 0;
        for (let seed = 1; seed <= 1500; ++seed) {
            const merged = await compare(randomCase(seed), `seed ${seed}`);
            conflicts += merged.filter((item) => typeof item.id === "string" && item.id.startsWith("conflict-")).length;
        }
        // The cases must reach the conflict rule often, or they prove little.
        assert.ok(conflicts > 300, `only ${conflicts} conflict copies`);
    });

    test("the rules, one by one", async () => {
        const a = { id: "a", title: "Correo", password: "1" };
        const a2 = { ...a, password: "2" };
        const a3 = { ...a, password: "3" };
        const cases = {
            "local edit wins": [[a], [a2], [a], [a2]],
            "remote edit wins": [[a], [a], [a2], [a2]],
            "deletion over untouched": [[a], [], [a], []],
            "edit over deletion": [[a], [a2], [], [a2]],
            "both edited: remote keeps the id, local becomes a copy": [[a], [a2], [a3], null],
            "added on both sides differently": [[], [a2], [a3], null],
        };
        for (const [name, [base, local, remote, want]] of Object.entries(cases)) {
            const merged = await compare({ base, local, remote }, name);
            if (want) {
                assert.deepEqual(merged, want, name);
            } else {
                assert.equal(merged.length, 2, name);
                assert.deepEqual(merged[0], a3, name);
                assert.match(merged[1].id, /^conflict-[0-9a-f]{32}$/, name);
                assert.equal(merged[1].title, "Correo (conflicto)", name);
                assert.equal(merged[1].password, "2", name);
            }
        }
    });

    test("a list merged with itself comes back exactly when mergesToItself says so", async () => {
        let itself = 0;
        const lists = [[], [{ id: "a", t: 1 }, { id: "b" }], [{ id: "b" }, { id: "a" }], [{ id: "a" }, { id: "a" }],
            [{ id: "a" }, {}], [{ t: 1 }, { id: "a" }], [{ id: 7 }, { id: "a" }], [{ id: "a" }, 3], [{ id: "" }]];
        for (let seed = 1; seed <= 400; ++seed) {
            const rng = random(seed);
            const list = Array.from({ length: rng.int(6) }, () => entry(rng));
            lists.push(list, [...(await phone.merge([], list, []))]);
        }
        for (const list of lists) {
            const merged = await compare({ base: list, local: list, remote: list }, "itself");
            const comesBack = qtjson.compact(merged) === qtjson.compact(list);
            assert.equal(phone.mergesToItself(list), comesBack, JSON.stringify(list));
            itself += comesBack;
        }
        assert.ok(itself > 200, `only ${itself} lists merge to themselves`);
    });

    test("the output order does not depend on the input order", async () => {
        const entries = ["b", "B", "a", "é", "e", "🔑", "\uff00", ""].map((id) => ({ id, title: id }));
        const forward = await compare({ base: [], local: entries, remote: [] }, "forward");
        const backward = await compare({ base: [], local: [...entries].reverse(), remote: [] }, "backward");
        assert.deepEqual(forward, backward);
        assert.deepEqual(forward.map((item) => item.id), ["", "B", "a", "b", "e", "é", "🔑", "\uff00"]);
    });
});

describe("the JSON the conflict ids are made from", () => {
    test("numbers are written as the desktop writes them", async () => {
        const rng = random(99);
        const numbers = [...NUMBERS, -0, 2 ** 53, 2 ** 60, -(2 ** 63), 2 ** 63, 1e-7, 0.0001, 1e16, 1.25e-3];
        for (let i = 0; i < 400; ++i) {
            const magnitude = 10 ** (rng.int(60) - 30);
            numbers.push(Number((rng.next() * magnitude).toPrecision(1 + rng.int(17))) * (rng.next() < 0.5 ? -1 : 1));
        }
        for (const number of numbers) {
            const text = `{"value":{"n":${JSON.stringify(number)}}}`;
            const expected = await desktop({ op: "compact", ...JSON.parse(text) });
            assert.equal(qtjson.compact({ n: JSON.parse(text).value.n }), expected, text);
        }
    });

    test("equality as the desktop's: numbers by value, types apart", async () => {
        const pairs = [[1, 1.0], [0, -0], [1, true], [0, false], [null, false], ["1", 1], [[1, 2], [2, 1]],
            [{ a: 1, b: 2 }, { b: 2, a: 1 }], [{ a: null }, {}], [[], {}], [{ a: [1, { b: "x" }] }, { a: [1, { b: "x" }] }]];
        for (const [a, b] of pairs)
            assert.equal(String(phone.same(a, b)), await desktop({ op: "same", a, b }), JSON.stringify([a, b]));
    });
});
