"""ICAP end to end: requests and responses through a real c-icap (echo,
virus_scan with clamd, url_check), and a scripted ICAP server for what
c-icap never sends (silence, closes, odd answers, X-Virus-ID)."""
import re
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import CONFIG, free_port, read_text, wait_for
from icap_peers import C_ICAP_TIMEOUT, EICAR, c_icap, c_icap_without_clamd, clamd_icap  # noqa: F401

FILES = {
    "a.txt": b"plain text from the origin\n" * 20,
    "eicar.txt": b"a page\n" * 200 + EICAR + b"\nmore of the page\n" * 20,
    "clean.txt": b"nothing to see here\n" * 100,
    "k1024.bin": bytes((i * 31) % 256 for i in range(1024)),
    "k4096.bin": bytes((i * 17) % 256 for i in range(4096)),
    "m1.bin": bytes((i * 7919) % 251 for i in range(1 << 20)),
}


@pytest.fixture(scope="module")
def origin(nginx):
    for name, data in FILES.items():
        (nginx.root / name).write_bytes(data)
    return nginx


def sub(parent, tag, text=""):
    element = ET.SubElement(parent, tag)
    element.text = text
    return element


def server_rule(icap, port, service, mode, bypass=False, host="127.0.0.1"):
    entry = sub(icap, "servers")
    for tag, text in (("enabled", "true"), ("comment", service), ("profiles", ""),
                      ("host", host), ("service", service), ("port", str(port)),
                      ("mode", mode), ("bypass", "true" if bypass else "false")):
        sub(entry, tag, text)


def start_proxy(trovan, tmp_path, rules, timeout=None):
    """Trovan with the ICAP rules (port, service, mode, bypass) in order."""
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    icap = root.find("icap")
    icap.clear()
    sub(icap, "enabled", "true")
    for port, service, mode, bypass in rules:
        server_rule(icap, port, service, mode, bypass)
    if timeout:
        root.find("general/setting/timeout").text = str(timeout)
    config = tmp_path / "icap.xml"
    tree.write(config)
    port = free_port()
    t = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", "-a", str(tmp_path / "access.log"),
               "-e", str(tmp_path / "extended.log"), workdir=tmp_path)
    t.port = port
    t.extended = tmp_path / "extended.log"
    return t


def fetch(t, url, timeout=60):
    """curl through the proxy: (status, body)."""
    out = subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{t.port}", "-o", "-",
                          "-w", "\n%{http_code}", "--max-time", str(timeout), url],
                         capture_output=True, timeout=timeout + 10)
    body, _, status = out.stdout.rpartition(b"\n")
    return int(status or 0), body


# ---- c-icap ----

def test_respmod_echo_bodies_arrive_byte_identical(trovan, tmp_path, origin, c_icap):
    t = start_proxy(trovan, tmp_path, [(c_icap.port, "/echo", "respmod", False)])
    # 1 MiB, then bodies exactly as long as the preview and longer (the
    # echo service alternates between 204 and a full answer).
    for name in ["m1.bin"] + ["k1024.bin"] * 4 + ["k4096.bin"] * 2 + ["a.txt"]:
        status, body = fetch(t, origin.url("/" + name))
        assert (status, body) == (200, FILES[name]), name
    assert "RESPMOD" in c_icap.access_log()


def test_respmod_virus_scan_replaces_an_infected_page(trovan, tmp_path, origin, c_icap):
    t = start_proxy(trovan, tmp_path, [(c_icap.port, "/virus_scan", "respmod", False)])
    status, body = fetch(t, origin.url("/eicar.txt"))
    assert b"VIRUS FOUND" in body and EICAR not in body
    assert status == 403
    assert wait_for(lambda: re.search(
        r"ICAP/'[^' ]+'/RESPMOD Eicar-Test-Signature\.UNOFFICIAL", read_text(t.extended))), \
        read_text(t.extended)
    # A clean page passes as it is.
    assert fetch(t, origin.url("/clean.txt")) == (200, FILES["clean.txt"])
    # c-icap closes the idle pooled connection; the next download is still scanned.
    time.sleep(C_ICAP_TIMEOUT + 1.5)
    status, body = fetch(t, origin.url("/eicar.txt"))
    assert b"VIRUS FOUND" in body and EICAR not in body


def test_reqmod_url_check_blocks_a_host_before_the_origin_sees_it(trovan, tmp_path, origin,
                                                                  c_icap):
    t = start_proxy(trovan, tmp_path, [(c_icap.port, "/url_check", "reqmod", False)])
    status, body = fetch(t, f"http://localhost:{origin.port}/a.txt?x")
    assert status == 403 and b"Access denied" in body, body
    assert "/a.txt?x" not in read_text(origin.root.parent / "access.log")
    assert fetch(t, origin.url("/a.txt")) == (200, FILES["a.txt"])


def test_every_rule_asks_options_at_load_and_both_modes_pass_echoes(trovan, tmp_path, origin,
                                                                     c_icap):
    before = c_icap.access_log().count("OPTIONS")
    t = start_proxy(trovan, tmp_path, [(c_icap.port, "/echo", "reqmod,respmod", False),
                                       (c_icap.port, "/url_check", "reqmod", False)])
    assert wait_for(lambda: c_icap.access_log().count("OPTIONS") >= before + 2), \
        c_icap.access_log()
    for name in ("a.txt", "k4096.bin", "a.txt", "k4096.bin"):
        assert fetch(t, origin.url("/" + name)) == (200, FILES[name])
    log = c_icap.access_log()
    assert "REQMOD" in log and "RESPMOD" in log


@pytest.mark.parametrize("bypass,expected", [(True, 200), (False, 503)])
def test_unreachable_server_follows_bypass(trovan, tmp_path, origin, bypass, expected):
    closed = free_port()
    t = start_proxy(trovan, tmp_path, [(closed, "/echo", "reqmod,respmod", bypass)])
    status, body = fetch(t, origin.url("/a.txt"))
    assert status == expected
    if bypass:
        assert body == FILES["a.txt"]
    else:
        assert FILES["a.txt"] not in body
        assert wait_for(lambda: f"127.0.0.1:{closed}/echo" in read_text(t.extended)), \
            read_text(t.extended)
    assert wait_for(lambda: "failed" in t.log()), t.log()


@pytest.mark.parametrize("bypass", [True, False], ids=["bypass", "no-bypass"])
def test_virus_scan_without_its_clamd_follows_bypass(trovan, tmp_path, origin,
                                                     c_icap_without_clamd, bypass):
    t = start_proxy(trovan, tmp_path,
                    [(c_icap_without_clamd.port, "/virus_scan", "respmod", bypass)])
    for name in ("eicar.txt", "clean.txt"):
        status, body = fetch(t, origin.url("/" + name))
        if bypass:
            assert (status, body) == (200, FILES[name])
        else:
            assert status == 503 and FILES[name] not in body
    assert "ICAP response indicates server error" in t.log()


# ---- scripted ICAP server ----

class ScriptedIcap:
    """Answers OPTIONS with Preview 0 and every other request with `answer`
    (bytes, or a function of the request's bytes), after reading the
    request including its body."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.answer = b"ICAP/1.0 204 No Content\r\n\r\n"
        self.requests = []
        self.connections = 0
        self.done = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def connection(self, conn):
        conn.settimeout(30)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                if head.startswith(b"OPTIONS"):
                    conn.sendall(b"ICAP/1.0 200 OK\r\nMethods: REQMOD, RESPMOD\r\n"
                                 b"ISTag: \"scripted\"\r\nPreview: 0\r\n"
                                 b"Encapsulated: null-body=0\r\n\r\n")
                    continue
                enc = re.search(rb"Encapsulated: ([^\r\n]*)", head).group(1)
                offsets = dict((k, int(v)) for k, v in re.findall(rb"([a-z-]+)=(\d+)", enc))
                body_at = offsets.get(b"res-body", offsets.get(b"req-body"))
                need = offsets.get(b"null-body", body_at)
                while len(buf) < need:
                    buf += conn.recv(65536)
                request = head + b"\r\n\r\n" + buf[:need]
                buf = buf[need:]
                if body_at is not None:
                    # chunks up to the last one; a preview of 0 asks for the rest
                    while not re.search(rb"(^|\r\n)0(; ieof)?\r\n\r\n", buf):
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                    answer = self.answer(request) if callable(self.answer) else self.answer
                    final = answer and not answer.startswith(b"ICAP/1.0 100")
                    if b"; ieof" not in buf and b"Preview:" in head and final:
                        conn.sendall(b"ICAP/1.0 100 Continue\r\n\r\n")
                        buf = b""
                        while not re.search(rb"(^|\r\n)0\r\n\r\n", buf):
                            chunk = conn.recv(65536)
                            if not chunk:
                                return
                            buf += chunk
                    request += buf
                    buf = b""
                self.requests.append(request)
                answer = self.answer(request) if callable(self.answer) else self.answer
                if answer is None:
                    time.sleep(3600)
                if answer == b"":
                    return
                conn.sendall(answer)
                if not answer.startswith(b"ICAP/1.0 204"):
                    # one answer per connection: wait for the client to leave
                    while conn.recv(65536):
                        pass
                    return
        except OSError:
            return
        finally:
            conn.close()

    def close(self):
        self.done = True
        self.sock.close()


@pytest.fixture
def scripted():
    server = ScriptedIcap()
    yield server
    server.close()


def page(text):
    """An encapsulated 200 answer replacing the response with an HTML page."""
    http = b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(text), text)
    return (b"ICAP/1.0 200 OK\r\nISTag: \"scripted\"\r\nEncapsulated: res-hdr=0, res-body=%d\r\n"
            b"%s\r\n" % (len(http), b"") + http + body)


def with_field(answer, field):
    return answer.replace(b"ICAP/1.0 200 OK\r\n", b"ICAP/1.0 200 OK\r\n" + field + b"\r\n", 1)


BAD_ANSWERS = {
    "endless 100s": b"ICAP/1.0 100 Continue\r\n\r\n" * 50,
    "close before answering": b"",
    "500": b"ICAP/1.0 500 Server Error\r\nEncapsulated: null-body=0\r\n\r\n",
    "200 without Encapsulated": b"ICAP/1.0 200 OK\r\nISTag: \"x\"\r\n\r\n",
    "both bodies": b"ICAP/1.0 200 OK\r\nEncapsulated: req-body=0, res-body=0\r\n\r\n0\r\n\r\n",
    "absurd chunk size": b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\n\r\nfffffffffffffffffffffff\r\nabc",
    "chunk size over the cap": b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
                               b"HTTP/1.1 200 OK\r\n\r\n7fffffffffffffff\r\nabc",
    "negative offset": b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=-5\r\n\r\n",
    "offset past the header": b"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=500\r\n\r\n"
                              b"HTTP/1.1 200 OK\r\n\r\n0\r\n\r\n",
    "over-long header line": b"ICAP/1.0 200 OK\r\nX-Long: " + b"a" * 100000 + b"\r\n\r\n",
    "silence": None,
}


@pytest.mark.parametrize("bypass", [True, False], ids=["bypass", "no-bypass"])
def test_broken_answers_fail_the_exchange(trovan, tmp_path, origin, scripted, bypass):
    t = start_proxy(trovan, tmp_path, [(scripted.port, "/x", "respmod", bypass)], timeout=2)
    for name, answer in BAD_ANSWERS.items():
        scripted.answer = answer
        status, body = fetch(t, origin.url("/clean.txt"))
        if bypass:
            assert (status, body) == (200, FILES["clean.txt"]), name
        else:
            assert status == 503 and FILES["clean.txt"] not in body, name
    # and the proxy keeps serving
    scripted.answer = b"ICAP/1.0 204 No Content\r\n\r\n"
    assert fetch(t, origin.url("/a.txt")) == (200, FILES["a.txt"])


def test_verdict_names_the_virus_id(trovan, tmp_path, origin, scripted):
    t = start_proxy(trovan, tmp_path, [(scripted.port, "/x", "respmod", False)])
    scripted.answer = with_field(page(b"<p>blocked by the scanner</p>"),
                                 b'X-Virus-ID: Double Test "Virus"')
    status, body = fetch(t, origin.url("/clean.txt"))
    assert (status, body) == (403, b"<p>blocked by the scanner</p>")
    assert wait_for(lambda: "ICAP/'scripted'/RESPMOD Double_Test_'Virus'" in read_text(t.extended)), \
        read_text(t.extended)


def test_preview_framing_over_one_pooled_connection(trovan, tmp_path, origin, scripted):
    """Preview 0 from OPTIONS: a 100 asks for the rest, which follows whole;
    the exchanges share the connection the OPTIONS query opened."""
    t = start_proxy(trovan, tmp_path, [(scripted.port, "/x", "respmod", False)])
    scripted.answer = b"ICAP/1.0 204 No Content\r\n\r\n"
    assert t.wait_log("preview size set to: 0")
    for _ in range(3):
        assert fetch(t, origin.url("/k1024.bin")) == (200, FILES["k1024.bin"])
    request = scripted.requests[-1]
    assert b"Preview: 0\r\n" in request and b"Allow: 204\r\n" in request
    assert request.endswith(b"400\r\n" + FILES["k1024.bin"] + b"\r\n0\r\n\r\n")
    # Four exchanges (OPTIONS and three RESPMODs) reuse pooled connections; the
    # next client may arrive while the worker of the previous one has not
    # yet given its connection back, which then costs one more.
    assert scripted.connections <= 2


def test_reqmod_sees_a_request_body_the_proxy_would_stream(trovan, tmp_path, origin, scripted):
    t = start_proxy(trovan, tmp_path, [(scripted.port, "/x", "reqmod", False)])
    scripted.answer = b"ICAP/1.0 204 No Content\r\n\r\n"
    payload = b"field=" + b"v" * 5000
    out = subprocess.run(["curl", "-s", "-x", f"http://127.0.0.1:{t.port}", "-o", "/dev/null",
                          "-w", "%{http_code}", "--data-binary", "@-", origin.url("/a.txt")],
                         input=payload, capture_output=True, timeout=60)
    assert out.stdout == b"405"  # nginx refuses POST to a file: the request went on
    request = scripted.requests[-1]
    assert b"POST http://127.0.0.1:%d/a.txt HTTP/1.1\r\n" % origin.port in request
    assert b"Encapsulated: req-hdr=0, req-body=" in request
    assert request.endswith(b"%x\r\n%s\r\n0\r\n\r\n" % (len(payload), payload))
