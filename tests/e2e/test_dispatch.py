"""Connection dispatch: workers, keep-alive quick wait, the client pool.

Every request asks for a template page ("xx--template[nofile]." in front of
the host), answered without any origin. Which client and which request on
its connection an answer belongs to is read from the extended access log;
which worker served it, from the number of threads.
"""
import os
import re
import resource
import select
import signal
import socket
import tempfile
import threading
import time

import pytest

from conftest import free_port, read_text, wait_for

DEBUG_ALL = "268435455"  # every category plus debug
RECORD = re.compile(r'^"[^"]*" \d+ \S+ "[^"]*" "(\d+)" \[[^\]]*\] "[^"]*" (\d+) ')
HOST = "xx--template[nofile].example.test"

_started = []
_daemon_of = {}   # id(socket) -> daemon
_answers = {}     # id(daemon) -> answers read so far


@pytest.fixture(autouse=True)
def daemons_stay_sound():
    """Every daemon of a test is still running at its end, with no sanitizer report."""
    _started.clear()
    yield
    for t in _started:
        if t.exit_status is None:
            assert t.proc.poll() is None, f"daemon ended: {t.stderr()}"
        assert "Sanitizer" not in t.stderr() and "runtime error" not in t.stderr(), t.stderr()


class Answer:
    """group(1): client id; group(4): number of the request on its connection."""

    def __init__(self, client, number):
        self._groups = {1: client, 4: number}

    def group(self, n):
        return self._groups[n]


def proxy(trovan, *args, **kwargs):
    port = free_port()
    extended = os.path.join(tempfile.mkdtemp(prefix="dispatch"), "extended.log")
    t = trovan("-L", f"127.0.0.1:{port}", "-e", extended, *args, **kwargs)
    t.port = port
    t.extended = extended
    _started.append(t)
    return t


def connect(t):
    s = socket.create_connection(("127.0.0.1", t.port), timeout=30)
    s.settimeout(30)
    _daemon_of[id(s)] = t
    return s


def request(path="/", close=False):
    extra = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n{extra}\r\n".encode()


def answered(t):
    """(client id, status) of every answered request, in log order."""
    rows = []
    for line in read_text(t.extended).splitlines():
        m = RECORD.match(line)
        if m and m.group(2) != "0":
            rows.append((m.group(1).encode(), m.group(2)))
    return rows


def read_answer(s, buf=b""):
    """Reads one answer; returns (its Answer, the bytes left over)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(4096)
        assert chunk, "connection closed before an answer"
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK"), head
    assert b"X-Template: nofile" in head, head
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(rest) < length:
        chunk = s.recv(4096)
        assert chunk, "connection closed inside a body"
        rest += chunk
    t = _daemon_of[id(s)]
    n = _answers.get(id(t), 0)
    _answers[id(t)] = n + 1
    rows = wait_for(lambda: (lambda r: r if len(r) > n else None)(answered(t)))
    assert rows, read_text(t.extended)
    client = rows[n][0]
    number = sum(1 for c, _ in rows[:n + 1] if c == client)
    return Answer(client, str(number).encode()), rest[length:]


def ask(s, path="/"):
    s.sendall(request(path))
    m, left = read_answer(s)
    assert left == b""
    return m


def closed_by_peer(s, timeout):
    p = select.poll()
    p.register(s, select.POLLIN)
    if not p.poll(timeout * 1000):
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def test_keepalive_client_is_served_again_by_its_worker_then_through_the_pool(trovan):
    t = proxy(trovan, "-C", "3", "-T", "1", "-d", DEBUG_ALL)
    clients = [connect(t) for _ in range(20)]

    # First request, then the second at once: within the quick wait the same
    # worker thread answers it.
    first, second = [], []
    for s in clients:
        first.append(ask(s, "/one"))
        second.append(ask(s, "/two"))
    for a, b in zip(first, second):
        assert a.group(1) == b.group(1)              # same client
        assert (a.group(4), b.group(4)) == (b"1", b"2")
    assert wait_for(lambda: t.log().count("Quick Response Demanded") >= 20)

    # Silent past the quick wait, each connection is parked in the pool ...
    assert wait_for(lambda: t.log().count("adding connection to pool") >= 20, 60)
    quick = t.log().count("Quick Response Demanded")
    # ... and its next request comes back to a worker through the pool.
    third = [ask(s, "/three") for s in clients]
    assert [m.group(4) for m in third] == [b"3"] * 20
    assert [m.group(1) for m in third] == [m.group(1) for m in first]
    assert t.log().count("Quick Response Demanded") == quick
    for s in clients:
        s.close()


def test_pipelined_requests_are_answered_in_order(trovan):
    t = proxy(trovan, "-d", DEBUG_ALL)
    s = connect(t)
    s.sendall(request("/a") + request("/b") + request("/c"))
    left = b""
    numbers = []
    for _ in range(3):
        m, left = read_answer(s, left)
        numbers.append(m.group(4))
    assert numbers == [b"1", b"2", b"3"]
    assert "Pipelined Request" in t.log()
    s.close()


def test_connection_close_ends_the_connection_after_the_answer(trovan):
    t = proxy(trovan)
    s = connect(t)
    s.sendall(request(close=True))
    m, left = read_answer(s)
    assert m.group(4) == b"1" and left == b""
    assert closed_by_peer(s, 30)
    assert t.wait_log("disconnected after making 1 requests")


def test_client_hanging_up_while_parked_is_closed_without_a_worker(trovan):
    t = proxy(trovan, "-d", DEBUG_ALL)
    s = connect(t)
    m = ask(s)
    client_id = m.group(1).decode()
    assert t.wait_log("adding connection to pool")
    s.close()
    assert t.wait_log(f"[{client_id}] network: 127.0.0.1 disconnected after making 1 requests")
    # A worker woken for it would have tried to read a request header.
    assert "timeout waiting for request" not in t.log()
    assert "invalid header" not in t.log()


def test_silent_clients_are_held_in_the_pool_and_closed_at_their_time_outs(trovan):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 5000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 5000:
        pytest.skip("needs 5000 descriptors")
    t = proxy(trovan)

    # One keep-alive client that goes quiet after a request: closed at its
    # keep-alive time-out (60 s by default).
    idle = connect(t)
    ask(idle)

    # 2000 clients that connect and never send anything.
    silent = []
    for _ in range(2000):
        silent.append(connect(t))

    # Others are still served while the silent ones are held open.
    for _ in range(10):
        s = connect(t)
        assert ask(s).group(4) == b"1"
        assert ask(s).group(4) == b"2"
        s.close()
    assert not any(closed_by_peer(s, 0) for s in silent)

    # Held in the pool, not on worker threads.
    assert wait_for(lambda: threads_of(t.pid) < 50, 60), threads_of(t.pid)

    # A connection that never sent a request is closed at the request
    # time-out (60 s by default); the quiet keep-alive one at its keep-alive
    # time-out.
    deadline = time.monotonic() + 180
    for s in silent + [idle]:
        assert closed_by_peer(s, max(1, deadline - time.monotonic()))
        s.close()
    assert wait_for(lambda: t.log().count("disconnected after making 0 requests") >= 2000, 60)
    assert t.wait_log("disconnected after making 1 requests")


def test_connection_without_a_free_thread_slot_is_closed_at_once(trovan, tmp_path):
    # Every slot but one is taken by the main and service threads.
    probe = proxy(trovan)
    service = threads_of(probe.pid)
    probe.stop()
    t = proxy(trovan, "-t", str(service + 1), "-T", "1", workdir=tmp_path / "limited")

    # The only worker waits for an origin that has not answered yet.
    origin = socket.socket()
    origin.bind(("127.0.0.1", 0))
    origin.listen(1)
    busy = connect(t)
    busy.sendall(f"GET http://127.0.0.1:{origin.getsockname()[1]}/ HTTP/1.1\r\n"
                 "Host: x\r\nConnection: close\r\n\r\n".encode())
    upstream, _ = origin.accept()
    assert wait_for(lambda: threads_of(t.pid) == service + 1)
    refused = connect(t)
    refused.sendall(request())
    assert closed_by_peer(refused, 30)
    refused.close()
    assert t.wait_log("disconnected after making 0 requests")

    upstream.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    upstream.close()
    origin.close()
    answer = b""
    while chunk := busy.recv(65536):
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 OK") and answer.endswith(b"ok"), answer
    busy.close()
    # Once that worker is done (give it a moment to turn idle after the
    # close) its slot serves the next client.
    time.sleep(0.5)
    later = connect(t)
    assert ask(later).group(4) == b"1"
    later.close()


def test_hangup_signal_stops_accepting_and_lets_clients_go_after_their_request(trovan):
    t = proxy(trovan, "-d", DEBUG_ALL, "-C", "5")
    parked = connect(t)
    ask(parked)
    assert t.wait_log("adding connection to pool")
    # Within its quick wait a worker takes the next request of this client
    # and waits for the rest of its header.
    busy = connect(t)
    ask(busy)
    busy.sendall(b"GET / HTTP/1.1\r\n")
    assert t.wait_log("Quick Response Demanded")

    t.signal(signal.SIGHUP)
    assert t.wait_log("Received HUP Signal for cleaning cache and closing all FDs")
    assert wait_for(lambda: refused(t))

    # A connection already in service is served on, then let go.
    busy.sendall(f"Host: {HOST}\r\n\r\n".encode())
    m, _ = read_answer(busy)
    assert m.group(4) == b"2"
    assert closed_by_peer(busy, 30)
    busy.close()
    # An idle keep-alive client is not cut (its next request may be on its
    # way): the request is answered with the connection's end announced.
    parked.sendall(request())
    answer = b""
    while chunk := parked.recv(65536):  # to the end the proxy sets
        answer += chunk
    head = answer.split(b"\r\n\r\n", 1)[0]
    assert head.startswith(b"HTTP/1.1 200 OK") and b"Connection: close" in head
    parked.close()


def refused(t):
    try:
        socket.create_connection(("127.0.0.1", t.port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True
    except OSError:  # caught in the backlog of the listener being closed
        return False


def test_idle_worker_takes_the_next_connection_and_retires_when_none_comes(trovan):
    t = proxy(trovan, "-T", "5")
    service = threads_of(t.pid)

    def once():
        s = connect(t)
        s.sendall(request(close=True))
        m, _ = read_answer(s)
        assert closed_by_peer(s, 30)
        s.close()
        return m

    first = once()
    # The worker closes the connection and then turns idle; give it a moment
    # (well within THREAD_TIMEOUT) to get there.
    time.sleep(0.5)
    assert threads_of(t.pid) == service + 1
    second = once()  # the idle worker takes it instead of a new thread
    assert threads_of(t.pid) == service + 1
    assert first.group(1) != second.group(1)

    # Without work the worker ends and its slot is freed.
    assert wait_for(lambda: threads_of(t.pid) == service, 30), (service, threads_of(t.pid))
    once()  # a new worker serves the next client
    assert threads_of(t.pid) <= service + 1


def policies(pid):
    """Scheduling policy of every thread of pid: {thread id: policy number}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        out[int(tid)] = int(fields[38])  # field 41 of stat(5): the policy
    return out


def test_workers_run_as_batch_threads_and_service_threads_do_not(trovan):
    t = proxy(trovan, "-T", "30")
    before = policies(t.pid)
    assert set(before.values()) == {os.SCHED_OTHER}
    # A client keeps its worker while it asks again and again.
    s = connect(t)
    for _ in range(3):
        ask(s)
    after = policies(t.pid)
    workers = {tid: p for tid, p in after.items() if tid not in before}
    assert list(workers.values()) == [os.SCHED_BATCH]
    assert all(after[tid] == os.SCHED_OTHER for tid in before if tid in after)
    s.close()


def test_every_answered_request_is_logged_when_terminated_under_load(trovan):
    # Log lines wait in memory for a while: the orderly end must write them.
    t = proxy(trovan, env={"TROVAN_LOG_FLUSH_MS": "60000"})
    clients = [connect(t) for _ in range(4)]
    done = [0] * len(clients)
    stop = threading.Event()

    def keep_asking(i, s):
        buf = b""
        try:
            while not stop.is_set():
                s.sendall(request(f"/{i}"))
                while b"\r\n\r\n" not in buf:
                    chunk = s.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                head, rest = buf.split(b"\r\n\r\n", 1)
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                while len(rest) < length:
                    chunk = s.recv(4096)
                    if not chunk:
                        return
                    rest += chunk
                buf = rest[length:]
                done[i] += 1          # a whole answer came back
        except OSError:
            return

    workers = [threading.Thread(target=keep_asking, args=(i, s)) for i, s in enumerate(clients)]
    for w in workers:
        w.start()
    assert wait_for(lambda: sum(done) >= 200)
    t.signal(signal.SIGTERM)             # while requests are in flight
    assert t.wait_exit() == 0
    stop.set()
    for w in workers:
        w.join(30)
    for s in clients:
        s.close()
    assert len(answered(t)) >= sum(done) >= 200
