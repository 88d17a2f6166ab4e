"""The native-messaging host: framing, limits, a program that is not there or
not ours, the launcher the browsers exec, and the manifests they read."""

import base64
import hashlib
import io
import json
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ENGINE_DIR = pathlib.Path(
    os.environ.get("ZAFRELA_ENGINE_DIR") or pathlib.Path(__file__).resolve().parents[2] / "bridge")
BUILD_DIR = pathlib.Path(os.environ.get("ZAFRELA_BUILD_DIR") or ENGINE_DIR.parent)
EXTENSION = pathlib.Path(__file__).resolve().parents[2] / "browser-extension" / "manifest.json"
sys.path.insert(0, str(ENGINE_DIR))

import browser_host  # noqa: E402
import browser_manifests  # noqa: E402


def framed(*messages):
    return b"".join(struct.pack("=I", len(m)) + m for m in messages)


def unframed(data):
    out = []
    while data:
        (length,) = struct.unpack("=I", data[:4])
        out.append(data[4:4 + length])
        data = data[4 + length:]
    return out


def host(stdin_bytes, environ):
    out = io.BytesIO()
    status = browser_host.serve(io.BytesIO(stdin_bytes), out, environ)
    return status, [json.loads(m) for m in unframed(out.getvalue())]


class Program:
    """Listens like the program: one line in, the canned reply out."""

    def __init__(self, folder, reply=b'{"ok":true}\n'):
        self.address = os.path.join(folder, browser_host.CHANNEL)
        self.reply = reply
        self.lines = []
        self.peers = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.address)
        self.server.listen(8)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                pid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
                self.peers.append(os.readlink("/proc/%d/exe" % pid))
                data = b""
                while b"\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.lines.append(data)
                if self.reply is not None:
                    conn.sendall(self.reply)

    def close(self):
        self.server.close()


@pytest.fixture
def short():
    """A folder with a short path: socket addresses are limited to 108 bytes."""
    folder = tempfile.mkdtemp(prefix="h")
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def runtime(short):
    folder = short / "runtime"
    folder.mkdir(mode=0o700)
    return {"XDG_RUNTIME_DIR": str(folder), "TMPDIR": str(short)}


@pytest.fixture
def program(runtime):
    started = []

    def start(**kwargs):
        started.append(Program(runtime["XDG_RUNTIME_DIR"], **kwargs))
        return started[-1]
    yield start
    for server in started:
        server.close()


def test_each_message_is_one_request_line_and_its_reply_one_message(runtime, program):
    server = program(reply=b'{"ok":true,"username":"ana","password":"p\\u00e1"}\nbasura')
    pretty = json.dumps({"op": "fill", "origin": "https://a.example", "requestId": ""}, indent=2).encode()
    status, replies = host(framed(pretty, b'{"op":"fill"}'), runtime)
    assert status == 0
    assert replies == [{"ok": True, "username": "ana", "password": "pá"}] * 2
    assert server.lines[0].count(b"\n") == 1 and server.lines[0].endswith(b"\n")
    assert json.loads(server.lines[0]) == json.loads(pretty)
    assert server.lines[1] == b'{"op":"fill"}\n'


@pytest.mark.parametrize("size, sent", [(65535, True), (65536, False)])
def test_request_line_stays_within_the_program_limit(runtime, program, size, sent):
    server = program()
    message = b'{"op":"x","pad":"' + b"a" * (size - 19) + b'"}'
    assert len(message) == size
    _, replies = host(framed(message), runtime)
    if sent:
        assert replies == [{"ok": True}] and len(server.lines[0]) == 65536
    else:
        assert replies == [{"ok": False, "error": browser_host.REQUEST_TOO_LARGE}] and server.lines == []


@pytest.mark.parametrize("size, passes",
                         [(browser_host.TO_BROWSER_MAX, True), (browser_host.TO_BROWSER_MAX + 1, False)])
def test_reply_towards_the_browser_is_at_most_one_megabyte(runtime, program, size, passes):
    body = b'{"ok":true,"pad":"' + b"b" * (size - 20) + b'"}'
    assert len(body) == size
    program(reply=body + b"\n")
    _, replies = host(framed(b"{}"), runtime)
    assert (replies[0] == {"ok": False, "error": browser_host.REPLY_TOO_LARGE}) != passes


@pytest.mark.parametrize("stream, error", [
    (struct.pack("=I", browser_host.FROM_BROWSER_MAX + 1) + b"{}", browser_host.TOO_LARGE),
    (struct.pack("=I", 10) + b"{}", browser_host.BROKEN),
])
def test_oversized_or_cut_messages_are_refused(runtime, program, stream, error):
    server = program()
    status, replies = host(stream, runtime)
    assert status == 1 and replies == [{"ok": False, "error": error}] and server.lines == []


@pytest.mark.parametrize("length", [65536, browser_host.FROM_BROWSER_MAX])
def test_message_the_channel_cannot_take_is_refused_before_its_body(runtime, program, length):
    # Only the length is read: the body stays in the stream, unread.
    server = program()
    stream = io.BytesIO(struct.pack("=I", length) + b"c" * (1024 * 1024))
    out = io.BytesIO()
    status = browser_host.serve(stream, out, runtime)
    assert status == 1 and stream.tell() == 4 and server.lines == []
    assert [json.loads(m) for m in unframed(out.getvalue())] == [
        {"ok": False, "error": browser_host.REQUEST_TOO_LARGE}]


def test_refusal_does_not_wait_for_the_body():
    # The browser's pipe stays open after a 64 MiB prefix: the answer comes at once.
    host_process = subprocess.Popen([sys.executable, str(ENGINE_DIR / "browser_host.py")], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        host_process.stdin.write(struct.pack("=I", browser_host.FROM_BROWSER_MAX))
        host_process.stdin.flush()
        assert host_process.wait(timeout=10) == 1
        assert unframed(host_process.stdout.read()) == [browser_host.error_reply(browser_host.REQUEST_TOO_LARGE)]
    finally:
        host_process.kill()
        host_process.wait()
        host_process.stdin.close()
        host_process.stdout.close()


def stale_socket(folder):
    dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dead.bind(os.path.join(folder, browser_host.CHANNEL))
    dead.close()


def test_program_not_running_answers_at_once(runtime, short):
    cases = [
        ("no socket", runtime, lambda: None),
        ("stale socket", runtime, lambda: stale_socket(runtime["XDG_RUNTIME_DIR"])),
        ("no runtime dir, no fallback dir", {"TMPDIR": str(short / "nada")}, lambda: None),
        ("a plain file", runtime, lambda: pathlib.Path(runtime["XDG_RUNTIME_DIR"], "x").touch()),
    ]
    for name, environ, prepare in cases:
        prepare()
        started = time.monotonic()
        status, replies = host(framed(b'{"op":"fill"}'), environ)
        assert replies == [{"ok": False, "error": "Zafrela no está abierta."}], name
        assert time.monotonic() - started < 2, name


def test_fallback_directory_is_the_programs(short):
    folder = short / ("zafrela-%d" % os.geteuid())
    folder.mkdir(mode=0o700)
    server = Program(str(folder))
    try:
        _, replies = host(framed(b"{}"), {"TMPDIR": str(short) + "/", "XDG_RUNTIME_DIR": "relativo"})
        assert replies == [{"ok": True}] and server.lines == [b"{}\n"]
        folder.chmod(0o755)
        _, replies = host(framed(b"{}"), {"TMPDIR": str(short)})
        assert replies == [{"ok": False, "error": browser_host.NO_PLACE}]
    finally:
        server.close()


def test_program_that_closes_without_reply(runtime, program):
    program(reply=None)
    _, replies = host(framed(b"{}"), runtime)
    assert replies == [{"ok": False, "error": browser_host.NO_REPLY}]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a second user: run as root")
def test_socket_of_another_user_is_refused(runtime):
    address = os.path.join(runtime["XDG_RUNTIME_DIR"], browser_host.CHANNEL)
    # The file belongs to another user.
    server = Program(runtime["XDG_RUNTIME_DIR"])
    os.chown(address, 65534, 65534)
    try:
        _, replies = host(framed(b"{}"), runtime)
        assert replies == [{"ok": False, "error": browser_host.NOT_OURS}] and server.lines == []
    finally:
        server.close()
        os.unlink(address)
    # The file is ours but the listening process is not (a swapped socket).
    listener = subprocess.Popen([sys.executable, "-c", """
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.setresgid(65534, 65534, 65534)
os.setresuid(65534, 65534, 65534)
s.listen(1)
print("ok", flush=True)
c, _ = s.accept()
time.sleep(2)
""", address], stdout=subprocess.PIPE)
    try:
        assert listener.stdout.readline() == b"ok\n"
        _, replies = host(framed(b'{"op":"fill"}'), runtime)
        assert replies == [{"ok": False, "error": browser_host.NOT_OURS}]
    finally:
        listener.kill()
        listener.wait()


@pytest.fixture
def appdir(tmp_path):
    """An application folder laid out like the build: the build's own
    interpreter and bridge scripts, under a name with a blank in it."""
    folder = tmp_path / "Mis programas" / "zafrela"
    (folder / "python" / "bin").mkdir(parents=True)
    shutil.copytree(ENGINE_DIR, folder / "bridge", ignore=shutil.ignore_patterns("__pycache__"))
    os.symlink(BUILD_DIR / "python" / "bin" / "python3", folder / "python" / "bin" / "python3")
    return folder


@pytest.mark.parametrize("blank", [False, True])
def test_launcher_execs_the_application_interpreter(tmp_path, runtime, appdir, blank):
    if not blank:
        plain = tmp_path / "plain"
        appdir.rename(plain)
        appdir = plain
    browser_manifests.write_launcher(str(browser_manifests.launcher_of(str(appdir))),
                                     browser_manifests.interpreter_of(str(appdir)))
    launcher = browser_manifests.launcher_of(str(appdir))
    first = pathlib.Path(launcher).read_text().splitlines()[0]
    assert first.startswith("#!/usr/bin/env -S '" if blank else "#!" + str(appdir))
    server = Program(runtime["XDG_RUNTIME_DIR"])
    try:
        # The browser runs the manifest's path directly, with its own arguments.
        done = subprocess.run([launcher, "chrome-extension://%s/" % browser_manifests.CHROMIUM_EXTENSION_ID],
                              input=framed(b'{"op":"fill"}'), capture_output=True, timeout=30,
                              env={"PATH": "/usr/bin:/bin", **runtime})
        assert done.returncode == 0, done.stderr
        assert [json.loads(m) for m in unframed(done.stdout)] == [{"ok": True}]
        # What the program's peer check sees: the interpreter itself, no shell.
        assert server.peers == [os.path.realpath(BUILD_DIR / "python" / "bin" / "python3")]
    finally:
        server.close()


@pytest.mark.parametrize("path, ok", [
    ("relativo/python3", False),
    ("/x/" + "a" * 300 + "/python3", False),
    ("/opt/ok/python3", True),
    ("/opt/con 'comilla'/python3", True),
])
def test_shebang_rules(path, ok):
    if ok:
        assert browser_manifests.shebang(path).endswith(" -I\n")
    else:
        with pytest.raises(browser_manifests.Refusal):
            browser_manifests.shebang(path)


def chromium_id(key):
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


@pytest.mark.parametrize("browser", ["chromium", "chrome", "edge", "firefox"])
def test_manifest_names_exactly_our_extension(browser):
    extension = json.loads(EXTENSION.read_text())
    manifest = browser_manifests.manifest(browser, "/usr/lib/zafrela/bridge/zafrela-browser-host")
    common = {"name": "com.brandolix.zafrela", "description": "Zafrela",
              "path": "/usr/lib/zafrela/bridge/zafrela-browser-host", "type": "stdio"}
    if browser == "firefox":
        assert manifest == {**common, "allowed_extensions": [extension["browser_specific_settings"]["gecko"]["id"]]}
    else:
        assert manifest == {**common, "allowed_origins": ["chrome-extension://%s/" % chromium_id(extension["key"])]}


def test_install_writes_launcher_and_system_manifests(tmp_path):
    out = tmp_path / "out"
    assert browser_manifests.main(["install", "/usr/lib/zafrela", str(out)]) == 0
    assert (out / "zafrela-browser-host").read_text().startswith("#!/usr/lib/zafrela/python/bin/python3 -I\n")
    assert os.access(out / "zafrela-browser-host", os.X_OK)
    for browser in browser_manifests.SYSTEM_FOLDERS:
        written = json.loads((out / browser / "com.brandolix.zafrela.json").read_text())
        assert written == browser_manifests.manifest(browser, "/usr/lib/zafrela/bridge/zafrela-browser-host")
    assert browser_manifests.main(["install", "relativo", str(out)]) == 1


def test_user_registration_and_removal(tmp_path, appdir):
    environ = {"HOME": str(tmp_path / "casa"), "XDG_CONFIG_HOME": str(tmp_path / "config")}
    written = browser_manifests.register_user(str(appdir), environ)
    expected = [
        tmp_path / "config/chromium/NativeMessagingHosts/com.brandolix.zafrela.json",
        tmp_path / "config/google-chrome/NativeMessagingHosts/com.brandolix.zafrela.json",
        tmp_path / "config/microsoft-edge/NativeMessagingHosts/com.brandolix.zafrela.json",
        tmp_path / "casa/.mozilla/native-messaging-hosts/com.brandolix.zafrela.json",
    ]
    assert sorted(map(pathlib.Path, written)) == sorted(expected)
    for path in expected:
        launcher = json.loads(path.read_text())["path"]
        assert launcher == str(appdir / "bridge" / "zafrela-browser-host") and os.access(launcher, os.X_OK)
    assert sorted(map(pathlib.Path, browser_manifests.unregister_user(environ))) == sorted(expected)
    assert not any(path.exists() for path in expected)
    os.unlink(appdir / "python" / "bin" / "python3")
    with pytest.raises(browser_manifests.Refusal):
        browser_manifests.register_user(str(appdir), environ)
