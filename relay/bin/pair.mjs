#!/usr/bin/env node
// node bin/pair.mjs https://relay.example.net [https://public.address]
// Creates a pairing on the relay and prints what Zafrela and the phone need.
// A home relay is reached on its local port; the second address is then the
// public HTTPS one that the devices use.
import { admin, adminToken, fail, relayAddress, unreachable } from "../lib/admin.mjs";
import { randomBytes } from "node:crypto";

const usage = "Uso: node bin/pair.mjs https://servidor [https://dirección-pública]  (sin ruta)";
const server = relayAddress(process.argv[2]);
if (!server)
    fail(usage);
const devices = process.argv[3] === undefined ? server : relayAddress(process.argv[3]);
if (!devices)
    fail(usage);
if (!devices.startsWith("https:"))
    fail("Zafrela solo usa direcciones HTTPS: indica también la dirección pública del relé.");
const token = adminToken();
if (!token)
    fail("Falta ZAFRELA_RELAY_ADMIN_TOKEN: el token de administración del relé.");

const code = randomBytes(32).toString("base64url");
let status;
try {
    status = await admin(server, token, "POST", code);
} catch (error) {
    fail(unreachable(server, error));
}
if (status === 401)
    fail("El relé rechazó el token de administración.");
if (status !== 201)
    fail(`El relé no creó la vinculación (HTTP ${status}).`);

process.stdout.write(`Vinculación creada.

  Servidor HTTPS:         ${devices}
  Código de vinculación:  ${code}

En Zafrela: pestaña "Móvil y Cloudflare", "Configurar sincronización", con ese
servidor y ese código; en el móvil, los mismos. Guarda el código como una
contraseña; para retirarlo: node bin/unpair.mjs ${server}
`);
