"""Access control and proxy authentication against real PAM stacks.

PAM runs through pam_wrapper with pam_matrix (no root, no system change),
and once through pam_unix with a real system user (root only).
"""
import base64
import http.server
import os
import pathlib
import re
import socket
import subprocess
import threading
import uuid
import xml.etree.ElementTree as ET

import pytest

from conftest import CONFIG, TROVAN_BIN, free_port, read_text, wait_for

SERVICE = "trovan-e2e"
PAM_MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so"
ACTIONS = "proxy,transparent,host,connect,urlcommand"

RULE_FIELDS = [
    ("enabled", "true"), ("comment", ""), ("log_profiles", "false"), ("groups", ""),
    ("interfaces", ""), ("client_ranges", ""), ("external_auth", "false"), ("username", ""),
    ("password", ""), ("allowed_actions", ACTIONS), ("bypass", ""), ("interface_user", ""),
    ("interface_password", ""), ("profiles", ""),
]


def _asan_build():
    try:
        out = subprocess.run(["ldd", TROVAN_BIN], capture_output=True, text=True).stdout
    except OSError:
        return False
    return "libasan" in out


def pam_preload():
    libs = []
    if _asan_build():
        libs.append(subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True,
                                   text=True).stdout.strip())
    libs.append("libpam_wrapper.so")
    return " ".join(libs)


def write_config(path, allow=(), deny=(), allow_first=True, trusted="", ntlm=False,
                 listeners=()):
    """The shipped configuration with another access section (and listeners)."""
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    old = root.find("access")
    index = list(root).index(old)
    root.remove(old)
    access = ET.Element("access")
    for name, value in (("allow_first", "true" if allow_first else "false"),
                        ("ntlm", "true" if ntlm else "false"), ("trusted_proxies", trusted)):
        ET.SubElement(access, name).text = value
    for kind, entries in (("allow", allow), ("deny", deny)):
        for entry in entries:
            element = ET.SubElement(access, kind)
            for name, default in RULE_FIELDS:
                ET.SubElement(element, name).text = entry.get(name, default)
    root.insert(index, access)
    add_listeners(root, listeners)
    tree.write(path)
    return path


def add_listeners(root, listeners):
    """Only these listening endpoints (address, port) in the network section."""
    network = root.find("network")
    for entry in network.findall("listen"):
        network.remove(entry)
    for address, port in listeners:
        entry = ET.SubElement(network, "listen")
        for name, value in (("enabled", "true"), ("comment", "e2e"), ("port", str(port)),
                            ("address", address)):
            ET.SubElement(entry, name).text = value


class PamMatrix:
    """A pam_matrix service in its own folder; the password file is editable."""

    def __init__(self, base):
        self.dir = base / "pam.d"
        self.dir.mkdir()
        self.passdb = base / "passdb"
        (self.dir / SERVICE).write_text(
            f"auth required {PAM_MATRIX} passdb={self.passdb}\n"
            f"account required {PAM_MATRIX} passdb={self.passdb}\n")

    def users(self, **passwords):
        text = "".join(f"{user}:{password}:{SERVICE}\n" for user, password in passwords.items())
        tmp = self.passdb.with_suffix(".new")
        tmp.write_text(text)
        os.replace(tmp, self.passdb)

    def env(self):
        return {"LD_PRELOAD": pam_preload(), "PAM_WRAPPER": "1",
                "PAM_WRAPPER_SERVICE_DIR": str(self.dir)}


@pytest.fixture
def pam(tmp_path):
    matrix = PamMatrix(tmp_path)
    matrix.users(alice="wonderland", bob="builder")
    return matrix


class Proxy:
    def __init__(self, daemon, port, workdir):
        self.daemon = daemon
        self.port = port
        self.workdir = workdir

    def access_log(self):
        return read_text(self.workdir / "access.log")

    def extended_log(self):
        return read_text(self.workdir / "extended.log")

    def all_logs(self):
        return self.daemon.log() + self.access_log() + self.extended_log()


@pytest.fixture
def proxy(trovan, tmp_path):
    """Factory: proxy(allow=..., deny=..., args=..., env=...) -> Proxy on a free port."""
    counter = [0]

    def start(allow=(), deny=(), allow_first=True, trusted="", ntlm=False, args=(), env=None,
              listeners=()):
        counter[0] += 1
        workdir = tmp_path / f"proxy{counter[0]}"
        workdir.mkdir()
        port = free_port()
        config = write_config(workdir / "trovan.xml", allow, deny, allow_first, trusted, ntlm,
                              listeners)
        daemon = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", "-a",
                        str(workdir / "access.log"), "-e", str(workdir / "extended.log"),
                        "-H", "proxy.test", *args, workdir=workdir, env=env)
        return Proxy(daemon, port, workdir)

    return start


def curl(port, url, user=None, source=None, proxy_host="127.0.0.1", headers=()):
    """(status, headers text, body) of a request through the proxy."""
    cmd = ["curl", "-s", "-S", "--max-time", "20", "-x", f"http://{proxy_host}:{port}",
           "-D", "-", "-o", "/dev/stderr"]
    if user is not None:
        cmd += ["-U", user]
    if source:
        cmd += ["--interface", source]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    r = subprocess.run(cmd, capture_output=True, timeout=30)
    head = r.stdout.decode(errors="replace")
    match = re.search(r"HTTP/1\.[01] (\d{3})", head)
    return (int(match.group(1)) if match else 0), head, r.stderr


def raw_request(port, text, source="127.0.0.1", timeout=10.0):
    """Sends text and reads until the proxy closes; (response bytes, closed?)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as s:
        s.sendall(text.encode())
        data = b""
        closed = False
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                data += chunk
        except socket.timeout:
            pass
        return data, closed


def header_lines(response, name):
    head = response.split(b"\r\n\r\n", 1)[0].decode(errors="replace")
    return [line.split(":", 1)[1].strip() for line in head.split("\r\n")[1:]
            if line.split(":", 1)[0].strip().lower() == name.lower()]


def last_line(text, needle):
    lines = [line for line in text.splitlines() if needle in line]
    return lines[-1] if lines else ""


# ---------------------------------------------------------------- allow and deny

LOCAL = "127.0.0.1"
OTHER = "127.0.0.2"

ORDER_CASES = [
    # allow_first, allow ranges, deny ranges, status from .1, status from .2
    (True, ["127.0.0.1"], [], 200, 403),
    (True, ["127.0.0.0-127.0.0.255"], ["127.0.0.2"], 200, 403),
    (True, [], [], 403, 403),
    (False, [], [], 200, 200),
    (False, [], ["127.0.0.2"], 200, 403),
    (False, ["127.0.0.2"], ["127.0.0.2"], 200, 200),
    (False, ["127.0.0.1"], ["127.0.0.0-127.0.0.255"], 200, 403),
]


@pytest.mark.parametrize("allow_first, allow, deny, from_local, from_other", ORDER_CASES)
def test_allow_and_deny_orders(proxy, nginx, allow_first, allow, deny, from_local, from_other):
    """Clients 127.0.0.1 and 127.0.0.2, each on a listener of its own address."""
    second = free_port(OTHER)
    p = proxy(allow=[{"comment": "allow", "client_ranges": r} for r in allow],
              deny=[{"comment": "deny", "client_ranges": r} for r in deny],
              allow_first=allow_first, listeners=[(OTHER, second)])
    assert wait_for(lambda: _listening(OTHER, second))
    for source, port, expected in ((LOCAL, p.port, from_local), (OTHER, second, from_other)):
        status, head, body = curl(port, nginx.url("/hello.txt"), source=source, proxy_host=source)
        assert status == expected, (source, head)
        if expected == 200:
            assert body == nginx.files["hello.txt"]
        else:
            assert "X-Template: noaccess" in head
            assert b"Access denied" in body
            assert wait_for(lambda: f" {source} TCP_DENIED/403 " in p.access_log())
            assert wait_for(lambda: '"access-section access policy restrictions"'
                            in p.extended_log())


def test_interfaces_select_the_listener(proxy, nginx):
    second = free_port("127.0.0.2")
    p = proxy(allow=[{"comment": "second listener", "interfaces": f"127.0.0.2:*"}],
              listeners=[("127.0.0.2", second)])
    assert wait_for(lambda: _listening("127.0.0.2", second))
    status, _, _ = curl(p.port, nginx.url("/hello.txt"))
    assert status == 403
    status, _, body = curl(second, nginx.url("/hello.txt"), proxy_host="127.0.0.2")
    assert status == 200
    assert body == nginx.files["hello.txt"]


def test_interface_port_half(proxy, nginx):
    second = free_port("127.0.0.2")
    p = proxy(allow=[{"interfaces": f"*:{second}"}], listeners=[("127.0.0.2", second)])
    assert wait_for(lambda: _listening("127.0.0.2", second))
    assert curl(p.port, nginx.url("/hello.txt"))[0] == 403
    assert curl(second, nginx.url("/hello.txt"), proxy_host="127.0.0.2")[0] == 200


def _listening(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def test_spoofed_forwarded_for_changes_nothing(proxy, nginx):
    p = proxy(allow=[{"client_ranges": "10.0.0.0-10.255.255.255"}])
    status, _, _ = curl(p.port, nginx.url("/hello.txt"), headers=["X-Forwarded-For: 10.1.1.1"])
    assert status == 403
    assert wait_for(lambda: " 127.0.0.1 TCP_DENIED/403 " in p.access_log())
    q = proxy(allow_first=False, deny=[{"client_ranges": "127.0.0.1"}])
    for value in ("192.168.1.1", "192.168.1.1, 10.0.0.1", "junk", "::1"):
        status, _, _ = curl(q.port, nginx.url("/hello.txt"), headers=[f"X-Forwarded-For: {value}"])
        assert status == 403, value


def test_forwarded_for_from_a_trusted_proxy(proxy, nginx):
    p = proxy(allow=[{"client_ranges": "10.0.0.0-10.255.255.255"}], trusted="127.0.0.1")
    status, _, body = curl(p.port, nginx.url("/hello.txt"),
                           headers=["X-Forwarded-For: 10.1.1.1"])
    assert status == 200
    assert wait_for(lambda: " 10.1.1.1 " in p.access_log())


# ---------------------------------------------------------------- authentication

AUTH_RULE = {"comment": "users", "client_ranges": "127.0.0.1", "external_auth": "true"}


def challenge_request(port, nginx):
    return raw_request(port, f"GET {nginx.url('/hello.txt')} HTTP/1.1\r\n"
                             f"Host: 127.0.0.1:{nginx.port}\r\n\r\n")


def test_no_credentials_get_a_challenge_and_a_closed_connection(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
    response, closed = challenge_request(p.port, nginx)
    assert response.startswith(b"HTTP/1.1 407"), response
    assert header_lines(response, "Proxy-Authenticate") == ['Basic realm="proxy.test"']
    assert header_lines(response, "WWW-Authenticate") == []
    assert closed
    assert wait_for(lambda: "TCP_DENIED/407" in p.access_log())
    assert wait_for(lambda: '"access-restrictions Proxy Authentication Required"'
                    in p.extended_log())


def test_challenge_with_connection_oriented_schemes(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], ntlm=True, args=["-x", SERVICE], env=pam.env())
    response, closed = challenge_request(p.port, nginx)
    assert response.startswith(b"HTTP/1.1 407"), response
    assert header_lines(response, "Proxy-Authenticate") == [
        "Negotiate", "NTLM", 'Basic realm="proxy.test"']
    assert closed


def test_pam_password(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
    status, _, body = curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")
    assert status == 200
    assert body == nginx.files["hello.txt"]
    assert wait_for(lambda: " alice@127.0.0.1 " in p.access_log())
    assert wait_for(lambda: "PAM: authentication succeeded for alice" in p.daemon.log())

    status, head, _ = curl(p.port, nginx.url("/hello.txt"), user="alice:alice")
    assert status == 407
    assert 'Proxy-Authenticate: Basic realm="proxy.test"' in head
    status, _, _ = curl(p.port, nginx.url("/hello.txt"), user="nobody:wonderland")
    assert status == 407
    # A refused pair is cached: the second try is answered from the cache.
    status, _, _ = curl(p.port, nginx.url("/hello.txt"), user="alice:alice")
    assert status == 407
    assert wait_for(lambda: "password cache: authentication failed for alice" in p.daemon.log())
    # Passwords never reach a log line.
    logs = p.all_logs()
    assert "wonderland" not in logs
    assert "alice:alice" not in logs
    assert "YWxpY2U6" not in logs  # Base64 of "alice:"


def test_credentials_never_slip_past_a_deny_entry(proxy, pam, nginx):
    # Deny first: everyone is denied unless an allow entry (PAM users) admits.
    p = proxy(allow_first=False, deny=[{"comment": "everyone"}], allow=[AUTH_RULE],
              args=["-x", SERVICE], env=pam.env())
    assert curl(p.port, nginx.url("/hello.txt"))[0] == 407
    assert curl(p.port, nginx.url("/hello.txt"), user="mallory:guess")[0] == 407
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200
    assert curl(p.port, nginx.url("/hello.txt"), source=OTHER, user="alice:wonderland")[0] == 403


def test_cached_success_outlives_a_password_change_until_expiry(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE, "-P", "8111:2"], env=pam.env())
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200
    pam.users(alice="looking-glass", bob="builder")
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:looking-glass")[0] == 200
    # Once the entry expired, PAM decides again.
    assert wait_for(lambda: curl(p.port, nginx.url("/hello.txt"),
                                 user="alice:wonderland")[0] == 407, timeout=30, interval=0.5)


def test_cache_switched_off(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE, "-P", "0:0"], env=pam.env())
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200
    pam.users(alice="looking-glass")
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 407
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:looking-glass")[0] == 200


def basic(user):
    return base64.b64encode(user.encode()).decode()


def flush_request(port, nginx, user=None, target="alice"):
    auth = f"Proxy-Authorization: Basic {basic(user)}\r\n" if user else ""
    return raw_request(port, f"GET http://xx--password[{target}].127.0.0.1:{nginx.port}/"
                             f" HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}Connection: close\r\n\r\n")


def test_password_command_flushes_only_the_callers_own_entries(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wrong")[0] == 407
    pam.users(alice="looking-glass", bob="builder")
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200  # cached
    # Nobody flushes alice's entries without credentials, nor bob with his.
    for caller in (None, "bob:builder", "alice:guess"):
        response, _ = flush_request(p.port, nginx, caller)
        assert response.startswith(b"HTTP/1.1 403"), (caller, response)
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 200  # still cached
    # alice with her new password flushes her own.
    response, _ = flush_request(p.port, nginx, "alice:looking-glass")
    assert response.startswith(b"HTTP/1.1 200"), response
    assert wait_for(lambda: "records for user: alice flushed from cache" in p.daemon.log())
    assert curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland")[0] == 407
    # The records name what the client was told.
    assert wait_for(lambda: "TCP_DENIED/403" in p.access_log())
    assert wait_for(lambda: '"access-restrictions password cache flush"' in p.extended_log())
    assert "looking-glass" not in p.all_logs()


class _Recorder(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        _Recorder.seen.append(dict(self.headers))
        body = b"recorded\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_proxy_credentials_are_not_forwarded(proxy, pam):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        _Recorder.seen.clear()
        p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
        url = f"http://127.0.0.1:{server.server_address[1]}/x"
        status, _, body = curl(p.port, url, user="alice:wonderland")
        assert status == 200 and body == b"recorded\n"
        # Anonymous access: a client's Proxy-Authorization is still not passed on.
        q = proxy(allow=[{"client_ranges": "127.0.0.1"}])
        status, _, _ = curl(q.port, url, headers=["Proxy-Authorization: Basic Zm9vOmJhcg=="])
        assert status == 200
        assert len(_Recorder.seen) == 2
        for headers in _Recorder.seen:
            assert not any(name.lower() == "proxy-authorization" for name in headers), headers
    finally:
        server.shutdown()
        server.server_close()


def test_oversized_basic_credentials_are_refused(proxy, pam, nginx):
    p = proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
    # The password fits, the padding makes the whole value longer than the buffer.
    status, _, _ = curl(p.port, nginx.url("/hello.txt"), user="alice:wonderland" + "x" * 9000)
    assert status == 407
    assert "PAM: authentication succeeded" not in p.daemon.log()


# ---------------------------------------------------------------- pam_unix

@pytest.mark.skipif(os.geteuid() != 0, reason="pam_unix reads /etc/shadow: root only")
def test_pam_unix_with_a_system_user(proxy, nginx):
    user = "tvn" + uuid.uuid4().hex[:8]
    service = "trovan-e2e-" + uuid.uuid4().hex[:8]
    pamfile = pathlib.Path("/etc/pam.d") / service
    subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user], check=True)
    try:
        subprocess.run(["chpasswd"], input=f"{user}:S3cret-e2e\n", text=True, check=True)
        pamfile.write_text("auth required pam_unix.so nodelay\n"
                           "account required pam_unix.so\n")
        p = proxy(allow=[AUTH_RULE], args=["-x", service])
        status, _, body = curl(p.port, nginx.url("/hello.txt"), user=f"{user}:S3cret-e2e")
        assert status == 200
        assert body == nginx.files["hello.txt"]
        assert wait_for(lambda: f" {user}@127.0.0.1 " in p.access_log())
        assert curl(p.port, nginx.url("/hello.txt"), user=f"{user}:wrong")[0] == 407
        assert "S3cret-e2e" not in p.all_logs()
    finally:
        pamfile.unlink(missing_ok=True)
        subprocess.run(["userdel", user], check=False)
