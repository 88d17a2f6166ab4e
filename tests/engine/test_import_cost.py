"""The key-derivation cost a KeePass database names in its header: what
KeePass and KeePassXC choose is opened, what would outlast the engine's CPU
limit on a slower machine is refused before any derivation starts."""

import json
import struct
import subprocess
import sys

import pytest

from importkit import ENGINE_DIR
from protectedkit import kdbx31

import tools_import  # noqa: E402  (importkit puts the engine on the path)
import tools_import_kdbx

MiB, GiB = 1024 * 1024, 1024 * 1024 * 1024
ARGON2D = bytes.fromhex("ef636ddf8c29444b91f7a9a403e30a0c")
AES_KDF = bytes.fromhex("c9d9f39a628a4460bf740d08c18a4fea")


def _header31(rounds):
    return (struct.pack("<IIHH", 0x9AA2D903, 0xB54BFB67, 1, 3)
            + struct.pack("<BH", 6, 8) + struct.pack("<Q", rounds) + struct.pack("<BH", 0, 4) + b"\r\n\r\n")


def _variant(kind, name, value):
    name = name.encode()
    return struct.pack("<BI", kind, len(name)) + name + struct.pack("<I", len(value)) + value


def _header4(**parameters):
    """A KDBX 4 header naming AES-KDF (R=rounds) or Argon2d (M, I, P)."""
    if "R" in parameters:
        entries = _variant(0x42, "$UUID", AES_KDF) + _variant(0x05, "R", struct.pack("<Q", parameters["R"]))
    else:
        entries = (_variant(0x42, "$UUID", ARGON2D) + _variant(0x05, "M", struct.pack("<Q", parameters["M"]))
                   + _variant(0x05, "I", struct.pack("<Q", parameters["I"]))
                   + _variant(0x04, "P", struct.pack("<I", parameters["P"]))
                   + _variant(0x04, "V", struct.pack("<I", 0x13)))
    dictionary = struct.pack("<H", 0x0100) + entries + b"\x00"
    return (struct.pack("<IIHH", 0x9AA2D903, 0xB54BFB67, 0, 4)
            + struct.pack("<BI", 11, len(dictionary)) + dictionary + struct.pack("<BI", 0, 4) + b"\r\n\r\n")


@pytest.mark.parametrize(
    "header, accepted",
    [
        # What KeePass and KeePassXC choose, and the "one second" settings of fast machines.
        (_header31(60000), True),
        (_header31(6000), True),
        (_header31(30_000_000), True),
        (_header4(R=60000), True),
        (_header4(R=50_000_000), True),
        (_header4(M=64 * MiB, I=2, P=2), True),
        (_header4(M=64 * MiB, I=27, P=12), True),
        (_header4(M=64 * MiB, I=60, P=16), True),
        (_header4(M=1 * GiB, I=2, P=16), True),
        (_header4(M=1 * GiB, I=4, P=64), True),
        # Over a minute of CPU on a machine a few times slower than a recent one.
        (_header31(10**9), False),
        (_header31(100_000_000), False),
        (_header4(R=10**9), False),
        (_header4(M=64 * MiB, I=200, P=2), False),
        (_header4(M=1 * GiB, I=8, P=4), False),
        (_header4(M=2 * GiB, I=1, P=4), False),  # more than the engine's address space allows
        (_header4(M=64 * MiB, I=2, P=65), False),
        # Little memory but many passes over many lanes: each lane of each pass starts a thread.
        (_header4(M=1 * MiB, I=5000, P=64), False),
    ],
    ids=["aes-60000", "aes-6000", "aes-30M", "kdbx4-aes-60000", "kdbx4-aes-50M", "argon2-keepass",
         "argon2-keepassxc", "argon2-keepassxc-many-cores", "argon2-1GiB-16-lanes", "argon2-1GiB-4-passes",
         "aes-1e9", "aes-100M", "kdbx4-aes-1e9", "argon2-200-passes", "argon2-1GiB-8-passes", "argon2-2GiB",
         "argon2-65-lanes", "argon2-lane-passes"],
)
def test_declared_cost_is_judged_before_deriving(header, accepted):
    try:
        tools_import_kdbx._check_cost(header)
        refused = None
    except tools_import.Refusal as refusal:
        refused = str(refusal)
    assert refused == (None if accepted else tools_import_kdbx.COST)


def test_costly_database_is_refused_at_once_by_the_engine(tmp_path):
    path = kdbx31(tmp_path / "mil-millones.kdbx", "contraseña del archivo", [("Foro", "yo", "f1", "https://foro.es")])
    data = path.read_bytes()
    before, after = struct.pack("<Q", 1000), struct.pack("<Q", 10**9)
    assert data.count(before) == 1
    path.write_bytes(data.replace(before, after))
    done = subprocess.run([sys.executable, str(ENGINE_DIR / "organizer_tools.py")], capture_output=True, timeout=30,
                          input=json.dumps({"op": "vault_import", "input": str(path),
                                            "password": "contraseña del archivo"}).encode(), check=False)
    assert json.loads(done.stdout) == {"ok": False, "error": tools_import_kdbx.COST}
