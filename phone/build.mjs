#!/usr/bin/env node
// node build.mjs [FOLDER]: the app's static files as the relay serves them
// (default: dist/ beside this file). It copies app/, the locked libsodium
// and fflate from node_modules (npm ci installs them) and the icons made
// from resources/zafrela.svg, and lists them all in the service worker's
// shell; nothing is fetched.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));
const modules = join(here, "node_modules");
const icon = join(here, "..", "resources", "zafrela.svg");

rmSync(out, { recursive: true, force: true });
cpSync(join(here, "app"), out, { recursive: true });
const vendor = join(out, "js", "vendor");
mkdirSync(vendor, { recursive: true });

// The wrappers import libsodium by its package name; a page has no package
// resolution, so the copy names the file beside it.
const wrappers = readFileSync(join(modules, "libsodium-wrappers-sumo/dist/modules-sumo-esm/libsodium-wrappers.mjs"),
    "utf8");
const named = wrappers.replace(/from\s*"libsodium-sumo"/, 'from"./libsodium-sumo.mjs"');
if (named === wrappers)
    throw new Error("libsodium-wrappers-sumo: import of libsodium-sumo not found");
writeFileSync(join(vendor, "libsodium-wrappers.mjs"), named);
cpSync(join(modules, "libsodium-sumo/dist/modules-sumo-esm/libsodium-sumo.mjs"), join(vendor, "libsodium-sumo.mjs"));
cpSync(join(modules, "fflate/esm/browser.js"), join(vendor, "fflate.js"));

// Icons: the SVG itself, and the PNG sizes that installing asks for.
const icons = join(out, "icons");
mkdirSync(icons, { recursive: true });
cpSync(icon, join(icons, "zafrela.svg"));
for (const size of [192, 512]) {
    const png = join(icons, `zafrela-${size}.png`);
    execFileSync("rsvg-convert", ["-w", String(size), "-h", String(size), icon, "-o", png]);
    if (!existsSync(png))
        throw new Error(`rsvg-convert made no ${png}`);
}

// The service worker's shell: every file of the build but itself.
const files = readdirSync(out, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => `/${relative(out, join(entry.parentPath, entry.name)).split(sep).join("/")}`)
    .filter((path) => path !== "/sw.js")
    .sort();
const digest = createHash("sha256");
for (const path of files)
    digest.update(`${path}\0`).update(readFileSync(join(out, path))).update("\0");
const worker = join(out, "sw.js");
const template = readFileSync(worker, "utf8");
const filled = template.replace('const CACHE = "zafrela-shell";\nconst SHELL = [];',
    `const CACHE = "zafrela-shell-${digest.digest("hex").slice(0, 16)}";\n`
    + `const SHELL = ${JSON.stringify(["/", ...files], null, 4).replace(/\n\]$/, ",\n]")};`);
if (filled === template)
    throw new Error("sw.js: the shell's place not found");
writeFileSync(worker, filled);
process.stdout.write(`${out}\n`);
