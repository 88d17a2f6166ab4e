// A second, independent relying party: what the engine's passkey commands
// make must pass @simplewebauthn/server's registration and sign-in checks.
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
    generateAuthenticationOptions,
    generateRegistrationOptions,
    verifyAuthenticationResponse,
    verifyRegistrationResponse,
} from '@simplewebauthn/server';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.ZAFRELA_BUILD_DIR;
const python = build ? path.join(build, 'python/bin/python3') : '/usr/bin/python3';
const tools = path.join(build ? path.join(build, 'bridge') : path.join(here, '../../bridge'), 'organizer_tools.py');

// One engine process per command, as the program runs it.
function engine(request) {
    const done = spawnSync(python, [tools], { input: JSON.stringify(request), timeout: 60000 });
    assert.equal(done.status, 0, `engine failed: ${done.stderr}`);
    return JSON.parse(done.stdout.toString('utf8'));
}

const sites = [
    { origin: 'https://example.com', rpID: 'example.com' },
    { origin: 'https://login.example.com', rpID: 'example.com' },
    { origin: 'https://cuentas.example.co.uk:8443', rpID: 'example.co.uk' },
];

for (const { origin, rpID } of sites) {
    test(`creation and sign-in from ${origin} for ${rpID}`, async () => {
        const userID = new TextEncoder().encode('usuario-ana-7');
        const creation = await generateRegistrationOptions({
            rpName: 'Ejemplo',
            rpID,
            userName: 'ana@ejemplo.es',
            userDisplayName: 'Ana',
            userID,
            attestationType: 'none',
            authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
            extensions: { credProps: true },
        });
        // The browser's options JSON, exactly as a page would hand it on.
        const options = JSON.parse(JSON.stringify(creation));
        assert.deepEqual(engine({ op: 'vault_passkey_validate', origin, options, create: true }), { ok: true, rpId: rpID });
        const created = engine({ op: 'vault_passkey_create', origin, options });
        assert.equal(created.ok, true, created.error);

        const registration = await verifyRegistrationResponse({
            response: created.response,
            expectedChallenge: creation.challenge,
            expectedOrigin: origin,
            expectedRPID: rpID,
            requireUserVerification: true,
        });
        assert.equal(registration.verified, true);
        const info = registration.registrationInfo;
        assert.equal(info.fmt, 'none');
        assert.equal(info.credentialDeviceType, 'multiDevice');
        assert.equal(info.credentialBackedUp, true);
        assert.equal(info.credential.counter, 0);
        assert.equal(info.credential.id, created.entry.passkey.credentialId);
        assert.equal(info.aaguid, '6f1d3a2e-9c4b-4e57-a8d2-c5b07e31f4a9');

        const signIn = await generateAuthenticationOptions({
            rpID,
            allowCredentials: [{ id: info.credential.id }],
            userVerification: 'required',
        });
        const request = JSON.parse(JSON.stringify(signIn));
        const entry = JSON.parse(JSON.stringify(created.entry));
        const signed = engine({ op: 'vault_passkey_get', origin, options: request, entry });
        assert.equal(signed.ok, true, signed.error);
        assert.equal(Buffer.from(signed.response.response.userHandle, 'base64url').toString(), 'usuario-ana-7');

        const check = (response) => verifyAuthenticationResponse({
            response,
            expectedChallenge: signIn.challenge,
            expectedOrigin: origin,
            expectedRPID: rpID,
            credential: info.credential,
            requireUserVerification: true,
        });
        const authentication = await check(signed.response);
        assert.equal(authentication.verified, true);
        assert.equal(authentication.authenticationInfo.newCounter, 0);

        // The same checks refuse an altered signature: they really verify it.
        const signature = Buffer.from(signed.response.response.signature, 'base64url');
        signature[signature.length - 1] ^= 1;
        const altered = structuredClone(signed.response);
        altered.response.signature = signature.toString('base64url');
        const refused = await check(altered).then((result) => result.verified, () => false);
        assert.equal(refused, false);
    });
}
