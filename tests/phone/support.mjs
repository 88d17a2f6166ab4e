// Shared by the phone app's tests: the app built as the relay serves it (in a
// folder of its own per test file), libsodium from that build, and the
// desktop's crypto engine run as the program runs it.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const source = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const python = process.env.ZAFRELA_PYTHON ?? join(source, "build/python/bin/python3");
const engine = join(source, "bridge/native_crypto.py");

// The build, removed when the process ends.
export function buildApp() {
    const folder = mkdtempSync(join(tmpdir(), "zafrela-phone-"));
    process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
    const out = join(folder, "app");
    execFileSync(process.execPath, [join(source, "phone/build.mjs"), out], { stdio: ["ignore", "ignore", "inherit"] });
    return out;
}

export async function loadApp(modules) {
    const out = buildApp();
    const sodium = (await import(pathToFileURL(join(out, "js/vendor/libsodium-wrappers.mjs")))).default;
    await sodium.ready;
    const loaded = { out, sodium };
    for (const name of modules)
        loaded[name] = await import(pathToFileURL(join(out, "js", `${name}.js`)));
    return loaded;
}

// One engine request; the reply's raw text and its parsed form.
export function runEngine(request, { lowCost = true } = {}) {
    const env = { ...process.env };
    if (lowCost)
        env.ZAFRELA_TEST_KDF_COST = "low";
    else
        delete env.ZAFRELA_TEST_KDF_COST;
    const done = spawnSync(python, [engine], { input: typeof request === "string" ? request : JSON.stringify(request),
        env, timeout: 120000 });
    if (done.status !== 0)
        throw new Error(`engine exited with ${done.status}: ${done.stderr}`);
    const text = done.stdout.toString("utf8");
    return { text, reply: JSON.parse(text) };
}

// The worked vectors, read from the format's own page.
export function envelopeVectors() {
    const page = readFileSync(join(source, "docs/envelope.md"), "utf8");
    return [...page.matchAll(/```json\n([\s\S]*?)```/g)].map((match) => JSON.parse(match[1]));
}

export function hex(bytes) {
    return Buffer.from(bytes).toString("hex");
}
