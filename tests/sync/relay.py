"""A small HTTPS relay for the sync tests, and the certificates it uses.

    relay.py certs FOLDER [NAME]    writes a test authority (named NAME) and server certificates
    relay.py serve CERT KEY TOKEN   serves GET and PUT on /v1/vault on a free port

The relay keeps one container and its version. It reads commands as JSON
lines on standard input and answers each with one {"reply": ...} line;
requests are announced as {"event": ...} lines on standard output.
"""
import datetime
import ipaddress
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def certificates(folder, authority_name="Zafrela test authority"):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def save(stem, key, cert):
        with open(os.path.join(folder, stem + ".key"), "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
        with open(os.path.join(folder, stem + ".pem"), "wb") as out:
            out.write(cert.public_bytes(serialization.Encoding.PEM))

    def issue(subject, key, issuer, issuer_key, names, authority, days=(-1, 30)):
        builder = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now + datetime.timedelta(days=days[0]))
                   .not_valid_after(now + datetime.timedelta(days=days[1]))
                   .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True))
        if names:
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    ca_key = ec.generate_private_key(ec.SECP256R1())
    save("ca", ca_key, issue(authority_name, ca_key, authority_name, ca_key, None, True))
    for stem, names in (("localhost", local), ("wrong", [x509.DNSName("wrong.example")])):
        key = ec.generate_private_key(ec.SECP256R1())
        save(stem, key, issue(stem, key, authority_name, ca_key, names, False))
    key = ec.generate_private_key(ec.SECP256R1())
    save("selfsigned", key, issue("localhost", key, "localhost", key, local, False))
    key = ec.generate_private_key(ec.SECP256R1())
    save("expired", key, issue("expired", key, authority_name, ca_key, local, False, (-60, -1)))
    key = ec.generate_private_key(ec.SECP256R1())
    save("oldca", key, issue("Old authority", key, "Old authority", key, None, True, (-60, -1)))


class Relay:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.output = threading.Lock()
        self.version = 0
        self.document = None
        self.mode = "normal"
        self.release = threading.Event()
        self.requests = []

    def say(self, message):
        with self.output:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()

    def command(self, message):
        kind = message.get("cmd")
        with self.lock:
            if kind == "set":
                self.version = message.get("version", 0)
                self.document = message.get("document")
            elif kind == "bump":
                self.version += 1
            elif kind == "mode":
                self.mode = message["mode"]
            elif kind == "release":
                self.release.set()
            return {"reply": kind, "version": self.version, "document": self.document,
                    "requests": self.requests}


def handler(relay):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, headers=()):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for header in headers:
                self.send_header(*header)
            self.end_headers()
            self.wfile.write(data)

        def admitted(self, method):
            with relay.lock:
                relay.requests.append(method + " " + self.path)
                mode = relay.mode
            relay.say({"event": method, "path": self.path})
            if self.path != "/v1/vault":
                self.answer(404, {"error": "not found"})
                return None
            if self.headers.get("Authorization") != "Bearer " + relay.token:
                self.answer(401, {"error": "unauthorised"})
                return None
            if self.headers.get("Content-Type") != "application/json":
                self.answer(415, {"error": "not json"})
                return None
            return mode

        def do_GET(self):
            mode = self.admitted("GET")
            if mode is None:
                return
            if mode == "garbage":
                self.answer(200, b"<html>Bienvenido a la red del hotel</html>")
            elif mode == "huge":
                self.answer(200, b'{"version":1,"pad":"' + b"x" * (5 << 20) + b'"}')
            elif mode == "redirect":
                port = self.server.server_address[1]
                self.answer(302, b"", [("Location", "https://localhost:%d/v1/elsewhere" % port)])
            elif mode in ("trickle", "silent"):
                self.send_response(200)
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.flush()
                try:
                    for _ in range(600):
                        time.sleep(0.1)
                        if mode == "trickle":
                            self.wfile.write(b" ")
                            self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True
            else:
                with relay.lock:
                    reply = {"version": relay.version}
                    if relay.document is not None:
                        reply["document"] = relay.document
                self.answer(200, reply)

        def do_PUT(self):
            mode = self.admitted("PUT")
            length = int(self.headers.get("Content-Length", "0"))
            if mode is None:
                self.rfile.read(length)
                return
            if mode == "stall-put":
                self.rfile.read(length // 2)
                relay.say({"event": "put-stalled"})
                time.sleep(600)
                return
            message = json.loads(self.rfile.read(length))
            relay.say({"event": "put-body", "base": message.get("base")})
            if mode == "hold-put":
                relay.release.wait(60)
                relay.release.clear()
            if mode == "garbage-put":
                self.answer(200, b"ok")
                return
            with relay.lock:
                if message.get("base") != relay.version:
                    status, reply = 409, {"error": "conflict"}
                else:
                    relay.version += 1
                    relay.document = message.get("document")
                    # "stale-put" stores, then answers a version that did not advance.
                    status, reply = 200, {"version": relay.version if mode != "stale-put" else message.get("base")}
            self.answer(status, reply)

    return Handler


def serve(cert, key, token):
    relay = Relay(token)
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler(relay))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    relay.say({"event": "listening", "port": server.server_address[1]})
    for line in sys.stdin:
        if line.strip():
            relay.say(relay.command(json.loads(line)))
    os._exit(0)


if __name__ == "__main__":
    if sys.argv[1] == "certs":
        certificates(*sys.argv[2:4])
    else:
        serve(*sys.argv[2:5])
