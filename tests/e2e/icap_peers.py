"""Real ICAP peers for the end-to-end tests: a clamd with a test-only EICAR
signature and a c-icap with the echo, virus_scan (through clamd) and
url_check services. Both run as nobody in a directory nobody owns, on
loopback, in the foreground; the fixtures are session-wide.

Import the fixtures into a test module with
    from icap_peers import clamd_icap, c_icap  # noqa: F401
"""
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile

import pytest

from conftest import _popen_pids, free_port, read_text, wait_for

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
EICAR_NDB = ("Eicar-Test-Signature:0:*:58354f2150254041505b345c505a58353428505e2937434329377d"
             "2445494341522d5354414e444152442d414e544956495255532d544553542d46494c452124482b482a\n")
C_ICAP_LIB = "/usr/lib/x86_64-linux-gnu/c_icap"
# Hosts the url_check service blocks.
BLOCKED_HOSTS = ("localhost",)
# Seconds c-icap keeps an idle connection open.
C_ICAP_TIMEOUT = 3


def _nobody_dir(prefix):
    """A fresh directory under /tmp owned by nobody (pytest's own are private to root)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    nobody = pwd.getpwnam("nobody")
    os.chown(path, nobody.pw_uid, nobody.pw_gid)
    path.chmod(0o755)
    return path


def _chown_tree(path):
    nobody = pwd.getpwnam("nobody")
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(root, name), nobody.pw_uid, nobody.pw_gid)


def _start(cmd, cwd):
    kwargs = {}
    if os.geteuid() == 0:
        kwargs = {"user": "nobody", "group": "nogroup", "extra_groups": []}
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            **kwargs)
    _popen_pids.add(proc.pid)
    return proc


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Clamd:
    def __init__(self, base):
        self.base = base
        self.socket = base / "clamd.sock"
        self.proc = None

    def start(self):
        self.proc = _start(["clamd", "-c", str(self.base / "clamd.conf")], self.base)

        def ready():
            if self.proc.poll() is not None:
                return True
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(1)
                    s.connect(str(self.socket))
                    s.sendall(b"zPING\0")
                    return s.recv(16).startswith(b"PONG")
            except OSError:
                return False

        wait_for(ready, 60)
        if self.proc.poll() is not None:
            pytest.fail("clamd did not start: " + self.proc.stderr.read().decode(errors="replace")
                        + read_text(self.base / "clamd.log"))

    def stop(self):
        if self.proc:
            _stop(self.proc)
            self.proc = None


def start_clamd():
    """clamd on a local socket with one body signature: EICAR anywhere in a stream."""
    base = _nobody_dir("icap-clamd-")
    db = base / "db"
    db.mkdir()
    (db / "test.ndb").write_text(EICAR_NDB)
    (base / "clamd.conf").write_text(f"""Foreground yes
LocalSocket {base}/clamd.sock
LocalSocketMode 666
DatabaseDirectory {db}
PidFile {base}/clamd.pid
LogFile {base}/clamd.log
StreamMaxLength 20M
""")
    _chown_tree(base)
    clamd = Clamd(base)
    clamd.start()
    return clamd


@pytest.fixture(scope="session")
def clamd_icap():
    clamd = start_clamd()
    yield clamd
    clamd.stop()
    shutil.rmtree(clamd.base, ignore_errors=True)


def icap_options(port, service="echo", timeout=1.0):
    """The status of an OPTIONS query, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"OPTIONS icap://127.0.0.1:{port}/{service} ICAP/1.0\r\n"
                      f"Host: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            parts = data.split(b" ", 2)
            return int(parts[1]) if len(parts) > 1 and parts[0].startswith(b"ICAP/") else None
    except (OSError, ValueError):
        return None


class CIcap:
    def __init__(self, base, port):
        self.base = base
        self.port = port
        self.proc = None

    def start(self):
        self.proc = _start(["c-icap", "-N", "-f", str(self.base / "c-icap.conf")], self.base)
        wait_for(lambda: self.proc.poll() is not None or icap_options(self.port) == 200, 30)
        if self.proc.poll() is not None or icap_options(self.port) != 200:
            pytest.fail("c-icap did not start: " + self.proc.stderr.read().decode(errors="replace")
                        + read_text(self.base / "server.log"))

    def access_log(self):
        return read_text(self.base / "access.log")

    def server_log(self):
        return read_text(self.base / "server.log")

    def stop(self):
        if self.proc:
            _stop(self.proc)
            self.proc = None


def start_c_icap(clamd_socket):
    """A c-icap with the services echo, virus_scan (through the clamd at
    clamd_socket) and url_check, on a free loopback port; stop() ends it."""
    base = _nobody_dir("icap-c-icap-")
    (base / "tmp").mkdir()
    (base / "denyhosts.txt").write_text("".join(h + "\n" for h in BLOCKED_HOSTS))
    port = free_port()
    (base / "c-icap.conf").write_text(f"""PidFile {base}/c-icap.pid
CommandsSocket {base}/c-icap.ctl
Timeout {C_ICAP_TIMEOUT}
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 1
MaxServers 1
MinSpareThreads 4
MaxSpareThreads 20
ThreadsPerChild 20
MaxRequestsPerChild 0
Port 127.0.0.1:{port}
TmpDir {base}/tmp
MaxMemObject 131072
DebugLevel 1
Pipelining on
ModulesDir {C_ICAP_LIB}
ServicesDir {C_ICAP_LIB}
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog {base}/server.log
AccessLog {base}/access.log
Service echo srv_echo.so
Module common clamd_mod.so
clamd_mod.ClamdSocket {clamd_socket}
Service antivirus_module virus_scan.so
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.SendPercentData 5
virus_scan.StartSendPercentDataAfter 5M
virus_scan.MaxObjectSize 5M
virus_scan.DefaultEngine clamd
Service url_check_module srv_url_check.so
url_check.LookupTableDB denyhosts host hash:{base}/denyhosts.txt "Denied Hosts"
url_check.Profile default block denyhosts
url_check.Profile default pass ALL
""")
    _chown_tree(base)
    server = CIcap(base, port)
    server.start()
    return server


@pytest.fixture(scope="session")
def c_icap(clamd_icap):
    """c-icap with echo, virus_scan (through clamd_icap) and url_check."""
    server = start_c_icap(clamd_icap.socket)
    yield server
    server.stop()
    shutil.rmtree(server.base, ignore_errors=True)


@pytest.fixture
def c_icap_without_clamd():
    """c-icap whose clamd went away after it started: virus_scan answers 500."""
    clamd = start_clamd()
    server = start_c_icap(clamd.socket)
    clamd.stop()
    yield server
    server.stop()
    shutil.rmtree(server.base, ignore_errors=True)
    shutil.rmtree(clamd.base, ignore_errors=True)
