"""End-to-end harness: the built daemon, free loopback ports and an nginx origin."""
import atexit
import ctypes
import gzip
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
TROVAN_BIN = os.environ.get("TROVAN_BIN", str(REPO / "build" / "test" / "trovan"))
SECTIONS = REPO / "etc" / "trovan.sections.xml"
SHIPPED_CONFIG = REPO / "etc" / "trovan.xml"


def _test_config():
    """The shipped configuration with its listener switched off.

    A listener that cannot be opened stops start-up, and the shipped one
    (127.0.0.1:3128) may belong to `make run` or to a test run next door:
    tests listen where -L tells them.
    """
    folder = tempfile.mkdtemp(prefix="trovan-e2e-config-")
    atexit.register(shutil.rmtree, folder, True)
    tree = ET.parse(SHIPPED_CONFIG)
    for listen in tree.getroot().iter("listen"):
        listen.find("enabled").text = "false"
    path = pathlib.Path(folder) / "trovan.xml"
    tree.write(path, encoding="UTF-8", xml_declaration=True)
    # readable after a switch to another user (-u)
    os.chmod(folder, 0o755)
    os.chmod(path, 0o644)
    return path


CONFIG = _test_config()
READY_TEXT = "started, pid"

# Orphaned daemons (double fork) become children of this process, so their
# exit status can be collected with waitpid.
_PR_SET_CHILD_SUBREAPER = 36
try:
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
except OSError:
    pass

# Children owned by subprocess.Popen objects: never reaped behind their back.
_popen_pids = set()


def trovan_env(extra=None):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    if extra:
        env.update(extra)
    return env


def free_port(host="127.0.0.1"):
    """A TCP port on host that nothing listens on right now."""
    return free_ports(1, host)[0]


def free_ports(count, host="127.0.0.1"):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((host, 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for(predicate, timeout=20.0, interval=0.05):
    """Polls predicate until it returns a true value or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def listening_ports(pid):
    """The TCP ports process pid listens on."""
    return sorted({port for port, state in _tcp_sockets(pid) if state == "0A"})


def established_on(pid, ports):
    """Number of established connections of process pid on one of ports."""
    return sum(1 for port, state in _tcp_sockets(pid) if state == "01" and port in ports)


def _tcp_sockets(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    found = []
    for table in ("tcp", "tcp6"):
        for line in read_text(f"/proc/{pid}/net/{table}").splitlines()[1:]:
            f = line.split()
            if f[9] in inodes:
                found.append((int(f[1].split(":")[1], 16), f[3]))
    return found


def read_text(path):
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except OSError:
        return ""


def _zombie_children():
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z" and int(fields[1]) == me and int(entry) not in _popen_pids:
            found.append(int(entry))
    return found


def reap_orphans(count, timeout=20.0):
    """Waits for `count` orphaned descendants to end; returns their exit statuses."""
    statuses = []

    def collect():
        for pid in _zombie_children():
            try:
                _, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                continue
            statuses.append(os.waitstatus_to_exitcode(status))
        return len(statuses) >= count

    wait_for(collect, timeout)
    return statuses


def process_gone(pid):
    """True when pid has ended (reaping it when it is our child)."""
    try:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        return None
    except ChildProcessError:
        pass
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text()
        return 0 if state[state.rindex(")") + 2] == "Z" else None
    except (OSError, ValueError):
        return 0


class Trovan:
    """One daemon instance in a working directory.

    args are added after the defaults (-c, -s and -l unless given). With
    daemon=True the process double-forks and writes `pidfile`.
    """

    def __init__(self, workdir, args=(), daemon=False, defaults=True, env=None):
        self.workdir = pathlib.Path(workdir)
        self.daemon = daemon
        self.logfile = self.workdir / "trovan.log"
        self.pidfile = self.workdir / "trovan.pid"
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_path = self.workdir / "stderr.txt"
        cmd = [TROVAN_BIN]
        if not daemon:
            cmd.append("-f")
        args = list(args)
        if defaults:
            if "-c" not in args and "-M" not in args:
                cmd += ["-c", str(CONFIG)]
            if "-s" not in args:
                cmd += ["-s", str(SECTIONS)]
            if "-l" not in args:
                cmd += ["-l", str(self.logfile)]
            if daemon and "-p" not in args:
                cmd += ["-p", str(self.pidfile)]
        if "-l" in args:
            self.logfile = self.workdir / args[args.index("-l") + 1]
        if "-p" in args:
            self.pidfile = self.workdir / args[args.index("-p") + 1]
        self.cmd = cmd + args
        self.env = trovan_env(env)
        self.proc = None
        self.pid = None
        self.exit_status = None

    def start(self, wait=True):
        out = open(self.stdout_path, "wb")
        err = open(self.stderr_path, "wb")
        try:
            if self.daemon:
                launcher = subprocess.run(self.cmd, cwd=self.workdir, env=self.env,
                                          stdout=out, stderr=err, timeout=60)
                self.launch_status = launcher.returncode
            else:
                self.proc = subprocess.Popen(self.cmd, cwd=self.workdir, env=self.env,
                                             stdout=out, stderr=err)
                _popen_pids.add(self.proc.pid)
                self.pid = self.proc.pid
        finally:
            out.close()
            err.close()
        if wait:
            assert self.wait_ready(), (
                f"trovan did not come up: {self.cmd}\n{self.log()}\n{self.stderr()}")
        return self

    def wait_ready(self, timeout=30.0):
        def ready():
            # A foreground daemon also prints every line; the log file may
            # already have been rotated away under a small size limit.
            if READY_TEXT not in self.log() and (self.daemon or READY_TEXT not in self.stdout()):
                return False
            if self.daemon:
                text = read_text(self.pidfile).strip()
                if not text.isdigit():
                    return False
                self.pid = int(text)
            return True
        return wait_for(ready, timeout)

    def log(self):
        return read_text(self.logfile)

    def stdout(self):
        return read_text(self.stdout_path)

    def stderr(self):
        return read_text(self.stderr_path)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait_log(self, text, timeout=20.0):
        return wait_for(lambda: text in self.log(), timeout)

    def wait_exit(self, timeout=20.0):
        """Exit status once the process has ended, None while it runs."""
        if self.exit_status is not None:
            return self.exit_status
        if self.proc is not None:
            try:
                self.exit_status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                return None
        else:
            result = {}

            def ended():
                status = process_gone(self.pid)
                if status is None:
                    return False
                result["status"] = status
                return True

            if not wait_for(ended, timeout):
                return None
            self.exit_status = result["status"]
        return self.exit_status

    def stop(self):
        if self.pid is None or self.exit_status is not None:
            return self.exit_status
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        status = self.wait_exit(15)
        if status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            status = self.wait_exit(10)
        return status


@pytest.fixture
def trovan(tmp_path):
    """Factory: trovan(*args, daemon=False, wait=True, defaults=True) -> started Trovan."""
    started = []

    def start(*args, daemon=False, wait=True, defaults=True, workdir=None, env=None):
        d = pathlib.Path(workdir) if workdir else tmp_path
        d.mkdir(parents=True, exist_ok=True)
        t = Trovan(d, args, daemon=daemon, defaults=defaults, env=env)
        started.append(t)
        return t.start(wait=wait)

    yield start
    for t in started:
        t.stop()
    reap_orphans(0, timeout=0)


def run_trovan(*args, cwd=None, timeout=60):
    """Runs the binary to completion (help, version, refused start-ups)."""
    return subprocess.run([TROVAN_BIN, *args], cwd=cwd, env=trovan_env(), capture_output=True,
                          text=True, timeout=timeout)


# ---- nginx origin ----

NGINX_FILES = {
    "index.html": b"<html><head><title>origin</title></head><body>" + b"hello " * 200 + b"</body></html>\n",
    "hello.txt": b"hello from the origin\n" * 50,
    "data.json": b'{"key": "value", "list": [1, 2, 3]}\n',
    "big.bin": bytes((i * 7919) % 251 for i in range(1 << 20)),
}


class Nginx:
    def __init__(self, root, port, files):
        self.root = root
        self.port = port
        self.files = files

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"


# Locations for the header and cookie filters: request fields echoed back
# through $http_*, and a response with fields and cookies of every kind.
NGINX_LOCATIONS = r"""
        location = /echo-headers {
            default_type text/plain;
            return 200 "user-agent=[$http_user_agent]\ninserted=[$http_x_trovan_inserted]\ncookie=[$http_cookie]\nkeep=[$http_x_keep]\n";
        }
        location = /set-cookies {
            default_type text/plain;
            add_header X-Secret "s3" always;
            add_header X-Keep "k" always;
            add_header Set-Cookie "sid=abc; Path=/; Expires=Mon, 01-Jan-2029 06:30:00 GMT; Secure; HttpOnly; SameSite=Lax" always;
            add_header Set-Cookie "trk=1; Domain=tracker.example; Path=/" always;
            add_header Set-Cookie "long=1; Path=/; Expires=Fri, 01-Jan-2038 00:00:00 GMT" always;
            add_header Set-Cookie "sess=1;Path=/s" always;
            add_header Set-Cookie "x=<b>bold</b>" always;
            return 200 "cookies set\n";
        }
"""


def _nginx_conf(base, port):
    user = "user root;\n" if os.geteuid() == 0 else ""
    temp = base / "temp"
    return f"""{user}worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log {base}/access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    types {{
        text/html html;
        text/plain txt;
        application/json json;
        application/octet-stream bin;
    }}
    default_type application/octet-stream;
    gzip on;
    gzip_min_length 20;
    gzip_types text/plain application/json;
    server {{
        listen 127.0.0.1:{port};
        server_name localhost;
        root {base}/www;
{NGINX_LOCATIONS}
    }}
}}
"""


@pytest.fixture(scope="session")
def nginx(tmp_path_factory):
    """An nginx origin on a free loopback port serving NGINX_FILES (gzip on for text)."""
    base = tmp_path_factory.mktemp("nginx")
    (base / "temp").mkdir()
    www = base / "www"
    www.mkdir()
    for name, data in NGINX_FILES.items():
        (www / name).write_bytes(data)
    port = free_port()
    conf = base / "nginx.conf"
    conf.write_text(_nginx_conf(base, port))
    proc = subprocess.Popen(["nginx", "-p", str(base), "-e", str(base / "error.log"),
                             "-c", str(conf), "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _popen_pids.add(proc.pid)

    def listening():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return proc.poll() is not None

    wait_for(listening, 20)
    if proc.poll() is not None:
        pytest.fail("nginx did not start: " + proc.stderr.read().decode(errors="replace")
                    + read_text(base / "error.log"))
    yield Nginx(www, port, NGINX_FILES)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def gunzip(data):
    return gzip.decompress(data)


def read_response(s, buf=b""):
    """One response: (status, header dict (lower-case names), body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, f"closed before a response: {buf!r}"
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        assert chunk, "closed inside a body"
        rest += chunk
    return status, fields, rest[:length], rest[length:]


# ---- two nginx origins for the content filters ----

class OriginPair:
    """Two server blocks of one nginx: `a` serves FILTER_FILES with Content-Types
    chosen per location, `b` answers everything below /inside/ itself."""

    def __init__(self, root, a, b):
        self.root = root
        self.a = a
        self.b = b

    def url(self, path="/", port=None):
        return f"http://127.0.0.1:{port or self.a}{path}"


FILTER_FILES = {
    "png/x.png": b"\x89PNG\r\n\x1a\n" + b"\0" * 64,
    "notype/plain": b"no content type here\n",
    "words/six.html": b"<html><body>the casino is open</body></html>\n",
    "words/eleven.html": b"<html><body>casino and roulette</body></html>\n",
    "words/eight.html": b"<html><body>casino, roulette and a jackpot</body></html>\n",
    "words/nul.html": b"\0\0\0<html><body>casino roulette</body></html>\n",
    "words/big.html": b"casino " + b"x" * (1 << 20) + b" roulette\n",
    "words/aaa.html": b"a" * 30000 + b"!",
    "text/colour.html": b"<html><body>colour, Colour and colour.</body></html>\n",
}


def _origin_pair_conf(base, a, b):
    user = "user root;\n" if os.geteuid() == 0 else ""
    temp = base / "temp"
    return f"""{user}worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log {base}/access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    types {{
        text/html html;
        text/plain txt;
    }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{a};
        server_name a;
        root {base}/www;
        location /png/ {{ types {{ }} default_type "image/png; foo=bar"; }}
        location /notype/ {{ types {{ }} default_type ""; }}
        location = /moved {{ return 301 http://127.0.0.1:{a}/target/y?z=1; }}
        location = /echo {{
            add_header X-Origin-Tag raw;
            default_type text/plain;
            return 200 "x-rewrite-me=$http_x_rewrite_me\\n";
        }}
    }}
    server {{
        listen 127.0.0.1:{b};
        server_name b;
        location /inside/ {{ default_type text/plain; return 200 "origin B: $uri\\n"; }}
    }}
}}
"""


@pytest.fixture(scope="session")
def origin_pair(tmp_path_factory):
    """Two nginx server blocks on free loopback ports (see OriginPair)."""
    base = tmp_path_factory.mktemp("origins")
    (base / "temp").mkdir()
    www = base / "www"
    for name, data in FILTER_FILES.items():
        (www / name).parent.mkdir(parents=True, exist_ok=True)
        (www / name).write_bytes(data)
    a, b = free_ports(2)
    conf = base / "nginx.conf"
    conf.write_text(_origin_pair_conf(base, a, b))
    proc = subprocess.Popen(["nginx", "-p", str(base), "-e", str(base / "error.log"),
                             "-c", str(conf), "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _popen_pids.add(proc.pid)

    def listening():
        try:
            for port in (a, b):
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return proc.poll() is not None

    wait_for(listening, 20)
    if proc.poll() is not None:
        pytest.fail("nginx did not start: " + proc.stderr.read().decode(errors="replace")
                    + read_text(base / "error.log"))
    yield OriginPair(www, a, b)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def curl_proxy(port, url, headers=(), args=()):
    """(status, header text, body bytes) of one request through the proxy on port."""
    cmd = ["curl", "-s", "-S", "-g", "--max-time", "60", "-x", f"http://127.0.0.1:{port}",
           "-D", "-", "-o", "/dev/stderr", *args]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    r = subprocess.run(cmd, capture_output=True, timeout=90)
    head = r.stdout.decode(errors="replace")
    statuses = re.findall(r"^HTTP/1\.[01] (\d{3})", head, re.M)
    return (int(statuses[-1]) if statuses else 0), head, r.stderr
