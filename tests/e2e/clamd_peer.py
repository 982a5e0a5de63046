"""A real clamd (Debian clamav-daemon) for the scanner tests: its own
folder, a loopback TCP port and a local socket, one test-only body signature
that matches the EICAR test string, no freshclam. Started as nobody when the
tests run as root."""
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

# The EICAR anti-virus test string, kept in hex so that no scanner on the
# build machine flags these sources.
EICAR_HEX = ("58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e"
             "444152442d414e544956495255532d544553542d46494c452124482b482a")
EICAR = bytes.fromhex(EICAR_HEX)
VERDICT = "Eicar-Test-Signature.UNOFFICIAL FOUND"


class Clamd:
    def __init__(self, port, read_timeout=2, stream_max="2M"):
        # Outside pytest's private (0700) folders, so that nobody can use it.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="clamd-"))
        os.chmod(self.dir, 0o755)
        self.port = port
        self.socket_path = str(self.dir / "clamd.sock")
        self.logfile = self.dir / "clamd.log"
        db = self.dir / "db"
        db.mkdir()
        (db / "test.ndb").write_text(f"Eicar-Test-Signature:0:*:{EICAR_HEX}\n")
        user = ""
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for path in (self.dir, db, db / "test.ndb"):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            user = "User nobody\n"
        self.conf = self.dir / "clamd.conf"
        self.conf.write_text(
            "Foreground yes\n"
            f"{user}"
            f"DatabaseDirectory {db}\n"
            f"LocalSocket {self.socket_path}\n"
            f"TCPSocket {port}\n"
            "TCPAddr 127.0.0.1\n"
            f"PidFile {self.dir / 'clamd.pid'}\n"
            f"LogFile {self.logfile}\n"
            "LogClean yes\n"
            f"ReadTimeout {read_timeout}\n"
            f"StreamMaxLength {stream_max}\n")
        self.read_timeout = read_timeout
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["clamd", "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("clamd did not start: " + self.proc.stderr.read().decode())
            if self.ping():
                return self
            time.sleep(0.05)
        raise RuntimeError("clamd did not answer PING")

    def ping(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"zPING\0")
                return s.recv(16) == b"PONG\0"
        except OSError:
            return False

    def log(self):
        try:
            return self.logfile.read_text(errors="replace")
        except OSError:
            return ""

    def scans(self):
        """The verdict lines clamd logged, one per scanned stream."""
        return [l for l in self.log().splitlines() if l.startswith("instream(")]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
