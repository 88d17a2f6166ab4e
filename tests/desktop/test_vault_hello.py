"""The quick-unlock helper against a real gnome-keyring on a private session
bus, with a polkit stand-in on a private system bus."""

import base64
import hashlib
import hmac
import os
import uuid

import pytest

from conftest import run_helper

KEY = "KovraVault-" + str(uuid.uuid4())
NONCE = base64.b64encode(os.urandom(32)).decode()


def env_for(session=None, system=None):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = session or "unix:path=/nonexistent/session"
    env["DBUS_SYSTEM_BUS_ADDRESS"] = system or "unix:path=/nonexistent/system"
    return env


def hello(op, env, key=KEY, nonce=NONCE):
    return run_helper("vault_hello.py", {"op": op, "key": key, "nonce": nonce}, env)


def stored_secret(address, key):
    import secretstorage
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    connection = secretstorage.dbus_init()
    items = list(secretstorage.get_default_collection(connection).search_items({"quick-unlock-key": key}))
    assert len(items) == 1
    return items[0].get_secret()


def test_sign_gives_what_create_gave_after_confirmation(keyring, polkit):
    env = env_for(keyring, polkit.address)
    created = hello("create", env)
    assert created["ok"] is True
    polkit.answer("allow")
    signed = hello("sign", env)
    assert signed == {"ok": True, "key": created["key"]}

    # An independent check: HMAC-SHA256 of the nonce under the stored secret.
    secret = stored_secret(keyring, KEY)
    assert len(secret) == 32
    expected = hmac.new(secret, base64.b64decode(NONCE), hashlib.sha256).digest()
    assert base64.b64decode(created["key"]) == expected

    other = hello("sign", env, nonce=base64.b64encode(os.urandom(32)).decode())
    assert other["ok"] is True and other["key"] != created["key"]

    action, flags, pid, start, uid = polkit.last()
    assert (action, flags, uid) == ("com.brandolix.zafrela.quickunlock", 1, os.getuid())
    assert pid > 0 and start > 0


def test_each_key_has_its_own_secret(keyring, polkit):
    env = env_for(keyring, polkit.address)
    second = "KovraVault-" + str(uuid.uuid4())
    assert hello("create", env)["key"] != hello("create", env, key=second)["key"]


@pytest.mark.parametrize("answer, error", [
    ("deny", "Desbloqueo rápido cancelado o no autorizado."),
    ("dismiss", "Desbloqueo rápido cancelado o no autorizado."),
    ("no-agent", "No hay un agente de autenticación del escritorio (polkit) para confirmar el desbloqueo rápido."),
])
def test_sign_without_confirmation_gives_nothing(keyring, polkit, answer, error):
    env = env_for(keyring, polkit.address)
    assert hello("create", env)["ok"] is True
    polkit.answer(answer)
    assert hello("sign", env) == {"ok": False, "error": error}


def test_create_never_reveals_an_existing_key(keyring, polkit):
    env = env_for(keyring, polkit.address)
    assert hello("create", env)["ok"] is True
    assert hello("create", env) == {"ok": False, "error": "Ya existe una clave de desbloqueo rápido con ese nombre."}


def test_sign_of_an_unknown_key_fails(keyring, polkit):
    reply = hello("sign", env_for(keyring, polkit.address))
    assert reply["ok"] is False and "vuelve a activar" in reply["error"]


@pytest.mark.parametrize("op", ["create", "sign"])
def test_no_secret_service_is_a_clear_error(bus, polkit, op):
    reply = hello(op, env_for(bus, polkit.address))
    assert reply == {"ok": False, "error": "No hay un llavero del escritorio (Secret Service) disponible; "
                                           "el desbloqueo rápido necesita el llavero de la sesión."}


def test_no_polkit_is_a_clear_error(keyring):
    reply = hello("sign", env_for(keyring, None))
    assert reply == {"ok": False,
                     "error": "No se pudo pedir la confirmación del desbloqueo rápido (polkit no disponible)."}


@pytest.mark.parametrize("request_body", [
    b"not json",
    b"[]",
    {"op": "remove", "key": KEY, "nonce": NONCE},
    {"op": "create", "key": "KovraVault-../../x", "nonce": NONCE},
    {"op": "create", "key": KEY, "nonce": "no base64!"},
    {"op": "create", "key": KEY, "nonce": ""},
    {"op": "create", "key": KEY},
], ids=["text", "array", "unknown op", "bad key name", "bad nonce", "empty nonce", "no nonce"])
def test_bad_requests_are_refused(keyring, polkit, request_body):
    reply = run_helper("vault_hello.py", request_body, env_for(keyring, polkit.address))
    assert reply == {"ok": False, "error": "Solicitud de desbloqueo rápido no válida."}
