"""Mutated requests (a few thousand) and mutated answers (some hundred), from
a fixed seed: the proxy keeps serving, no sanitizer speaks up, and no request
reaches an origin that the client did not send as a request of its own.

Each client case is one or more requests with a body that carries a
request of its own (a smuggling attempt) under the path /smuggled/; the
bytes are then mutated: flipped, cut short, CR and LF doubled or dropped,
numbers made huge, sent whole or in pieces. The request targets are never
mutated, so every path the origin logs must be one of the targets sent (at
most lengthened by the client's own bytes where a separator was mutated).
"""
import concurrent.futures
import pathlib
import random
import re
import select
import socket
import threading
import time

from conftest import read_text
from test_request_framing import config_with, exchange, proxy, status_of

SEED = 16
CLIENT_CASES = 2500
ORIGIN_CASES = 800
WORKERS = 12

HUGE = [b"18446744073709551616", b"9223372036854775808", b"99999999999999999999999",
        b"-1", b"0x10", b"4294967296", b"1e9", b"ffffffffffffffff"]


def mutate(rng, data, protected):
    """Applies one to three mutations outside the protected byte ranges."""
    data = bytearray(data)
    protected = list(protected)

    def free(i):
        return all(not (a <= i < b) for a, b in protected)

    def moved(i, delta):
        # the ranges behind an insertion or a removal move with it
        return [(a + delta, b + delta) if a > i else (a, b) for a, b in protected]

    for _ in range(rng.randint(1, 3)):
        if not data:
            break
        kind = rng.randrange(7)
        i = rng.randrange(len(data))
        if not free(i):
            continue
        before = len(data)
        if kind == 0:
            data[i] ^= 1 << rng.randrange(8)
        elif kind == 1:
            del data[i:]                                     # cut short
            break
        elif kind == 2:
            data[i:i] = rng.choice([b"\r", b"\n", b"\r\n", b"\r\r", b"\n\n"])
        elif kind == 3 and data[i] in b"\r\n":
            del data[i]
        elif kind == 4:
            m = re.search(rb"\d+", bytes(data[i:]))
            if m and free(i + m.start()) and free(i + m.end() - 1):
                data[i + m.start():i + m.end()] = rng.choice(HUGE)
        elif kind == 5:
            data[i:i] = rng.choice([b"\x00", b" ", b"\t", b":", b";", b"\x7f", b"\xff"])
        elif kind == 6:
            data[i:i] = rng.choice([b"Transfer-Encoding: chunked\r\n", b"Content-Length: 3\r\n",
                                    b"Content-Length: 5, 6\r\n", b"Expect: 100-continue\r\n",
                                    b"Connection: close\r\n", b" folded\r\n"])
        protected = moved(i, len(data) - before)
    return bytes(data)


def client_case(rng, origin, n):
    """Builds case n: its bytes, the target ranges and the paths sent on purpose."""
    parts, protected, paths = [], [], []
    at = 0
    count = rng.choice([1, 1, 2, 3])
    for k in range(count):
        path = f"/fuzz/{n}-{k}"
        target = f"http://127.0.0.1:{origin}{path}"
        method = rng.choice(["GET", "POST", "POST", "PUT", "HEAD"])
        # The line before the inner request is no request line: a client
        # whose framing field a mutation broke gets a 400, not the inner request.
        inner = (f"abcdefg\r\nGET http://127.0.0.1:{origin}/smuggled/{n}-{k} HTTP/1.1\r\n"
                 "Host: x\r\n\r\n")
        framing = rng.choice(["length", "chunked", "none"]) if method != "GET" else "none"
        fields = "Host: x\r\n" + ("Connection: close\r\n" if k == count - 1 else "")
        body = ""
        if framing == "length":
            body = inner
            fields += f"Content-Length: {len(body)}\r\n"
        elif framing == "chunked":
            fields += "Transfer-Encoding: chunked\r\n"
            body = f"{len(inner):x}\r\n{inner}\r\n0\r\n\r\n"
        line = f"{method} "
        start = at + len(line)
        protected.append((start, start + len(target)))
        paths.append(path)
        text = f"{line}{target} HTTP/1.1\r\n{fields}\r\n{body}"
        parts.append(text)
        at += len(text.encode())
    return "".join(parts).encode(), protected, set(paths)


def send(port, data, pieces, timeout=8):
    """Sends the bytes (in pieces when asked), and returns what the proxy
    answered. The sending side ends once an answer began or after a short
    while: the proxy takes a client that ends it early for gone."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            if pieces > 1:
                step = max(1, len(data) // pieces)
                for i in range(0, len(data), step):
                    s.sendall(data[i:i + step])
                    time.sleep(0.002)
            else:
                s.sendall(data)
            select.select([s], [], [], 0.2)
            s.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk
    except OSError:
        return None


def logged_paths(text):
    return re.findall(r'"[A-Z]+ (\S+) HTTP/[0-9.]+"', text)


def test_mutated_requests_reach_the_origin_only_as_sent(trovan, nginx):
    t = proxy(trovan, config=config_with(headertimeout="2", timeout="3", ctimeout="3"))
    log = pathlib.Path(nginx.root).parent / "access.log"
    start = len(read_text(log))
    rng = random.Random(SEED)
    cases = []
    for n in range(CLIENT_CASES):
        data, protected, paths = client_case(rng, nginx.port, n)
        cases.append((mutate(rng, data, protected), rng.choice([1, 1, 1, 2, 5]), paths))
    sent = set().union(*(paths for _, _, paths in cases))

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(lambda case: send(t.port, case[0], case[1]), cases))

    answer, _ = exchange(t.port, f"GET {nginx.url('/hello.txt')} HTTP/1.1\r\nHost: x\r\n"
                         "Connection: close\r\n\r\n".encode())
    assert status_of(answer) == 200, answer[:200]
    assert t.proc.poll() is None
    text = read_text(log)[start:]
    assert "smuggled" not in text
    # A mutated separator may lengthen a target with the client's own bytes.
    unexpected = [p for p in logged_paths(text)
                  if p != "/hello.txt" and not any(p.startswith(s) for s in sent)]
    assert not unexpected, unexpected[:10]
    # most cases came through whole
    assert len(logged_paths(text)) > CLIENT_CASES // 4
    assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()


# ---- the origin side: a scripted origin answers with mutated responses ----

RESPONSES = [
    b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello until close",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
    b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
    b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><a href=\"/x\">x</a></html>",
    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00",
]


class MutatingOrigin:
    """Answers request /mut/<n> with the n-th mutated answer, then closes;
    keeps every request line it got."""

    def __init__(self, answers):
        self.answers = answers
        self.lines = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            try:
                conn.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                line = data.split(b"\r\n", 1)[0]
                self.lines.append(line)
                m = re.match(rb"[A-Z]+ /mut/(\d+) ", line)
                if m:
                    conn.sendall(self.answers[int(m.group(1))])
            except OSError:
                return

    def close(self):
        self.server.close()


def test_mutated_answers_leave_the_proxy_serving(trovan, nginx):
    rng = random.Random(SEED + 1)
    answers = [mutate(rng, rng.choice(RESPONSES), []) for _ in range(ORIGIN_CASES)]
    origin = MutatingOrigin(answers)
    try:
        t = proxy(trovan, config=config_with(timeout="3", ctimeout="3"))

        def ask(n):
            method = rng_methods[n]
            return send(t.port, f"{method} http://127.0.0.1:{origin.port}/mut/{n} HTTP/1.1\r\n"
                        "Host: x\r\n\r\n".encode(), 1)

        rng_methods = [rng.choice(["GET", "GET", "HEAD"]) for _ in range(ORIGIN_CASES)]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            list(pool.map(ask, range(ORIGIN_CASES)))

        answer, _ = exchange(t.port, f"GET {nginx.url('/hello.txt')} HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n\r\n".encode())
        assert status_of(answer) == 200, answer[:200]
        assert t.proc.poll() is None
        # the origin saw only the requests the client sent
        for line in origin.lines:
            assert re.match(rb"(GET|HEAD) /mut/\d+ HTTP/1\.1$", line), line
        assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()
    finally:
        origin.close()
