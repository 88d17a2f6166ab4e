"""Private buses and stand-ins for the desktop helpers, run as the program
runs them: the shipped interpreter, isolated, one request per process."""

import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

import pytest

BUILD = pathlib.Path(os.environ.get("ZAFRELA_BUILD_DIR") or pathlib.Path(sys.executable).parents[2])
HELPERS = BUILD / "bridge"
STANDINS = pathlib.Path(__file__).resolve().parents[1] / "support" / "desktop"
PYTHON = "/usr/bin/python3"


def start_ready(command, env=None):
    """Starts a helper that prints "ready" once it serves; ends it again when
    it does not say so within seconds."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, env=env)
    try:
        said, _, _ = select.select([process.stdout], [], [], 20)
        assert said and process.stdout.readline().strip() == b"ready", command
    except BaseException:
        stop(process)
        raise
    return process


def stop(process):
    process.kill()
    process.wait(timeout=10)


def private_bus():
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + str(STANDINS / "private-bus.conf"),
                               "--address=unix:dir=" + tempfile.gettempdir(), "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE)
    return daemon, daemon.stdout.readline().decode().strip()


@pytest.fixture
def bus():
    """A private bus daemon without service activation; yields its address."""
    daemon, address = private_bus()
    yield address
    stop(daemon)


@pytest.fixture
def system_bus():
    daemon, address = private_bus()
    yield address
    stop(daemon)


def wait_for_name(address, name):
    import dbus
    connection = dbus.bus.BusConnection(address)
    deadline = time.monotonic() + 10
    while not connection.name_has_owner(name):
        assert time.monotonic() < deadline, name
        time.sleep(0.05)
    connection.close()


@pytest.fixture
def keyring(bus, tmp_path):
    """gnome-keyring's Secret Service on the private session bus, its login
    keyring unlocked. Yields the bus address."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus, HOME=str(tmp_path), XDG_RUNTIME_DIR=str(runtime),
               XDG_DATA_HOME=str(tmp_path / "data"))
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
    try:
        daemon.stdin.write(b"clave de prueba")
        daemon.stdin.close()
        wait_for_name(bus, "org.freedesktop.secrets")
        yield bus
    finally:
        stop(daemon)


class Polkit:
    def __init__(self, address):
        import dbus
        self.address = address
        self.process = start_ready([PYTHON, str(STANDINS / "polkit_standin.py"), address])
        try:
            self.test = dbus.Interface(
                dbus.bus.BusConnection(address).get_object("org.freedesktop.PolicyKit1",
                                                           "/org/freedesktop/PolicyKit1/Authority"),
                "org.zafrela.Test")
        except BaseException:
            stop(self.process)
            raise

    def answer(self, answer):
        self.test.SetAnswer(answer)

    def last(self):
        action, flags, pid, start, uid = self.test.LastCall()
        return str(action), int(flags), int(pid), int(start), int(uid)


@pytest.fixture
def polkit(system_bus):
    standin = Polkit(system_bus)
    yield standin
    stop(standin.process)


def run_helper(name, request, env):
    data = request if isinstance(request, bytes) else json.dumps(request).encode()
    done = subprocess.run([str(BUILD / "python" / "bin" / "python3"), "-I", str(HELPERS / name)], input=data,
                          capture_output=True, timeout=60, check=False, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
