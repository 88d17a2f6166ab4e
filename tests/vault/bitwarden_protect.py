"""Wraps a plain Bitwarden JSON export (standard input) into a
password-protected one (standard output), as Bitwarden's own "password
protected" export does: PBKDF2-SHA256 over the password and salt, HKDF-Expand
into an AES-256-CBC and an HMAC-SHA256 key, and "2.iv|data|mac" strings.

  bitwarden_protect.py PASSWORD
"""

import base64
import hashlib
import hmac
import json
import os
import sys
import uuid

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ITERATIONS = 5000  # the least Bitwarden allows: keeps the test quick


def encrypt(plain, encryption, authentication):
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(encryption), modes.CBC(iv)).encryptor()
    data = encryptor.update(padder.update(plain) + padder.finalize()) + encryptor.finalize()
    mac = hmac.new(authentication, iv + data, hashlib.sha256).digest()
    return "2." + "|".join(base64.b64encode(part).decode("ascii") for part in (iv, data, mac))


def main():
    password = sys.argv[1].encode("utf-8")
    salt = base64.b64encode(os.urandom(16)).decode("ascii")
    key = hashlib.pbkdf2_hmac("sha256", password, salt.encode("utf-8"), ITERATIONS, 32)
    encryption = hmac.new(key, b"enc\x01", hashlib.sha256).digest()
    authentication = hmac.new(key, b"mac\x01", hashlib.sha256).digest()
    document = {
        "encrypted": True,
        "passwordProtected": True,
        "salt": salt,
        "kdfType": 0,
        "kdfIterations": ITERATIONS,
        "kdfMemory": None,
        "kdfParallelism": None,
        "encKeyValidation_DO_NOT_EDIT": encrypt(str(uuid.uuid4()).encode("ascii"), encryption, authentication),
        "data": encrypt(sys.stdin.buffer.read(), encryption, authentication),
    }
    json.dump(document, sys.stdout, indent=2)


if __name__ == "__main__":
    main()
