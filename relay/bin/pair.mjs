#!/usr/bin/env node
// node bin/pair.mjs https://relay.example.net
// Creates a pairing on the relay and prints what Zafrela and the phone need.
import { admin, adminToken, fail, relayAddress } from "../lib/admin.mjs";
import { randomBytes } from "node:crypto";

const server = relayAddress(process.argv[2]);
if (!server)
    fail("Uso: node bin/pair.mjs https://servidor  (una dirección HTTPS sin ruta)");
const token = adminToken();
if (!token)
    fail("Falta ZAFRELA_RELAY_ADMIN_TOKEN: el token de administración del relé.");

const code = randomBytes(32).toString("base64url");
let status;
try {
    status = await admin(server, token, "POST", code);
} catch (error) {
    fail(`No se pudo contactar con ${server}: ${error.cause?.message ?? error.message}`);
}
if (status === 401)
    fail("El relé rechazó el token de administración.");
if (status !== 201)
    fail(`El relé no creó la vinculación (HTTP ${status}).`);

process.stdout.write(`Vinculación creada.

  Servidor HTTPS:         ${server}
  Código de vinculación:  ${code}

En Zafrela: pestaña "Móvil y Cloudflare", "Configurar sincronización", con ese
servidor y ese código; en el móvil, los mismos. Guarda el código como una
contraseña; para retirarlo: node bin/unpair.mjs ${server}
`);
