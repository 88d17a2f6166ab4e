"""The tools script's frame: one JSON object in, exactly one out, whatever the
request or the command's module does."""

import json
import shutil
import textwrap

import pytest

from conftest import ENGINE_DIR, run_script

import organizer_tools  # noqa: E402  (from the engine folder, see conftest)


@pytest.fixture
def tools(tmp_path):
    """The frame alone in a folder, with the command modules a test writes."""
    shutil.copy(ENGINE_DIR / "organizer_tools.py", tmp_path)

    def call(request, **modules):
        for name, body in modules.items():
            (tmp_path / (name + ".py")).write_text(textwrap.dedent(body))
        return run_script(tmp_path / "organizer_tools.py", request)
    return call


def assert_one_failure(run, message):
    assert run.returncode == 0 and run.stderr == b""
    assert run.reply == {"ok": False, "error": message}


@pytest.mark.parametrize("data", [
    b"", b"no", b"[]", b'"vault_totp"', b"{", b'{"op":"vault_totp"} {}', b"\xff\xfe",
    b'{"op": null}', b'{"op": ["vault_totp"]}', b'{"secret": "x"}',
    b"[" * 100000,
])
def test_malformed_input_gets_one_failure(tools, data):
    assert_one_failure(tools(data), organizer_tools.BAD_REQUEST)


@pytest.mark.parametrize("op", ["vault_passkey_anything", "vault_passkey_", "VAULT_TOTP", "native_encrypt",
                                "vault_importer", ""])
def test_unknown_commands_are_refused(tools, op):
    assert_one_failure(tools({"op": op}, tools_totp=ECHO, tools_import=ECHO, tools_passkey=ECHO),
                       organizer_tools.UNKNOWN)


ECHO = """
    def run(request):
        return {"ok": True, "module": __name__, "request": request}
"""


@pytest.mark.parametrize("op, module", [
    ("vault_import", "tools_import"),
    ("vault_totp", "tools_totp"),
    ("vault_totp_validate", "tools_totp"),
    ("vault_passkey_validate", "tools_passkey"),
    ("vault_passkey_create", "tools_passkey"),
    ("vault_passkey_get", "tools_passkey"),
])
def test_commands_reach_their_module_with_the_whole_request(tools, op, module):
    request = {"op": op, "input": "/tmp/x.csv", "secret": "ñ", "n": [1, 2]}
    run = tools(request, tools_totp=ECHO, tools_import=ECHO, tools_passkey=ECHO)
    assert run.reply == {"ok": True, "module": module, "request": request}


def test_only_the_module_of_the_command_is_loaded(tools):
    run = tools({"op": "vault_totp"}, tools_totp=ECHO, tools_import="raise SystemExit('imported')\n")
    assert run.reply["ok"] is True


@pytest.mark.parametrize("op", ["vault_import", "vault_totp", "vault_totp_validate", "vault_passkey_get"])
def test_missing_module_is_reported(tools, op):
    assert_one_failure(tools({"op": op}), organizer_tools.MISSING)


MISBEHAVING = {
    "raises": "def run(request):\n    raise ValueError(request['secret'])\n",
    "exits": "import sys\ndef run(request):\n    sys.exit(3)\n",
    "fails to import": "import no_such_dependency_here\ndef run(request):\n    return {'ok': True}\n",
    "has no run": "RUN = None\n",
    "returns a list": "def run(request):\n    return [True]\n",
    "returns ok as text": "def run(request):\n    return {'ok': 'true'}\n",
    "returns no ok": "def run(request):\n    return {'entries': []}\n",
    "returns bytes": "def run(request):\n    return {'ok': True, 'code': b'123'}\n",
    "returns NaN": "def run(request):\n    return {'ok': True, 'remaining': float('nan')}\n",
}


@pytest.mark.parametrize("behaviour", MISBEHAVING)
def test_a_misbehaving_module_still_gets_one_failure(tools, behaviour):
    run = tools({"op": "vault_totp", "secret": "JBSWY3DPEHPK3PXP"}, tools_totp=MISBEHAVING[behaviour])
    expected = organizer_tools.MISSING if behaviour == "has no run" else organizer_tools.FAILED
    assert_one_failure(run, expected)
    assert b"JBSWY3DPEHPK3PXP" not in run.stdout


def test_stray_output_of_a_module_goes_nowhere(tools):
    noisy = """
        import sys
        print("at import")
        def run(request):
            print("secret", request["secret"])
            sys.stderr.write("secret on stderr\\n")
            return {"ok": False, "error": "Clave TOTP no válida."}
    """
    run = tools({"op": "vault_totp", "secret": "JBSWY3DPEHPK3PXP"}, tools_totp=noisy)
    assert_one_failure(run, "Clave TOTP no válida.")


def test_non_ascii_and_lone_surrogates_leave_as_valid_json(tools):
    module = "def run(request):\n    return {'ok': True, 'title': 'Año \\U0001F511 \\ud800'}\n"
    run = tools({"op": "vault_import"}, tools_import=module)
    run.stdout.decode("ascii")
    assert json.loads(run.stdout)["title"] == "Año \U0001F511 \ud800"


def test_the_real_modules_answer_through_the_frame():
    run = run_script(ENGINE_DIR / "organizer_tools.py", {"op": "vault_totp_validate", "secret": "JBSWY3DPEHPK3PXP"})
    assert run.reply["ok"] is True
