#!/usr/bin/env node
// node bin/unpair.mjs https://relay.example.net   (then paste the code)
// Revokes a pairing: its stored container is deleted and the code gets 401.
// The code is read from standard input so it stays out of the shell history.
import { createInterface } from "node:readline/promises";
import { admin, adminToken, fail, relayAddress, unreachable } from "../lib/admin.mjs";

const server = relayAddress(process.argv[2]);
if (!server)
    fail("Uso: node bin/unpair.mjs https://servidor  (el código se lee de la entrada)");
const token = adminToken();
if (!token)
    fail("Falta ZAFRELA_RELAY_ADMIN_TOKEN: el token de administración del relé.");

const input = createInterface({ input: process.stdin, output: process.stderr, terminal: false });
if (process.stdin.isTTY)
    process.stderr.write("Código de vinculación que se retira: ");
const code = ((await input[Symbol.asyncIterator]().next()).value ?? "").trim();
input.close();
if (!/^[A-Za-z0-9_-]{43}$/.test(code))
    fail("El código de vinculación tiene 43 caracteres: letras, cifras, \"_\" y \"-\".");

let status;
try {
    status = await admin(server, token, "DELETE", code);
} catch (error) {
    fail(unreachable(server, error));
}
if (status === 401)
    fail("El relé rechazó el token de administración.");
if (status === 404)
    fail("Ese código no tiene vinculación en el relé.");
if (status !== 200)
    fail(`El relé no retiró la vinculación (HTTP ${status}).`);
process.stdout.write("Vinculación retirada: el contenedor guardado se ha borrado.\n");
