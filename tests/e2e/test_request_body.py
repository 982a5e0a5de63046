"""Request bodies: never read before the request is admitted, never taken for
the next request after an early answer, never held beyond the budget; the
hop-by-hop fields and the answers to unusable upstream responses."""
import socket
import threading
import time

import pytest

from conftest import free_port, read_response, read_text, wait_for
from loopback import LoopbackServer, read_head
from test_access import AUTH_RULE, SERVICE, pam, proxy as auth_proxy  # noqa: F401
from test_pipeline import closed, records, NATIVE


@pytest.fixture
def proxy(trovan, tmp_path):
    port = free_port()
    t = trovan("-L", f"127.0.0.1:{port}", "-a", str(tmp_path / "access.log"))
    t.port = port
    t.native = tmp_path / "access.log"
    return t


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.settimeout(20)
    return s


def nginx_log(nginx):
    return read_text(nginx.root.parent / "access.log")


def smuggled(nginx):
    return (f"GET http://127.0.0.1:{nginx.port}/smuggled HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{nginx.port}\r\n\r\n").encode()


def with_body(head, body, chunked):
    """A request head (without its blank line) with the body framed."""
    if chunked:
        return head.encode() + b"Transfer-Encoding: chunked\r\n\r\n" + \
            b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    return head.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body


def after_early_answer(port, nginx, head, chunked):
    """Sends head + a body that is itself a request + a pipelined GET. Returns
    the first status and what followed: "next" (the GET was answered next),
    or "closed"."""
    s = connect(port)
    follow = f"GET {nginx.url('/data.json')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    s.sendall(with_body(head, smuggled(nginx), chunked) + follow)
    status, _, _, rest = read_response(s)
    try:
        second, _, body, _ = read_response(s, rest)
    except (AssertionError, ConnectionResetError):
        return status, "closed"
    assert (second, body) == (200, nginx.files["data.json"]), (second, body)
    return status, "next"


# Every way the pipeline answers before it forwards the request: refusals,
# URL commands, interface pages, templates. (Challenges: below.)
EARLY_ANSWERS = [
    ("referer command", lambda n: f"GET {n.url('/hello.txt')} HTTP/1.1\r\n"
                                  "Referer: http://xx--fresh.example.test/\r\n", 302),
    ("template command", lambda n: f"POST http://xx--template[blocked].127.0.0.1:{n.port}/ "
                                   "HTTP/1.1\r\n", 200),
    ("filter page", lambda n: f"POST http://xx--filter.127.0.0.1:{n.port}/ HTTP/1.1\r\n", None),
    ("cache page", lambda n: f"POST http://xx--cache.127.0.0.1:{n.port}/ HTTP/1.1\r\n", None),
    ("profiles page", lambda n: f"POST http://xx--profiles.127.0.0.1:{n.port}/ HTTP/1.1\r\n",
     None),
    ("prefetch, unusable address", lambda n: "POST http://xx--prefetch.127.0.0.1:0/ HTTP/1.1\r\n",
     None),
    ("interface page", lambda n: "POST http://trovan.cfg/ HTTP/1.1\r\n", None),
    ("interface template", lambda n: "POST http://trovan.cfg/template/blocked HTTP/1.1\r\n", None),
    ("transparent without host", lambda n: "POST /x HTTP/1.1\r\n", 404),
    ("transparent to the proxy port", lambda n: "POST /x HTTP/1.1\r\nHost: {self}\r\n", None),
    ("unknown scheme", lambda n: f"POST gopher://127.0.0.1:{n.port}/ HTTP/1.1\r\n", None),
    ("refused CONNECT port", lambda n: f"CONNECT 127.0.0.1:{n.port} HTTP/1.1\r\n", 403),
    ("malformed command", lambda n: f"POST {n.url('/')} HTTP/1.1\r\n"
                                    "Referer: http://xx--t[open.example.test/\r\n", 400),
]


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("name,head,status", EARLY_ANSWERS, ids=[e[0] for e in EARLY_ANSWERS])
def test_a_body_after_an_early_answer_never_runs_as_a_request(proxy, nginx, name, head, status,
                                                               chunked):
    text = head(nginx).replace("{self}", f"127.0.0.1:{proxy.port}")
    first, then = after_early_answer(proxy.port, nginx, text, chunked)
    if status is not None:
        assert first == status
    assert then in ("next", "closed")  # never a third answer, nor a smuggled one
    # A request on a fresh connection reaches nginx after anything smuggled would have.
    s = connect(proxy.port)
    s.sendall(f"GET {nginx.url('/hello.txt')}?after HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert read_response(s)[0] == 200
    assert wait_for(lambda: "/hello.txt?after" in nginx_log(nginx))
    assert "/smuggled" not in nginx_log(nginx)


def test_a_challenge_reads_at_most_a_little_of_the_body(auth_proxy, pam, nginx):  # noqa: F811
    p = auth_proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
    # A short body is read and dropped: the next request is answered (a challenge too).
    s = connect(p.port)
    s.sendall(with_body(f"POST {nginx.url('/hello.txt')} HTTP/1.1\r\n", smuggled(nginx), False)
              + f"GET {nginx.url('/data.json')} HTTP/1.1\r\n\r\n".encode())
    status, _, _, rest = read_response(s)
    assert status == 407
    # A long one is not read: the challenge comes, then the connection ends.
    s = connect(p.port)
    s.sendall(f"POST {nginx.url('/hello.txt')} HTTP/1.1\r\nContent-Length: {10 << 20}\r\n\r\n"
              .encode() + b"x" * (256 << 10))
    status, _, _, _ = read_response(s)
    assert status == 407
    assert closed(s)
    assert "/smuggled" not in nginx_log(nginx)


def vm_rss_kib(pid):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_unauthenticated_uploads_take_no_memory(auth_proxy, pam, nginx):  # noqa: F811
    p = auth_proxy(allow=[AUTH_RULE], args=["-x", SERVICE], env=pam.env())
    pid = p.daemon.pid
    # Warm up: one refused request, so that a worker thread exists.
    s = connect(p.port)
    s.sendall(f"GET {nginx.url('/')} HTTP/1.1\r\n\r\n".encode())
    read_response(s)
    before = vm_rss_kib(pid)
    chunk = b"%x\r\n%s\r\n" % (1 << 20, b"u" * (1 << 20))

    def upload(results, i):
        try:
            c = connect(p.port)
            c.sendall(f"POST {nginx.url('/hello.txt')} HTTP/1.1\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n".encode())
            for _ in range(30):
                c.sendall(chunk)
            c.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # refused and closed early: what should happen
        results[i] = True

    results = [False] * 5
    threads = [threading.Thread(target=upload, args=(results, i)) for i in range(5)]
    for t in threads:
        t.start()
    peak = before
    while any(t.is_alive() for t in threads):
        peak = max(peak, vm_rss_kib(pid))
        time.sleep(0.05)
    peak = max(peak, vm_rss_kib(pid))
    assert all(results)
    assert peak - before <= 32 * 1024, (before, peak)
    assert wait_for(lambda: p.access_log().count("TCP_DENIED/407") >= 6)


# ---------------------------------------------------------------- scripted origin

class ScriptedOrigin(LoopbackServer):
    """A loopback origin that records each request it reads (head and body)
    and answers with `answer(head)`: bytes to send, or None to close."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        super().__init__()

    def handle(self, conn):
        conn.settimeout(10)
        buf = b""
        while True:
            buf = read_head(conn, buf)
            if b"\r\n\r\n" not in buf:
                return
            head, buf = buf.split(b"\r\n\r\n", 1)
            head = head.decode("latin1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            self.requests.append(head)
            reply = self.answer(head)
            if reply is None:
                return
            while len(buf) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            self.requests[-1] += "\r\n\r\n" + buf[:length].decode("latin1")
            buf = buf[length:]
            conn.sendall(reply)


@pytest.fixture
def origin():
    made = []

    def make(answer):
        made.append(ScriptedOrigin(answer))
        return made[-1]

    yield make
    for o in made:
        o.close()


OK = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n"


def fields_of(head):
    return [line.partition(":")[0].strip().lower() for line in head.split("\r\n")[1:]]


def test_hop_by_hop_fields_end_at_the_proxy(proxy, origin):
    o = origin(lambda head: OK)
    s = connect(proxy.port)
    # Fields named in Connection stay here; a close stays a close.
    s.sendall(f"POST {o.url('/a')} HTTP/1.1\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
              "X-End: 2\r\nKeep-Alive: 300\r\nEXPECT: 100-Continue\r\nContent-Length: 5\r\n\r\n"
              "hello".encode())
    status, fields, body, rest = read_response(s)
    if status == 100:  # the go-ahead for the body the proxy reads itself
        status, fields, body, _ = read_response(s, rest)
    assert (status, body) == (200, b"ok\n")
    assert closed(s)
    head = o.requests[0]
    assert "x-end" in fields_of(head)
    for name in ("x-hop", "keep-alive", "expect"):
        assert name not in fields_of(head), head
    # The body was held whole: sent at once, without waiting for a go-ahead.
    assert head.endswith("\r\n\r\nhello")


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_an_oversized_upstream_header_is_502_without_retry(proxy, origin, method):
    o = origin(lambda head: b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 100000 + b"\r\n\r\n")
    s = connect(proxy.port)
    body = "x" if method == "POST" else ""
    length = "Content-Length: 1\r\n" if body else ""
    s.sendall(f"{method} {o.url('/big')} HTTP/1.1\r\n{length}\r\n{body}".encode())
    status, fields, _, _ = read_response(s)
    assert status == 502
    assert fields.get("x-template") == "badresponse"
    (m,) = records(proxy.native, NATIVE, 1)
    assert m.group(5) == "502"
    assert len(o.requests) == 1


def test_a_streamed_post_with_an_unusable_answer_gets_502(proxy, origin):
    o = origin(lambda head: b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 100000 + b"\r\n\r\n")
    s = connect(proxy.port)
    size = 2 << 20  # beyond the buffered upload size: streamed
    s.sendall(f"POST {o.url('/up')} HTTP/1.1\r\nContent-Length: {size}\r\n\r\n".encode())

    def send_body():
        try:
            s.sendall(b"p" * size)
        except OSError:
            pass  # the proxy stopped reading: it answered already

    threading.Thread(target=send_body, daemon=True).start()
    status, fields, _, _ = read_response(s)
    assert status == 502 and fields.get("x-template") == "badresponse"
    assert len(o.requests) == 1


@pytest.mark.parametrize("request_text,line", [
    (b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\nHost: a\r\n\r\n", b"HTTP/1.1 414 URI Too Long\r\n"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"b" * 90000 + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
])
def test_error_answers_carry_their_reason_phrases(proxy, request_text, line):
    s = connect(proxy.port)
    s.sendall(request_text)
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, data
        data += chunk
    assert data.startswith(line), data
    assert closed(s)
