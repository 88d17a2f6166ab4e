"""Runs the engine scripts as the program does: one process per request,
the request on standard input, the reply on standard output."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ENGINE_DIR = pathlib.Path(
    os.environ.get("ZAFRELA_ENGINE_DIR") or pathlib.Path(__file__).resolve().parents[2] / "bridge"
)
if str(ENGINE_DIR) not in sys.path:
    sys.path.insert(0, str(ENGINE_DIR))

PASSWORD = "caballo correcto batería grapa"


class Run:
    def __init__(self, done):
        self.returncode = done.returncode
        self.stdout = done.stdout
        self.stderr = done.stderr
        self.reply = json.loads(done.stdout)


def run_script(script, request, env=None):
    """`request` is a JSON-able object, or bytes sent as they are."""
    data = request if isinstance(request, bytes) else json.dumps(request).encode()
    done = subprocess.run([sys.executable, str(script)], input=data, capture_output=True,
                          timeout=120, check=False, env=env)
    return Run(done)


@pytest.fixture
def crypto():
    def call(request, env=None):
        return run_script(ENGINE_DIR / "native_crypto.py", request, env)
    return call


@pytest.fixture
def seal(crypto):
    """Seals a document with the test password; returns the envelope."""
    def call(document, password=PASSWORD, env=None):
        run = crypto({"op": "native_encrypt", "password": password, "document": document}, env)
        assert run.reply["ok"] is True, run.reply
        return run.reply["envelope"]
    return call


@pytest.fixture
def open_envelope(crypto):
    def call(envelope, password=PASSWORD):
        return crypto({"op": "native_decrypt", "password": password, "envelope": envelope})
    return call
