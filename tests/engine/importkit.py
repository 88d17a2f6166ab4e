"""Shared helpers for the import and one-time-code engine tests."""

import json
import os
import pathlib
import subprocess
import sys

ENGINE_DIR = pathlib.Path(
    os.environ.get("ZAFRELA_ENGINE_DIR") or pathlib.Path(__file__).resolve().parents[2] / "bridge"
)
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

if str(ENGINE_DIR) not in sys.path:
    sys.path.insert(0, str(ENGINE_DIR))


def engine(request):
    """Runs one command through the real tools script, as the program does."""
    done = subprocess.run(
        [sys.executable, str(ENGINE_DIR / "organizer_tools.py")],
        input=json.dumps(request).encode(),
        capture_output=True,
        timeout=60,
        check=False,
    )
    return json.loads(done.stdout)


def record(title, username="", password="", url="", notes="", totp="", **extra):
    entry = {"title": title, "username": username, "password": password, "url": url, "notes": notes, "totp": totp}
    entry.update(extra)
    return entry


def hidden(name, value):
    """A custom field that is never shown in clear."""
    return {"name": name, "value": value, "protected": True}
