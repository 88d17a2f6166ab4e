"""vault_totp and vault_totp_validate: the program's parsing rules and RFC 6238 codes."""

import base64
import random
import shutil
import subprocess

import pytest

from importkit import engine

import tools_totp  # noqa: E402

SHA1_KEY = base64.b32encode(b"12345678901234567890").decode()
SHA256_KEY = base64.b32encode(b"12345678901234567890123456789012").decode()
SHA512_KEY = base64.b32encode(b"1234567890123456789012345678901234567890123456789012345678901234").decode()

# RFC 6238 Appendix B.
VECTORS = [
    (59, "94287082", "46119246", "90693936"),
    (1111111109, "07081804", "68084774", "25091201"),
    (1111111111, "14050471", "67062674", "99943326"),
    (1234567890, "89005924", "91819424", "93441116"),
    (2000000000, "69279037", "90698825", "38618901"),
    (20000000000, "65353130", "77737706", "47863826"),
]


def totp(secret, **extra):
    return tools_totp.run({"op": "vault_totp", "secret": secret, **extra})


@pytest.mark.parametrize("moment,sha1,sha256,sha512", VECTORS)
def test_rfc6238_vectors(moment, sha1, sha256, sha512):
    for key, algorithm, expected in (
        (SHA1_KEY, "SHA1", sha1),
        (SHA256_KEY, "SHA256", sha256),
        (SHA512_KEY, "sha512", sha512),
    ):
        reply = totp(f"otpauth://totp/Ejemplo:ana?secret={key}&digits=8&algorithm={algorithm}", time=moment)
        assert reply == {"ok": True, "code": expected, "remaining": 30 - moment % 30, "period": 30, "digits": 8}


@pytest.mark.skipif(shutil.which("oathtool") is None, reason="oathtool is not installed")
def test_codes_agree_with_oathtool():
    chance = random.Random(6238)
    for _ in range(20):
        key = base64.b32encode(chance.randbytes(chance.choice((10, 20, 32)))).decode().rstrip("=")
        moment = chance.randrange(0, 4_000_000_000)
        digits = chance.choice((6, 8))
        period = chance.choice((15, 30, 60, 120))
        algorithm = chance.choice(("sha1", "sha256", "sha512"))
        expected = subprocess.run(
            ["oathtool", "--totp=" + algorithm, "-b", f"-d{digits}", f"-s{period}s", "-N", f"@{moment}", key],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        secret = f"otpauth://totp/x?secret={key}&digits={digits}&period={period}&algorithm={algorithm}"
        assert totp(secret, time=moment)["code"] == expected


PARAMETERS = tools_totp.BAD_PARAMETERS

SECRETS = [
    ("JBSWY3DPEHPK3PXP", ""),
    ("jbsw y3dp-ehpk 3pxp==", ""),
    ("\tJBSWY3DP\nEHPK3PXP\r", ""),
    ("A" * 15, PARAMETERS),
    ("A" * 16, ""),
    ("A" * 16 + "7", tools_totp.BAD_BASE32),
    ("A" * 17, ""),
    ("A" * 1024, ""),
    ("A" * 1025, PARAMETERS),
    ("JBSWY3DPEHPK3PX1", PARAMETERS),
    ("JBSWY3DP\u00a0EHPK3PXP", PARAMETERS),  # only ASCII white space is dropped
    ("", PARAMETERS),
    ("otpauth://hotp/x?secret=JBSWY3DPEHPK3PXP", tools_totp.TOTP_ONLY),
    ("otpauth://TOTP/x?secret=JBSWY3DPEHPK3PXP", ""),
    ("OTPAUTH://totp/x?secret=JBSWY3DPEHPK3PXP", PARAMETERS),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=sha256", ""),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=MD5", tools_totp.BAD_ALGORITHM),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&algorithm=", ""),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=7", PARAMETERS),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=8", ""),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=", PARAMETERS),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=6_0", PARAMETERS),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=10", PARAMETERS),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=15", ""),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=120", ""),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=121", PARAMETERS),
    ("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=4294967326", PARAMETERS),
    ("otpauth://totp/x?secret=JBSW%20Y3DP+EHPK3PXP", PARAMETERS),  # '+' is not a space
    ("otpauth://totp/x?issuer=A&secret=JBSW%20Y3DP%2DEHPK3PXP", ""),
    ("otpauth://totp/x", PARAMETERS),
]


@pytest.mark.parametrize("secret,message", SECRETS)
def test_validate_gives_the_programs_message(secret, message):
    reply = tools_totp.run({"op": "vault_totp_validate", "secret": secret})
    assert reply == ({"ok": True} if not message else {"ok": False, "error": message})


def test_equivalent_spellings_give_one_key():
    keys = {tools_totp.parse(text)[0].key for text in ("JBSWY3DPEHPK3PXP", "jbsw-y3dp ehpk-3pxp===")}
    assert keys == {b"Hello!\xde\xad\xbe\xef"}


def test_remaining_validity():
    at_step = totp(SHA1_KEY, time=1_000_000_020)
    assert at_step["remaining"] == 30
    assert totp(SHA1_KEY, time=1_000_000_021)["remaining"] == 29
    assert totp(f"otpauth://totp/x?secret={SHA1_KEY}&period=60", time=1_000_000_021)["remaining"] == 59


@pytest.mark.parametrize("moment", [-1, "59", True, 1.5, None])
def test_bad_time_refused(moment):
    assert totp(SHA1_KEY, time=moment) == {"ok": False, "error": tools_totp.BAD_TIME}


def test_current_time_when_none_given():
    import time

    before = int(time.time())
    reply = totp(SHA1_KEY)
    after = int(time.time())
    assert reply["code"] in {totp(SHA1_KEY, time=t)["code"] for t in range(before, after + 1)}


@pytest.mark.parametrize("secret", [None, 123, ["JBSWY3DPEHPK3PXP"]])
def test_non_text_secret_reads_as_empty(secret):
    assert totp(secret) == {"ok": False, "error": PARAMETERS}


def test_engine_script_answers_both_commands():
    assert engine({"op": "vault_totp_validate", "secret": "A" * 15}) == {"ok": False, "error": PARAMETERS}
    assert engine({"op": "vault_totp", "secret": SHA1_KEY, "time": 59})["code"] == "287082"
