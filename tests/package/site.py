"""A sign-in page of its own on https://localhost:PORT for the fresh-system test.

  site.py FOLDER PORT

Makes a certificate authority and the site's certificate in FOLDER (ca.pem
for the browsers' certificate stores), then serves:
  /login           a form (usuario, clave) that posts to /entrar;
  /login?relleno   the same form; once the password field holds a value,
                   the page posts it to /valor;
and writes every request as a line of JSON to FOLDER/requests.jsonl.
Only 127.0.0.1.
"""

import datetime
import http.server
import json
import os
import ssl
import sys
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Entrar en la prueba</title>
<style>input{width:260px;height:28px;display:block;margin:10px}</style></head><body>
<form action="/entrar" method="post">
<label>Usuario <input name="usuario" autocomplete="username" autofocus></label>
<label>Contraseña <input name="clave" type="password" autocomplete="current-password"></label>
<button>Entrar</button></form>
<script>
if (location.search === '?relleno') {
  const clave = document.querySelector('input[name=clave]');
  const sent = setInterval(() => {
    if (!clave.value) return;
    clearInterval(sent);
    fetch('/valor', {method: 'POST', body: clave.value});
  }, 100);
}
</script></body></html>
"""


def certificates(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Zafrela prueba del paquete")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    site = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as out:
        out.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "site.pem"), "wb") as out:
        out.write(site.public_bytes(serialization.Encoding.PEM))
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))


def main(folder, port):
    certificates(folder)
    log = open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8", buffering=1)

    class Site(http.server.BaseHTTPRequestHandler):
        def record(self, body=""):
            log.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")

        def reply(self, text):
            data = text.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record()
            self.reply(PAGE if urllib.parse.urlsplit(self.path).path == "/login" else "<p>No</p>")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.record(self.rfile.read(length).decode("utf-8", "replace"))
            self.reply("<!doctype html><title>Dentro</title><p>Dentro</p>")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Site)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "site.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "ready"), "w"):
        pass
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2])))
