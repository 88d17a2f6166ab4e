// The build: the service worker's shell lists every file the build holds
// (so that a new file cannot be left out of the offline copy), and its cache
// name follows the files' content.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { test } from "node:test";
import { buildApp } from "./support.mjs";

function shellOf(out) {
    const worker = readFileSync(join(out, "sw.js"), "utf8");
    const cache = /^const CACHE = "(zafrela-shell-[0-9a-f]{16})";$/m.exec(worker)?.[1];
    const list = /^const SHELL = (\[[\s\S]*?\]);$/m.exec(worker)?.[1];
    assert.ok(cache && list, "sw.js names its cache and shell");
    return { cache, shell: JSON.parse(list.replace(/,\n\]$/, "\n]")) };
}

test("the shell is every file of the build, named by their content", () => {
    const out = buildApp();
    const { cache, shell } = shellOf(out);
    const files = readdirSync(out, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile())
        .map((entry) => `/${relative(out, join(entry.parentPath, entry.name)).split(sep).join("/")}`);
    assert.deepEqual([...shell].sort(), ["/", ...files.filter((path) => path !== "/sw.js")].sort());
    for (const needed of ["/index.html", "/js/app.js", "/js/sync.js", "/js/vendor/libsodium-sumo.mjs",
        "/icons/zafrela-192.png", "/manifest.webmanifest", "/style.css"])
        assert.ok(shell.includes(needed), needed);
    // Each module the app imports is in the build, and so in the shell.
    for (const path of shell.filter((name) => name.endsWith(".js") || name.endsWith(".mjs"))) {
        const text = readFileSync(join(out, path), "utf8");
        for (const [, target] of text.matchAll(/\bfrom\s*"(\.\.?\/[^"]+)"/g)) {
            const resolved = new URL(target, `https://app${path}`).pathname;
            assert.ok(shell.includes(resolved), `${path} imports ${resolved}`);
        }
    }
    assert.equal(shellOf(buildApp()).cache, cache, "the same files give the same cache");
});
