"""Trovan as a plain forward proxy: what curl and a raw client send, what the
origin (nginx, an echo origin, an openssl TLS server) answers, and what comes
out of the proxy."""
import hashlib
import http.server
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import CONFIG, free_port, free_ports, wait_for, _popen_pids
from loopback import LoopbackServer, read_head

SIZES = [0, 1, 1000, 65536, 1 << 20, 100 << 20]


def _pattern(n):
    block = bytes((i * 7919) % 251 for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Origin:
    """An nginx origin: files of every size, fixed
    answers, $connection, and a second server that drops idle connections
    after one second."""

    def __init__(self, base):
        self.base = base
        self.port, self.short_port = free_ports(2)
        www = base / "www"
        www.mkdir()
        (base / "temp").mkdir()
        self.files = {}
        for n in SIZES:
            name = f"f{n}.bin"
            data = _pattern(n)
            (www / name).write_bytes(data)
            self.files[name] = hashlib.sha256(data).hexdigest()
        user = "user root;\n" if os.geteuid() == 0 else ""
        t = base / "temp"
        (base / "nginx.conf").write_text(f"""{user}worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {t}/body; proxy_temp_path {t}/p; fastcgi_temp_path {t}/f;
    uwsgi_temp_path {t}/u; scgi_temp_path {t}/s;
    types {{ text/plain txt; application/octet-stream bin; }}
    server {{
        listen 127.0.0.1:{self.port};
        root {www};
        location = /conn {{ return 200 "$connection\\n"; }}
        location = /nocontent {{ return 204; }}
    }}
    server {{
        listen 127.0.0.1:{self.short_port};
        keepalive_timeout 1s;
        root {www};
        location = /conn {{ return 200 "$connection\\n"; }}
    }}
}}
""")
        self.proc = subprocess.Popen(
            ["nginx", "-p", str(base), "-e", str(base / "error.log"), "-c",
             str(base / "nginx.conf"), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _popen_pids.add(self.proc.pid)
        assert wait_for(lambda: _listening(self.port) and _listening(self.short_port), 20)

    def url(self, path, short=False):
        return f"http://127.0.0.1:{self.short_port if short else self.port}{path}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    o = Origin(tmp_path_factory.mktemp("origin"))
    yield o
    o.stop()


CHUNKED_TEXT = "".join(f"line {i} of a chunked answer\n" for i in range(30000)).encode()


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the length and SHA-256 of the body it got."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        left = length
        while left:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = f"{length - left} {digest.hexdigest()}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        """/chunked: CHUNKED_TEXT in chunks of growing size."""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        data, at, size = CHUNKED_TEXT, 0, 1
        while at < len(data):
            piece = data[at:at + size]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            at += len(piece)
            size = size * 3 + 7
        self.wfile.write(b"0\r\nX-Trailer: dropped\r\n\r\n")

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def echo():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


@pytest.fixture
def proxy(trovan):
    port = free_port()
    t = trovan("-L", f"127.0.0.1:{port}")
    t.port = port
    t.url = f"http://127.0.0.1:{port}"
    return t


def curl(proxy, *args, timeout=120):
    """Runs curl through the proxy; (status, headers text, body bytes)."""
    dump = [] if "-I" in args else ["-D", "-"]  # -I prints the header itself
    result = subprocess.run(
        ["curl", "-s", "-S", "-x", proxy.url, *dump, "--max-time", str(timeout), *args],
        capture_output=True, timeout=timeout + 10)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    out = result.stdout
    # -D - prints every header block (interim ones too); the body follows the last.
    head_end = 0
    while out.startswith(b"HTTP/", head_end):
        head_end = out.index(b"\r\n\r\n", head_end) + 4
    head = out[:head_end].decode("latin1")
    status = int(re.findall(r"^HTTP/\S+ (\d+)", head, re.M)[-1])
    return status, head, out[head_end:]


def raw(proxy, request, until_close=True):
    """Sends raw bytes to the proxy; everything it answers until it closes."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if not until_close and b"\r\n0\r\n\r\n" in data:
                break
        return data


@pytest.mark.parametrize("size", SIZES)
def test_get_arrives_byte_identical(proxy, origin, size):
    status, head, body = curl(proxy, origin.url(f"/f{size}.bin"))
    assert status == 200
    assert len(body) == size
    assert hashlib.sha256(body).hexdigest() == origin.files[f"f{size}.bin"]


def test_head_204_and_304_carry_no_body(proxy, origin):
    status, head, body = curl(proxy, "-I", origin.url("/f1000.bin"))
    assert status == 200 and "Content-Length: 1000" in head and body == b""
    status, head, body = curl(proxy, origin.url("/nocontent"))
    assert status == 204 and body == b""
    _, head, _ = curl(proxy, "-I", origin.url("/f1.bin"))
    modified = re.search(r"Last-Modified: (.*)\r\n", head).group(1)
    status, head, body = curl(proxy, "-H", f"If-Modified-Since: {modified}", origin.url("/f1.bin"))
    assert status == 304 and body == b""


@pytest.mark.parametrize("expect", ["Expect:", "Expect: 100-continue"])
def test_post_arrives_intact_buffered_and_streamed(proxy, echo, tmp_path, expect):
    data = _pattern(5 << 20)
    path = tmp_path / "post.bin"
    path.write_bytes(data)
    answer = f"{len(data)} {hashlib.sha256(data).hexdigest()}\n".encode()
    # without credentials the body is streamed to the server
    status, _, body = curl(proxy, "--data-binary", f"@{path}", "-H", expect, echo + "/post")
    assert status == 200 and body == answer
    # credentials make the proxy buffer the body (it may have to send it twice)
    status, _, body = curl(proxy, "-u", "user:secret", "--data-binary", f"@{path}",
                           "-H", expect, echo + "/post")
    assert status == 200 and body == answer


def test_chunked_response_for_both_client_versions(proxy, echo):
    url = echo + "/chunked"
    request = f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    head, _, body = raw(proxy, request).partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head
    assert body.endswith(b"\r\n0\r\n\r\n") and b"X-Trailer" not in body
    status, head, body = curl(proxy, url)
    assert status == 200 and body == CHUNKED_TEXT
    # an HTTP/1.0 client gets the whole body with its length, no chunks
    request = f"GET {url} HTTP/1.0\r\n\r\n".encode()
    head, _, body = raw(proxy, request).partition(b"\r\n\r\n")
    assert b"Transfer-Encoding" not in head
    assert f"Content-Length: {len(CHUNKED_TEXT)}".encode() in head
    assert body == CHUNKED_TEXT


def test_sequential_requests_reuse_one_upstream_connection(proxy, origin):
    request = (f"GET {origin.url('/conn')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        numbers = []
        for _ in range(2):
            s.sendall(request)
            data = b""
            while not re.search(rb"\r\n\r\n\d+\n", data):
                chunk = s.recv(65536)
                assert chunk, data
                data += chunk
            numbers.append(data.split(b"\r\n\r\n")[1].strip())
    assert numbers[0] == numbers[1]


def test_upstream_closing_an_idle_connection_is_retried_invisibly(proxy, origin):
    status, _, first = curl(proxy, origin.url("/conn", short=True))
    assert status == 200
    time.sleep(2)  # the origin drops idle connections after 1 s
    status, _, second = curl(proxy, origin.url("/conn", short=True))
    assert status == 200 and second.strip().isdigit()


class HangingUpOrigin(LoopbackServer):
    """Answers the first request of every connection as if keeping it open
    (HTTP/1.1, no "Connection: close"), then hangs up at once."""

    def __init__(self):
        self.connections = 0
        super().__init__()

    def handle(self, conn):
        self.connections += 1
        if b"\r\n\r\n" in read_head(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")


# The next request right away finds the parked connection closed: a GET may be
# sent again on a new one, a POST must not go out on the closed one at all.
@pytest.mark.parametrize("method, extra", [("GET", ""), ("POST", "Content-Length: 0\r\n")])
def test_origin_hanging_up_right_after_its_answer_goes_unnoticed(proxy, method, extra):
    origin = HangingUpOrigin()
    request = f"{method} {origin.url('/x')} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode()
    try:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            for _ in range(3):
                s.sendall(request)
                data = b""
                while not data.endswith(b"\r\n\r\nok\n"):
                    chunk = s.recv(65536)
                    assert chunk, data
                    data += chunk
                assert data.startswith(b"HTTP/1.1 200")
        assert origin.connections == 3
    finally:
        origin.close()


class SilentOrigin(LoopbackServer):
    """Takes a request and never answers; notes when the proxy hangs up."""

    def __init__(self):
        self.asked = threading.Event()
        self.hung_up = threading.Event()
        super().__init__()

    def handle(self, conn):
        if b"\r\n\r\n" not in read_head(conn):
            return
        self.asked.set()
        conn.settimeout(120)
        try:
            if conn.recv(1) == b"":
                self.hung_up.set()
        except socket.timeout:
            pass
        except OSError:
            self.hung_up.set()


def test_client_leaving_while_the_origin_thinks_ends_the_upstream_request(proxy):
    # The proxy waits 60 s for an answer; the client's leave ends that wait.
    origin = SilentOrigin()
    try:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            s.sendall(f"GET {origin.url('/think')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert origin.asked.wait(20)
        assert origin.hung_up.wait(30)
    finally:
        origin.close()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    base = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=localhost", "-days", "1", "-keyout", str(base / "key.pem"),
                    "-out", str(base / "cert.pem")], check=True, capture_output=True)
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert",
                             str(base / "cert.pem"), "-key", str(base / "key.pem"), "-www",
                             "-quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _popen_pids.add(proc.pid)
    assert wait_for(lambda: _listening(port), 20)
    yield port
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def tunnel_proxy(trovan, tmp_path):
    """A proxy whose settings allow tunnels to any port (the TLS server's is
    chosen at run time)."""
    config = (CONFIG.read_text()
              .replace("<cportrange>443,563</cportrange>", "<cportrange></cportrange>"))
    path = tmp_path / "tunnel.xml"
    path.write_text(config)
    port = free_port()
    t = trovan("-c", str(path), "-L", f"127.0.0.1:{port}")
    t.port = port
    t.url = f"http://127.0.0.1:{port}"
    return t


def test_connect_tunnel_to_a_tls_server(tunnel_proxy, tls_server):
    proxy = tunnel_proxy
    status, head, body = curl(proxy, "-p", "-k", f"https://127.0.0.1:{tls_server}/")
    assert status == 200
    assert b"s_server" in body or b"Ciphers" in body
