"""An independent relying party (Debian's python3-fido2) for the editor's
passkey tests: one step of a ceremony per run, JSON in on standard input,
JSON out on standard output; a refused response exits with status 1.

    register-begin        {"rpId", "userName"}               -> {"options", "state"}
    register-complete     {"rpId", "state", "response"}      -> {"credential"}
    authenticate-begin    {"rpId", "credential", "listed"}   -> {"options", "state"}
    authenticate-complete {"rpId", "state", "credential", "response"} -> {"ok": true}

"credential" is the registered credential data in base64url; "options" are
in the browser's JSON form, "response" as PublicKeyCredential.toJSON()."""

import json
import sys

from fido2 import server as fido2_server
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AttestedCredentialData, AuthenticatorData
from fido2.utils import websafe_decode, websafe_encode
from fido2.webauthn import PublicKeyCredentialRpEntity


def as_json(value):
    """fido2's options in the browser's JSON form (bytes as base64url)."""
    if isinstance(value, bytes):
        return websafe_encode(value)
    if hasattr(value, "items"):
        return {key: as_json(item) for key, item in dict(value).items() if item is not None}
    if isinstance(value, (list, tuple)):
        return [as_json(item) for item in value]
    return value


def main(step, request):
    server = fido2_server.Fido2Server(PublicKeyCredentialRpEntity(request["rpId"], "Ejemplo"))
    if step == "register-begin":
        user = {"id": b"\x07usuario", "name": request["userName"], "displayName": "Ana"}
        options, state = server.register_begin(user, user_verification="required")
        return {"options": as_json(options["publicKey"]), "state": state}
    if step == "register-complete":
        response = request["response"]["response"]
        data = server.register_complete(request["state"], ClientData(websafe_decode(response["clientDataJSON"])),
                                        AttestationObject(websafe_decode(response["attestationObject"])))
        return {"credential": websafe_encode(bytes(data.credential_data))}
    credential = AttestedCredentialData(websafe_decode(request["credential"]))
    if step == "authenticate-begin":
        options, state = server.authenticate_begin([credential] if request["listed"] else [],
                                                   user_verification="required")
        return {"options": as_json(options["publicKey"]), "state": state}
    if step == "authenticate-complete":
        assertion = request["response"]
        response = assertion["response"]
        server.authenticate_complete(request["state"], [credential], websafe_decode(assertion["rawId"]),
                                     ClientData(websafe_decode(response["clientDataJSON"])),
                                     AuthenticatorData(websafe_decode(response["authenticatorData"])),
                                     websafe_decode(response["signature"]))
        return {"ok": True}
    raise ValueError("unknown step " + step)


if __name__ == "__main__":
    try:
        json.dump(main(sys.argv[1], json.load(sys.stdin)), sys.stdout)
    except Exception as refusal:  # the test shows why the relying party refused
        print("%s: %s" % (type(refusal).__name__, refusal), file=sys.stderr)
        sys.exit(1)
