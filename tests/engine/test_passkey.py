"""vault_passkey_validate, vault_passkey_create and vault_passkey_get: what an
independent relying party accepts, which sites may claim which domain, and
one failure with a Spanish reason for every malformed request."""

import copy
import json
import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from importkit import ENGINE_DIR, engine

import tools_passkey  # noqa: E402  (from the engine folder, see importkit)

# The independent relying party (Debian's python3-fido2).
from fido2 import cbor as fido2_cbor
from fido2 import server as fido2_server
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AuthenticatorData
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


def register(rp_id, origin, user_id=b"\x01usuario-ana", **begin):
    server = fido2_server.Fido2Server(PublicKeyCredentialRpEntity(rp_id, "Ejemplo"))
    options, state = server.register_begin({"id": user_id, "name": "ana@ejemplo.es", "displayName": "Ana"},
                                           user_verification="required", **begin)
    options = as_json(options["publicKey"])
    validated = engine({"op": "vault_passkey_validate", "origin": origin, "options": options, "create": True})
    assert validated == {"ok": True, "rpId": rp_id}
    reply = engine({"op": "vault_passkey_create", "origin": origin, "options": options})
    assert reply["ok"] is True, reply
    response = reply["response"]["response"]
    attestation = AttestationObject(websafe_decode(response["attestationObject"]))
    auth_data = server.register_complete(state, ClientData(websafe_decode(response["clientDataJSON"])),
                                         attestation)
    return server, reply, auth_data


@pytest.mark.parametrize("origin, rp_id", [
    ("https://example.com", "example.com"),
    ("https://login.example.com", "example.com"),
    ("https://cuentas.example.co.uk:8443", "example.co.uk"),
])
def test_an_independent_relying_party_accepts_a_creation_and_a_sign_in(origin, rp_id):
    server, created, auth_data = register(rp_id, origin)
    entry, credential = created["entry"], created["response"]

    assert auth_data.flags == 0x5D  # UP, UV, BE, BS, AT
    assert auth_data.counter == 0
    assert auth_data.credential_data.aaguid == tools_passkey.AAGUID
    assert len(auth_data.credential_data.credential_id) >= 16
    assert AttestationObject(websafe_decode(credential["response"]["attestationObject"])).fmt == "none"
    client_data = json.loads(websafe_decode(credential["response"]["clientDataJSON"]))
    assert set(client_data) == {"type", "challenge", "origin", "crossOrigin"}
    assert client_data["origin"] == origin and client_data["crossOrigin"] is False
    assert credential["id"] == credential["rawId"] == websafe_encode(auth_data.credential_data.credential_id)
    assert credential["type"] == "public-key" and credential["response"]["publicKeyAlgorithm"] == -7

    assert entry["credentialType"] == "passkey" and entry["username"] == "ana@ejemplo.es"
    assert entry["url"] == origin and entry["title"] == rp_id + " · ana@ejemplo.es"
    assert entry["passkey"]["rpId"] == rp_id and entry["passkey"]["credentialId"] == credential["id"]
    assert websafe_decode(entry["passkey"]["userHandle"]) == b"\x01usuario-ana"

    # The stored record goes through JSON, as the vault keeps it.
    entry = json.loads(json.dumps(entry))
    for allowed in ([auth_data.credential_data], []):
        options, state = server.authenticate_begin(allowed, user_verification="required")
        options = as_json(options["publicKey"])
        if rp_id == urlhost(origin):
            del options["rpId"]  # the page's host then stands for it
        assert engine({"op": "vault_passkey_validate", "origin": origin, "options": options,
                       "create": False}) == {"ok": True, "rpId": rp_id}
        reply = engine({"op": "vault_passkey_get", "origin": origin, "options": options, "entry": entry})
        assert reply["ok"] is True, reply
        assertion = reply["response"]
        data = AuthenticatorData(websafe_decode(assertion["response"]["authenticatorData"]))
        assert data.flags == 0x1D and data.counter == 0 and data.credential_data is None
        assert websafe_decode(assertion["response"]["userHandle"]) == b"\x01usuario-ana"
        assert assertion["id"] == entry["passkey"]["credentialId"]
        server.authenticate_complete(state, [auth_data.credential_data], websafe_decode(assertion["rawId"]),
                                     ClientData(websafe_decode(assertion["response"]["clientDataJSON"])), data,
                                     websafe_decode(assertion["response"]["signature"]))


def urlhost(origin):
    return origin.split("://", 1)[1].split(":")[0]


def create_options(**changes):
    options = {
        "rp": {"name": "Ejemplo", "id": "example.com"},
        "user": {"id": "dXN1YXJpby0x", "name": "ana", "displayName": "Ana"},
        "challenge": "Y2hhbGxlbmdlLWRlLXBydWViYS0zMg",
        "pubKeyCredParams": [{"type": "public-key", "alg": -8}, {"type": "public-key", "alg": -7}],
        "timeout": 60000,
        "excludeCredentials": [{"id": "AAECAwQFBgcICQoLDA0ODw", "type": "public-key", "transports": ["usb"]}],
        "authenticatorSelection": {"residentKey": "required", "requireResidentKey": True,
                                   "userVerification": "preferred"},
        "attestation": "direct",
        "extensions": {"credProps": True},
    }
    options.update(changes)
    return options


def get_options(**changes):
    options = {"challenge": "Y2hhbGxlbmdlLWRlLXBydWViYS0zMg", "rpId": "example.com", "timeout": 60000,
               "userVerification": "required", "allowCredentials": []}
    options.update(changes)
    return options


def validate(origin, options, create):
    return tools_passkey.run({"op": "vault_passkey_validate", "origin": origin, "options": options,
                              "create": create})


SITES = [
    # origin, rp id in the options (None: absent), rp id or refusal
    ("https://example.com", None, "example.com"),
    ("https://example.com", "example.com", "example.com"),
    ("https://login.example.com", "example.com", "example.com"),
    ("https://a.b.example.com", "b.example.com", "b.example.com"),
    ("https://login.example.com", "EXAMPLE.com", "example.com"),
    ("https://example.com:8443", "example.com", "example.com"),
    ("https://www.example.co.uk", "example.co.uk", "example.co.uk"),
    ("https://xn--bcher-kva.example", "xn--bcher-kva.example", "xn--bcher-kva.example"),
    ("https://tienda.xn--bcher-kva.es", "bücher.es", "xn--bcher-kva.es"),
    ("https://ana.github.io", "ana.github.io", "ana.github.io"),
    ("https://192.0.2.7", None, "192.0.2.7"),
    ("https://192.0.2.7", "192.0.2.7", "192.0.2.7"),
    ("https://[2001:db8::1]", None, "2001:db8::1"),
    ("http://localhost:3000", None, "localhost"),
    ("https://localhost", "localhost", "localhost"),
    ("https://example.com", "login.example.com", tools_passkey.BAD_RP_ID),
    ("https://example.com", "ample.com", tools_passkey.BAD_RP_ID),
    ("https://notexample.com", "example.com", tools_passkey.BAD_RP_ID),
    ("https://example.com.evil.net", "example.com", tools_passkey.BAD_RP_ID),
    ("https://example.com-evil.net", "example.com", tools_passkey.BAD_RP_ID),
    ("https://xn--exmple-cua.com", "example.com", tools_passkey.BAD_RP_ID),
    ("https://evil.net", "example.com", tools_passkey.BAD_RP_ID),
    ("https://example.co.uk", "co.uk", tools_passkey.PUBLIC_SUFFIX),
    ("https://www.example.co.uk", "co.uk", tools_passkey.PUBLIC_SUFFIX),
    ("https://example.com", "com", tools_passkey.PUBLIC_SUFFIX),
    ("https://ana.github.io", "github.io", tools_passkey.PUBLIC_SUFFIX),
    ("https://co.uk", None, tools_passkey.PUBLIC_SUFFIX),
    ("https://www.ck", "www.ck", "www.ck"),
    ("https://a.b.ck", "b.ck", tools_passkey.PUBLIC_SUFFIX),
    ("https://example.com", "", tools_passkey.BAD_RP_ID),
    ("https://example.com", "example.com.", tools_passkey.BAD_RP_ID),
    ("https://192.0.2.7", "0.2.7", tools_passkey.BAD_RP_ID),
    ("https://login.example.com", "192.0.2.7", tools_passkey.BAD_RP_ID),
    ("https://localhost", "example.com", tools_passkey.BAD_RP_ID),
    ("http://example.com", None, tools_passkey.NOT_SECURE),
    ("http://login.example.com", "example.com", tools_passkey.NOT_SECURE),
    ("http://127.0.0.1:8080", None, tools_passkey.NOT_SECURE),
    ("ftp://example.com", None, tools_passkey.BAD_ORIGIN),
    ("https://example.com/", None, tools_passkey.BAD_ORIGIN),
    ("https://example.com/acceso", None, tools_passkey.BAD_ORIGIN),
    ("https://ana@example.com", None, tools_passkey.BAD_ORIGIN),
    ("https://Example.com", None, tools_passkey.BAD_ORIGIN),
    ("https://example.com:443", None, tools_passkey.BAD_ORIGIN),
    ("https://example.com:0", None, tools_passkey.BAD_ORIGIN),
    ("https://example.com:99999", None, tools_passkey.BAD_ORIGIN),
    ("https://bücher.example", None, tools_passkey.BAD_ORIGIN),
    ("https://-example.com", None, tools_passkey.BAD_ORIGIN),
    ("https://example..com", None, tools_passkey.BAD_ORIGIN),
    ("https://0x7f.1", None, tools_passkey.BAD_ORIGIN),
    ("https://[::ffff:1.2.3.4]", None, tools_passkey.BAD_ORIGIN),
    ("null", None, tools_passkey.BAD_ORIGIN),
    ("", None, tools_passkey.BAD_ORIGIN),
]


@pytest.mark.parametrize("origin, requested, expected", SITES)
@pytest.mark.parametrize("create", [True, False])
def test_which_site_may_claim_which_relying_party(origin, requested, expected, create):
    if create:
        options = create_options()
        options["rp"] = {"name": "Ejemplo"} if requested is None else {"name": "Ejemplo", "id": requested}
    else:
        options = get_options()
        options.pop("rpId")
        if requested is not None:
            options["rpId"] = requested
    reply = validate(origin, options, create)
    if expected.endswith("."):
        # A site that may not claim the relying party learns a SecurityError.
        assert reply == {"ok": False, "error": expected, "errorName": "SecurityError"}
    else:
        assert reply == {"ok": True, "rpId": expected}


def without(options, *path):
    holder = options
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    return options


def changed(options, value, *path):
    holder = options
    for key in path[:-1]:
        holder = holder[key]
    holder[path[-1]] = value
    return options


MALFORMED_CREATIONS = [
    (without(create_options(), "challenge"), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge=""), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge="Y2hh+bGxl"), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge="Y2hh/bGxl"), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge="Y2hhb"), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge="Y2hhbA="), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge="Y2 hh"), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge=[1, 2]), tools_passkey.BAD_CHALLENGE),
    (create_options(challenge=None), tools_passkey.BAD_CHALLENGE),
    (without(create_options(), "user", "id"), tools_passkey.BAD_USER_ID),
    (changed(create_options(), "", "user", "id"), tools_passkey.BAD_USER_ID),
    (changed(create_options(), "A" * 87, "user", "id"), tools_passkey.BAD_USER_ID),  # 65 bytes
    (changed(create_options(), 12, "user", "id"), tools_passkey.BAD_USER_ID),
    (changed(create_options(), "no válido", "user", "id"), tools_passkey.BAD_USER_ID),
    (create_options(pubKeyCredParams=[{"type": "public-key", "alg": -257}]), tools_passkey.NO_ES256),
    (create_options(pubKeyCredParams=[{"type": "otro", "alg": -7}]), tools_passkey.NO_ES256),
    (create_options(pubKeyCredParams=[{"type": "public-key", "alg": "-7"}]), tools_passkey.BAD_OPTIONS),
    (create_options(pubKeyCredParams=[{"type": "public-key", "alg": -7.0}]), tools_passkey.BAD_OPTIONS),
    (create_options(pubKeyCredParams=[{"type": "public-key", "alg": True}]), tools_passkey.BAD_OPTIONS),
    (create_options(pubKeyCredParams=[{"alg": -7}]), tools_passkey.BAD_OPTIONS),
    (create_options(pubKeyCredParams=["ES256"]), tools_passkey.BAD_OPTIONS),
    (create_options(pubKeyCredParams={"type": "public-key", "alg": -7}), tools_passkey.BAD_OPTIONS),
    (without(create_options(), "pubKeyCredParams"), tools_passkey.BAD_OPTIONS),
    (without(create_options(), "rp"), tools_passkey.BAD_OPTIONS),
    (without(create_options(), "rp", "name"), tools_passkey.BAD_OPTIONS),
    (changed(create_options(), None, "rp", "id"), tools_passkey.BAD_OPTIONS),
    (changed(create_options(), ["example.com"], "rp", "id"), tools_passkey.BAD_OPTIONS),
    (create_options(rp="example.com"), tools_passkey.BAD_OPTIONS),
    (create_options(user=None), tools_passkey.BAD_OPTIONS),
    (without(create_options(), "user", "name"), tools_passkey.BAD_OPTIONS),
    (changed(create_options(), 7, "user", "displayName"), tools_passkey.BAD_OPTIONS),
    (create_options(timeout="60000"), tools_passkey.BAD_OPTIONS),
    (create_options(excludeCredentials=[{"id": "AAEC", "type": "public-key", "transports": "usb"}]),
     tools_passkey.BAD_OPTIONS),
    (create_options(excludeCredentials=[{"id": "AA+C", "type": "public-key"}]), tools_passkey.BAD_OPTIONS),
    (create_options(excludeCredentials=[{"type": "public-key"}]), tools_passkey.BAD_OPTIONS),
    (create_options(excludeCredentials=["AAEC"]), tools_passkey.BAD_OPTIONS),
    (create_options(excludeCredentials=None), tools_passkey.BAD_OPTIONS),
    (create_options(authenticatorSelection={"requireResidentKey": "true"}), tools_passkey.BAD_OPTIONS),
    (create_options(authenticatorSelection=[]), tools_passkey.BAD_OPTIONS),
    (create_options(attestation=0), tools_passkey.BAD_OPTIONS),
    (create_options(hints=[None]), tools_passkey.BAD_OPTIONS),
    (create_options(extensions="credProps"), tools_passkey.BAD_OPTIONS),
    ([create_options()], tools_passkey.BAD_OPTIONS),
    (None, tools_passkey.BAD_OPTIONS),
]

MALFORMED_SIGN_INS = [
    (without(get_options(), "challenge"), tools_passkey.BAD_CHALLENGE),
    (get_options(challenge="Zm9v!"), tools_passkey.BAD_CHALLENGE),
    (get_options(challenge=12345), tools_passkey.BAD_CHALLENGE),
    (get_options(rpId=5), tools_passkey.BAD_OPTIONS),
    (get_options(allowCredentials={"id": "AAEC"}), tools_passkey.BAD_OPTIONS),
    (get_options(allowCredentials=[{"id": 3, "type": "public-key"}]), tools_passkey.BAD_OPTIONS),
    (get_options(userVerification=True), tools_passkey.BAD_OPTIONS),
    (get_options(timeout=False), tools_passkey.BAD_OPTIONS),
    ("opciones", tools_passkey.BAD_OPTIONS),
]


@pytest.mark.parametrize("options, message", MALFORMED_CREATIONS)
def test_malformed_creation_options_are_refused_by_every_command(options, message):
    for op in ("vault_passkey_validate", "vault_passkey_create"):
        reply = tools_passkey.run({"op": op, "origin": "https://example.com", "options": options, "create": True})
        # Only a site offering no algorithm of ours learns NotSupportedError.
        named = {"errorName": "NotSupportedError"} if message == tools_passkey.NO_ES256 else {}
        assert reply == {"ok": False, "error": message, **named}


@pytest.mark.parametrize("options, message", MALFORMED_SIGN_INS)
def test_malformed_sign_in_options_are_refused_by_every_command(options, message, stored):
    for op in ("vault_passkey_validate", "vault_passkey_get"):
        reply = tools_passkey.run({"op": op, "origin": "https://example.com", "options": options,
                                   "create": False, "entry": stored})
        assert reply == {"ok": False, "error": message}


@pytest.mark.parametrize("value", [None, "true", 1, []])
def test_validation_needs_the_creation_flag(value):
    assert validate("https://example.com", create_options(), value) == {"ok": False, "error": tools_passkey.BAD_OPTIONS}


def test_accepted_shapes_beside_the_usual_ones():
    # Null dictionaries read as empty (as browsers read them), an empty algorithm
    # list means the defaults, ES256 among them, and members unknown to us are ignored.
    options = create_options(pubKeyCredParams=[], authenticatorSelection=None, extensions=None, hints=["client-device"],
                             attestationFormats=["packed"], futureMember={"x": 1})
    options["user"]["id"] = "A" * 86  # 64 bytes
    assert validate("https://example.com", options, True) == {"ok": True, "rpId": "example.com"}


@pytest.fixture(scope="module")
def stored():
    reply = engine({"op": "vault_passkey_create", "origin": "https://example.com", "options": create_options()})
    assert reply["ok"] is True
    assert reply["response"]["clientExtensionResults"] == {"credProps": {"rk": True}}
    return reply["entry"]


def broken(entry, key, value):
    entry = copy.deepcopy(entry)
    if value is KeyError:
        del entry["passkey"][key]
    else:
        entry["passkey"][key] = value
    return entry


@pytest.mark.parametrize("change, message", [
    (lambda e: broken(e, "rpId", "example.org"), tools_passkey.OTHER_SITE),
    (lambda e: broken(e, "rpId", "login.example.com"), tools_passkey.OTHER_SITE),
    (lambda e: broken(e, "privateKey", "AAAA"), tools_passkey.BAD_ENTRY),
    (lambda e: broken(e, "privateKey", KeyError), tools_passkey.BAD_ENTRY),
    (lambda e: broken(e, "credentialId", 17), tools_passkey.BAD_ENTRY),
    (lambda e: broken(e, "userHandle", ""), tools_passkey.BAD_ENTRY),
    (lambda e: broken(e, "algorithm", -257), tools_passkey.BAD_ENTRY),
    (lambda e: dict(e, credentialType="password"), tools_passkey.BAD_ENTRY),
    (lambda e: dict(e, passkey="clave"), tools_passkey.BAD_ENTRY),
    (lambda e: [e], tools_passkey.BAD_ENTRY),
    (lambda e: None, tools_passkey.BAD_ENTRY),
])
def test_a_sign_in_refuses_a_stored_record_it_cannot_use(stored, change, message):
    reply = tools_passkey.run({"op": "vault_passkey_get", "origin": "https://example.com", "options": get_options(),
                               "entry": change(stored)})
    assert reply == {"ok": False, "error": message}


def test_a_sign_in_refuses_a_passkey_the_site_did_not_allow(stored):
    elsewhere = [{"id": "AAECAwQFBgcICQoLDA0ODw", "type": "public-key"}]
    reply = tools_passkey.run({"op": "vault_passkey_get", "origin": "https://example.com",
                               "options": get_options(allowCredentials=elsewhere), "entry": stored})
    assert reply == {"ok": False, "error": tools_passkey.NOT_ALLOWED}
    mine = elsewhere + [{"id": stored["passkey"]["credentialId"], "type": "public-key"}]
    reply = tools_passkey.run({"op": "vault_passkey_get", "origin": "https://example.com",
                               "options": get_options(allowCredentials=mine), "entry": stored})
    assert reply["ok"] is True


def test_a_private_key_of_another_curve_is_refused(stored):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    other = ec.generate_private_key(ec.SECP384R1()).private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    entry = broken(stored, "privateKey", tools_passkey.b64url_encode(other))
    reply = tools_passkey.run({"op": "vault_passkey_get", "origin": "https://example.com", "options": get_options(),
                               "entry": entry})
    assert reply == {"ok": False, "error": tools_passkey.BAD_ENTRY}


@pytest.mark.parametrize("value", [
    0, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1, -1, -24, -25, -257, -(2**64),
    b"", b"\x00" * 24, b"x" * 300, "", "ñandú", "a" * 70000, [], [1, [2, b"3"]], {}, True, False,
    {"fmt": "none", "attStmt": {}, "authData": b"\x01" * 37},
    {1: 2, 3: -7, -1: 1, -2: b"x" * 32, -3: b"y" * 32},
    {"b": 1, "a": 2, "aa": 3, 10: 0, -1: 0, 1: 0},
])
def test_cbor_matches_an_independent_canonical_encoder(value):
    assert tools_passkey.cbor(value) == fido2_cbor.encode(value)
    assert fido2_cbor.decode(tools_passkey.cbor(value)) == value


def test_the_key_is_fresh_and_the_challenge_signed_each_time(stored):
    again = engine({"op": "vault_passkey_create", "origin": "https://example.com", "options": create_options()})
    assert again["entry"]["passkey"]["credentialId"] != stored["passkey"]["credentialId"]
    assert again["entry"]["passkey"]["privateKey"] != stored["passkey"]["privateKey"]
    client_data = websafe_decode(again["response"]["response"]["clientDataJSON"])
    assert json.loads(client_data)["challenge"] == create_options()["challenge"]


def test_sealing_and_opening_never_import_the_passkey_cryptography(tmp_path):
    """The crypto script's imports, read from the interpreter's own import log."""
    request = {"op": "native_encrypt", "password": "caballo correcto batería grapa",
               "document": {"model": "kovra-vault-1", "entries": []}}
    env = dict(os.environ, ZAFRELA_TEST_KDF_COST="low")
    done = subprocess.run([sys.executable, "-X", "importtime", str(ENGINE_DIR / "native_crypto.py")],
                          input=json.dumps(request).encode(), capture_output=True, timeout=60, env=env, check=False)
    envelope = json.loads(done.stdout)["envelope"]
    opened = subprocess.run([sys.executable, "-X", "importtime", str(ENGINE_DIR / "native_crypto.py")],
                            input=json.dumps({"op": "native_decrypt", "password": request["password"],
                                              "envelope": envelope}).encode(),
                            capture_output=True, timeout=60, env=env, check=False)
    assert json.loads(opened.stdout)["document"] == request["document"]
    for log in (done.stderr, opened.stderr):
        imported = {line.split(b"|")[-1].strip() for line in log.splitlines() if line.startswith(b"import time:")}
        assert b"nacl" in {name.split(b".")[0] for name in imported}
        assert not {name for name in imported if name.split(b".")[0] == b"cryptography"}
        # Every binding and the typing module come with it: some 10 ms on each run.
        assert b"nacl.bindings" not in imported


# ------------------------------------------------------------------ fuzzing

JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-2**70, 2**70) | st.floats(allow_nan=False) | st.text(max_size=90)
    | st.sampled_from(["", "AAAA", "dXN1YXJpbw", "=", "A=", "AA==", "-_", "https://example.com", "public-key"]),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=12), inner, max_size=4),
    max_leaves=12)

MESSAGES = {value for name, value in vars(tools_passkey).items() if name.isupper() and isinstance(value, str)
            and value.endswith(".")}


def paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for key, item in value.items():
            yield from paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from paths(item, prefix + (index,))


# A longer hunt: ZAFRELA_PROPERTY_EXAMPLES=5000.
EXAMPLES = int(os.environ.get("ZAFRELA_PROPERTY_EXAMPLES", "120"))
STORED = tools_passkey.run({"op": "vault_passkey_create", "origin": "https://example.com",
                            "options": create_options()})["entry"]


@st.composite
def requests(draw):
    """A valid request of each command with one to three members replaced by
    any JSON value or removed, the stored record's members included."""
    op = draw(st.sampled_from(sorted(tools_passkey.COMMANDS)))
    request = {"op": op, "origin": "https://login.example.com", "create": op != "vault_passkey_get",
               "options": create_options() if op != "vault_passkey_get" else get_options(),
               "entry": copy.deepcopy(STORED)}
    for _ in range(draw(st.integers(1, 3))):
        where = draw(st.sampled_from(list(paths(request))[1:]))
        value = draw(JSON_VALUES)
        holder = request
        for key in where[:-1]:
            holder = holder[key]
        if draw(st.booleans()) and isinstance(holder, dict):
            holder.pop(where[-1], None)
        else:
            holder[where[-1]] = value
    return request


@settings(max_examples=2 * EXAMPLES, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(requests())
def test_any_request_shape_gets_one_json_reply(request):
    reply = tools_passkey.run(request)
    json.dumps(reply, allow_nan=False)
    assert isinstance(reply, dict) and isinstance(reply.get("ok"), bool)
    if not reply["ok"]:
        assert reply["error"] in MESSAGES
        # The DOMException name comes with the refusals that have one, and only with them.
        assert reply.get("errorName") == tools_passkey.ERROR_NAMES.get(reply["error"])
        assert set(reply) == {"ok", "error"} | ({"errorName"} if "errorName" in reply else set())
