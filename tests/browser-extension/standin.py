"""A test stand-in for the program's browser channel.

Listens where Zafrela listens ("BrandolixZafrelaBrowser-v1" in the runtime
directory), reads one JSON line per connection and answers one compact JSON
line, with the program's own replies. Passkeys are made and used by the real
engine. What the user "answers" in the program's dialog, and whether the
vault is locked, come from control.json in the state folder, read at every
request; every request, its
reply and the process at the other end go to requests.jsonl there.

  python3 standin.py STATE_DIR ENGINE_DIR

It runs until its standard input closes.
"""

import json
import os
import re
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import urllib.parse

CHANNEL = "BrandolixZafrelaBrowser-v1"
REFUSED = "Solicitud de navegador no admitida."
OPS = ("fill", "password_save", "passkey_create", "passkey_get", "passkey_cancel", "unlock_prompt")
# The locked vault's refusals, as the program marks them.
LOCKED = {"fill": "Zafrela bloqueada.", "password_save": "Desbloquea la zafrela.",
          "passkey_create": "Desbloquea la zafrela para utilizar una clave de acceso.",
          "passkey_get": "Desbloquea la zafrela para utilizar una clave de acceso."}
REQUEST_ID = re.compile(r"[a-f0-9-]{36}")

state_dir, engine_dir = sys.argv[1], sys.argv[2]
lock = threading.Lock()
passkeys = []
cancelled = set()
cancel_event = threading.Condition(lock)


def control():
    try:
        with open(os.path.join(state_dir, "control.json"), encoding="utf-8") as file:
            return json.load(file)
    except FileNotFoundError:
        return {}


def origin_of(text):
    if not isinstance(text, str):
        return ""
    try:
        url = urllib.parse.urlsplit(text)
        port = url.port or 443
    except ValueError:
        return ""
    if url.scheme != "https" or not url.hostname or url.username or url.password:
        return ""
    return "https://" + url.hostname.lower() + ("" if port == 443 else ":%d" % port)


def engine(request):
    done = subprocess.run([sys.executable, os.path.join(engine_dir, "organizer_tools.py")],
                          input=json.dumps(request).encode(), capture_output=True, timeout=60)
    return json.loads(done.stdout)


def wait_dialog(request_id, decision):
    """The dialog's outcome: True when confirmed."""
    if decision == "hold":
        with cancel_event:
            cancel_event.wait_for(lambda: request_id in cancelled, timeout=30)
        return False
    with lock:
        return decision == "accept" and request_id not in cancelled


def fill(request, settings):
    origin = origin_of(request.get("origin"))
    found = [c for c in settings.get("credentials", []) if origin_of(c.get("url")) == origin]
    if not found:
        return {"ok": False, "error": "No hay credenciales para este sitio exacto."}
    if not wait_dialog(request.get("requestId", ""), settings.get("decision")):
        return {"ok": False, "error": "Solicitud cancelada o zafrela bloqueada."}
    return {"ok": True, "username": found[0]["username"], "password": found[0]["password"]}


def save(request, settings):
    origin = origin_of(request.get("origin"))
    password, username = request.get("password"), request.get("username")
    if not isinstance(password, str) or not 0 < len(password) <= 4096 or not isinstance(username, str) \
            or len(username) > 512 or not REQUEST_ID.fullmatch(request.get("requestId", "")):
        return {"ok": False, "error": "Credencial no válida."}
    if not wait_dialog(request["requestId"], settings.get("decision")):
        return {"ok": False, "error": "Guardado cancelado o zafrela bloqueada."}
    return {"ok": True}


def passkey(request, settings):
    request_id = request.get("requestId")
    if not isinstance(request_id, str) or not REQUEST_ID.fullmatch(request_id):
        return {"ok": False, "error": "Solicitud inválida."}
    if request["op"] == "passkey_cancel":
        with cancel_event:
            cancelled.add(request_id)
            cancel_event.notify_all()
        return {"ok": True}
    creating = request["op"] == "passkey_create"
    origin, options = request.get("origin"), request.get("options")
    checked = engine({"op": "vault_passkey_validate", "origin": origin, "options": options, "create": creating})
    if not checked.get("ok"):
        return {key: checked[key] for key in ("ok", "error", "errorName") if key in checked}
    mine = [p for p in passkeys if p["passkey"]["rpId"] == checked["rpId"]]
    if creating:
        excluded = [item.get("id") for item in options.get("excludeCredentials") or []]
        if any(p["passkey"]["credentialId"] in excluded for p in mine):
            return {"ok": False, "error": "Esta clave de acceso ya está registrada.", "errorName": "InvalidStateError"}
    else:
        allowed = [item.get("id") for item in options.get("allowCredentials") or []]
        mine = [p for p in mine if not allowed or p["passkey"]["credentialId"] in allowed]
        if not mine:
            return {"ok": False, "error": "No hay una clave de acceso de Zafrela para este sitio."}
    if not wait_dialog(request_id, settings.get("decision")):
        return {"ok": False, "error": "Verificación cancelada o zafrela bloqueada."}
    if creating:
        made = engine({"op": "vault_passkey_create", "origin": origin, "options": options})
        if made.get("ok"):
            passkeys.append(made["entry"])
    else:
        made = engine({"op": "vault_passkey_get", "origin": origin, "options": options, "entry": mine[0]})
    if not made.get("ok"):
        return {key: made[key] for key in ("ok", "error", "errorName") if key in made}
    return {"ok": True, "response": made["response"]}


def peer(sock):
    pid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]

    def exe(of):
        try:
            return os.readlink("/proc/%d/exe" % of)
        except OSError:
            return ""

    with open("/proc/%d/stat" % pid, encoding="utf-8") as file:
        parent = int(file.read().rsplit(")", 1)[1].split()[1])
    return {"exe": exe(pid), "parentExe": exe(parent)}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        who = peer(self.request)
        line = self.rfile.readline(65537)
        try:
            request = json.loads(line)
        except ValueError:
            request = None
        reply = {"ok": False, "error": REFUSED}
        if isinstance(request, dict) and request.get("op") in OPS and origin_of(request.get("origin")):
            settings = control()
            op = request["op"]
            locked = settings.get("locked") is True
            if op == "unlock_prompt":
                reply = {"ok": True, "locked": True} if locked else {"ok": True}
            elif locked and op in LOCKED:
                reply = {"ok": False, "error": LOCKED[op], "locked": True}
            else:
                reply = fill(request, settings) if op == "fill" else save(request, settings) \
                    if op == "password_save" else passkey(request, settings)
        # Logged before the reply goes out, so a test that has the reply
        # always finds the request in the log.
        with lock, open(os.path.join(state_dir, "requests.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"request": request, "reply": reply, "peer": who}) + "\n")
        self.wfile.write(json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    address = os.path.join(os.environ["XDG_RUNTIME_DIR"], CHANNEL)
    if os.path.exists(address):
        os.unlink(address)
    with Server(address, Handler) as server:
        os.chmod(address, 0o600)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print("listo", flush=True)
        # Ends when the test that started it goes, even if it was killed:
        # its end of standard input closes then.
        sys.stdin.buffer.read()
        server.shutdown()


if __name__ == "__main__":
    main()
