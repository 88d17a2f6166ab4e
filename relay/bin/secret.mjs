#!/usr/bin/env node
// Prints a new random secret for the relay's PAIRING_KEY or ADMIN_TOKEN.
import { randomBytes } from "node:crypto";

process.stdout.write(`${randomBytes(32).toString("base64url")}\n`);
