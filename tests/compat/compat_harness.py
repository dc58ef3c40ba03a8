"""What the client compatibility tests share: the server subprocess and the Node.js tools."""

import os
import shutil
import signal
import socket
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("NIMBAT_BUILD_DIR", os.path.join(ROOT, "build", "release"))
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "node_modules")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerDidNotStart(Exception):
    pass


class Served:
    def __init__(self, process, uri, port, data_dir):
        self.process, self.uri, self.port, self.data_dir = process, uri, port, data_dir


def serve(tmp_path, *options, data_dir=None):
    """Runs `python -m nimbat serve` (with extra command-line `options`) until the generator is
    closed; yields a Served."""
    port = free_port()
    data_dir = data_dir or tmp_path / "data"
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD_DIR, "python"))
    process = subprocess.Popen(
        [sys.executable, "-m", "nimbat", "serve", "--dir", str(data_dir), "--port", str(port), *options],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    line = process.stdout.readline()
    if "mongodb://" not in line:
        process.kill()
        raise ServerDidNotStart(f"server did not start: {line}{process.stdout.read()}")
    served = Served(process, line.split(" at ")[1].strip(), port, data_dir)
    try:
        yield served
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def node_tool(name):
    path = os.path.join(NODE_MODULES, ".bin", name)
    if shutil.which("node") is None or not os.path.exists(path):
        pytest.fail(f"{path} is missing: run scripts/setup (it installs the pinned Node.js clients)")
    return path


def quiet_node_env(home):
    """An environment for the Node.js clients that keeps them off the network and out of $HOME:
    no telemetry, no update checks, no agent detection."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CLAUDE", "CURSOR", "CODEX", "AI_AGENT"))}
    config = home / "mongosh.conf"
    config.write_text("mongosh:\n  forceDisableTelemetry: true\n  updateURL: ''\n")
    env.update(HOME=str(home), MONGOSH_GLOBAL_CONFIG_FILE_FOR_TESTING=str(config), DO_NOT_TRACK="1",
               NODE_PATH=NODE_MODULES, CI="true")
    return env


def rss_kib(pid):
    """The resident set size of process `pid` in KiB, from /proc/<pid>/status."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def self_signed_certificate(directory):
    """A throw-away certificate and key for 127.0.0.1/localhost, made with the openssl tool."""
    cert, key = directory / "server.pem", directory / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def option_served(tmp_path, option):
    """Whether the server starts with the command-line `option` (given what it needs)."""
    extra = {"--tls-cert-file": lambda: ["--tls-cert-file", str(c), "--tls-key-file", str(k)]
             for c, k in [self_signed_certificate(tmp_path)]}[option]()
    gen = serve(tmp_path, *extra, data_dir=tmp_path / "option-probe")
    try:
        next(gen)
        return True
    except ServerDidNotStart:
        return False
    finally:
        gen.close()
