"""Strict message framing on both sides of the proxy, and request headers
that trickle in.

Each case is what the client sends (or what the origin answers), and what
must come out: a clear status, a closed connection, and never a smuggled
request at the origin.
"""
import pathlib
import socket
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import CONFIG, free_port, read_text, wait_for


def proxy(trovan, *args, config=None):
    port = free_port()
    extra = ["-c", str(config)] if config else []
    t = trovan("-L", f"127.0.0.1:{port}", *extra, *args)
    t.port = port
    return t


def exchange(port, data, timeout=10):
    """Sends the bytes, reads until the proxy closes (or goes quiet): all it sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got, True
                got += chunk
        except socket.timeout:
            return got, False


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else None


def nginx_log(nginx):
    return read_text(pathlib.Path(nginx.root).parent / "access.log")


# ---- the client side, against nginx ----

def client_cases(origin):
    u = lambda path: f"http://127.0.0.1:{origin}{path}"  # noqa: E731
    smuggled = lambda n: f"GET {u('/smuggled-' + n)} HTTP/1.1\r\nHost: x\r\n\r\n"  # noqa: E731
    return [
        # name, what the client sends, first status, whether the proxy closes
        ("bare CR ends no field line",
         f"GET {u('/hello.txt')} HTTP/1.1\r\nHost: x\r\nX-A: a\r\r\n" + smuggled("1"), 400, True),
        ("bare CR in the request line",
         f"GET {u('/hello.txt')} HTTP/1.1\rX: y\r\n\r\n" + smuggled("2"), 400, True),
        ("bare CR between the lines",
         f"GET {u('/hello.txt')} HTTP/1.1\r\n\r\r\n" + smuggled("3"), 400, True),
        ("LF-only line ends are one request",
         f"GET {u('/hello.txt')} HTTP/1.1\nHost: x\nConnection: close\n\n", 200, True),
        ("length of 2^63",
         f"POST {u('/hello.txt')} HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808"
         "\r\n\r\n" + smuggled("4"), 400, True),
        ("length of 2^64 + 5",
         f"POST {u('/hello.txt')} HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551621"
         "\r\n\r\n" + smuggled("5"), 400, True),
        ("chunk-size line with a bare CR",
         f"POST {u('/hello.txt')} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\rZZ\nhello\r\n0\r\n\r\n" + smuggled("6"), 400, True),
        ("chunk size beyond 64 bits",
         f"POST {u('/hello.txt')} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "10000000000000005\r\nhello\r\n0\r\n\r\n" + smuggled("7"), 400, True),
        ("chunk data without its line end",
         f"POST {u('/hello.txt')} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhelloXX\r\n0\r\n\r\n" + smuggled("8"), 400, True),
    ]


def test_malformed_requests_are_refused_and_nothing_is_smuggled(trovan, nginx):
    t = proxy(trovan)
    for name, data, status, closes in client_cases(nginx.port):
        answer, closed = exchange(t.port, data.encode())
        assert status_of(answer) == status, (name, answer[:200])
        assert closed == closes, name
        assert answer.count(b"HTTP/1.1 ") == 1, (name, answer[:400])
    assert "/smuggled" not in nginx_log(nginx)
    assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()


# ---- the upstream side, against a scripted origin ----

class ScriptedOrigin:
    """Answers every request with the next scripted bytes and closes; keeps
    the request lines it got."""

    def __init__(self):
        self.answers = []
        self.requests = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    continue
                self.requests.append(data.split(b"\r\n", 1)[0])
                if self.answers:
                    conn.sendall(self.answers.pop(0))

    def close(self):
        self.server.close()


UPSTREAM_CASES = [
    # name, what the origin answers, status the client gets (None: the
    # transfer breaks off after the header), body the client gets
    ("status code that wraps to 200", b"HTTP/1.1 4294967496 OK\r\nContent-Length: 2\r\n\r\nhi",
     502, None),
    ("status code of four digits", b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nhi", 502, None),
    ("length of 2^63", b"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhi",
     502, None),
    ("bare CR ends no field line",
     b"HTTP/1.1 200 OK\r\nX-A: a\r\r\nContent-Length: 2\r\n\r\nhi", 502, None),
    ("bare CR in the status line", b"HTTP/1.1 200 OK\rX-A: a\r\nContent-Length: 2\r\n\r\nhi",
     502, None),
    ("LF-only line ends", b"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, b"hi"),
    ("chunk-size line with a bare CR",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\rZZ\nhello\r\n0\r\n\r\n", None, None),
    ("chunk size beyond 64 bits",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n",
     None, None),
]


def test_malformed_answers_are_refused_with_502_or_cut_off(trovan):
    origin = ScriptedOrigin()
    try:
        t = proxy(trovan)
        for name, answer, status, body in UPSTREAM_CASES:
            origin.answers = [answer]
            before = len(origin.requests)
            url = f"http://127.0.0.1:{origin.port}/{name.replace(' ', '-')}"
            got, closed = exchange(t.port, f"GET {url} HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n".encode())
            assert closed, name
            # the origin is asked once: a bad answer is not a reason to ask again
            assert len(origin.requests) == before + 1, name
            head, _, rest = got.partition(b"\r\n\r\n")
            if status is None:
                # The header went out before the body broke: the answer
                # stops short of its last chunk.
                assert status_of(got) == 200, (name, got[:200])
                assert not rest.endswith(b"0\r\n\r\n"), (name, rest)
                assert b"hello" not in rest, (name, rest)
            else:
                assert status_of(got) == status, (name, got[:300])
                if body is not None:
                    assert rest == body, name
        assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()
    finally:
        origin.close()


class TricklingOrigin:
    """Answers with a status line, then one more header line every 0.2 s
    and never the empty line that would end the block."""

    def __init__(self):
        self.requests = 0
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.trickle, args=(conn,), daemon=True).start()

    def trickle(self, conn):
        with conn:
            try:
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                self.requests += 1
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
                for n in range(600):
                    time.sleep(0.2)
                    conn.sendall(f"X-Trickle-{n}: {n}\r\n".encode())
            except OSError:
                return

    def close(self):
        self.server.close()


def test_an_origin_trickling_its_header_is_cut_off_at_the_time_out(trovan):
    origin = TricklingOrigin()
    try:
        t = proxy(trovan, config=config_with(ctimeout="2", timeout="2"))
        for method, body in (("GET", b""), ("POST", b"hello")):
            got, closed = exchange(t.port, f"{method} http://127.0.0.1:{origin.port}/slow "
                                   f"HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                                   "Connection: close\r\n\r\n".encode() + body, timeout=60)
            # answered as a server that did not answer, never with the
            # trickled lines as a header
            assert closed, method
            assert status_of(got) == 503, (method, got[:300])
            assert b"X-Trickle" not in got, method
        assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()
    finally:
        origin.close()


# ---- request headers that trickle in ----

def config_with(**general):
    tree = ET.parse(CONFIG)
    setting = tree.getroot().find("general").find("setting")
    for name, value in general.items():
        field = setting.find(name)
        if field is None:
            field = ET.SubElement(setting, name)
        field.text = value
    path = pathlib.Path(tempfile.mkdtemp(prefix="framing")) / "trovan.xml"
    tree.write(path, encoding="UTF-8", xml_declaration=True)
    return path


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def closed_by_peer(s):
    try:
        s.setblocking(False)
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def test_slow_headers_wait_without_workers_and_end_at_the_header_time_out(trovan, nginx):
    t = proxy(trovan, config=config_with(headertimeout="2"))
    url = nginx.url("/hello.txt")

    # 300 clients that send a request header one line at a time, more slowly
    # than the header time-out allows.
    slow = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", t.port), timeout=30)
        s.sendall(f"GET {url} HTTP/1.1\r\n".encode())
        slow.append(s)
    most_threads = 0
    answered = False
    stop = time.monotonic() + 60
    open_ones = list(slow)
    while open_ones and time.monotonic() < stop:
        for s in open_ones:
            try:
                s.sendall(b"X-Slow: 1\r\n")
            except OSError:
                pass
        most_threads = max(most_threads, threads_of(t.pid))
        if not answered:
            # another client is answered while the slow ones are open
            answer, _ = exchange(t.port, f"GET {url} HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\n\r\n".encode())
            assert status_of(answer) == 200, answer[:200]
            answered = True
            assert sum(closed_by_peer(s) for s in slow) < 300
        time.sleep(0.2)
        open_ones = [s for s in open_ones if not closed_by_peer(s)]
    # every slow client was closed, none of them answered
    assert not open_ones, f"{len(open_ones)} slow clients still open"
    assert most_threads <= 64, most_threads
    for s in slow:
        s.close()
    assert "/smuggled" not in nginx_log(nginx)
    assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()
