"""Request pipeline: refusals, URL commands, pipelining, header errors and the
access-log record of every request, against a real nginx origin."""
import re
import select
import socket
import time

import pytest

from conftest import free_port, read_response, read_text, wait_for

NATIVE = re.compile(
    r"^(\d+\.\d{3}) (\d+) (\S+) ([A-Z_]+)/(\d+) (\d+) (\S+) (\S+) (\S+) ([A-Z_]+)/(\S+) (\S+)$")
EXTENDED = re.compile(
    r'^"([^"]+)" (\d+) (\S+) "([^"]*)" "(\d+)" \[([^\]]+)\] "([^"]*)" (\d+) (\d+) "([^"]*)" '
    r'"([^"]*)" (\S+) "([^"]*)" "([^"]*)" "([^"]*)"$')


@pytest.fixture
def proxy(trovan, tmp_path):
    port = free_port()
    t = trovan("-L", f"127.0.0.1:{port}", "-a", str(tmp_path / "access.log"),
               "-e", str(tmp_path / "extended.log"))
    t.port = port
    t.native = tmp_path / "access.log"
    t.extended = tmp_path / "extended.log"
    return t


def records(path, pattern, count, timeout=20):
    """The first `count` records of an access log, once they are all there."""
    def lines():
        found = [l for l in read_text(path).splitlines() if l and not l.startswith("#")]
        return found if len(found) >= count else None
    found = wait_for(lines, timeout)
    assert found, read_text(path)
    matches = [pattern.match(l) for l in found]
    assert all(matches), found
    return matches


def connect(t):
    s = socket.create_connection(("127.0.0.1", t.port), timeout=20)
    s.settimeout(20)
    return s


def closed(s, timeout=10):
    """True when the peer closes (after any data already sent)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r, _, _ = select.select([s], [], [], 0.5)
        if r:
            try:
                if s.recv(65536) == b"":
                    return True
            except ConnectionResetError:
                return True
    return False


def exchange(t, data):
    s = connect(t)
    s.sendall(data)
    status, fields, body, _ = read_response(s)
    return s, status, fields, body


def test_silent_client_gets_one_keepalive_timeout_record(proxy):
    s = connect(proxy)
    time.sleep(1.5)
    s.close()
    (m,) = records(proxy.native, NATIVE, 1)
    assert (m.group(4), m.group(5)) == ("TCP_DENIED", "0")
    (e,) = records(proxy.extended, EXTENDED, 1)
    assert e.group(13) == "security-restrictions keepalive timeout"
    time.sleep(1)
    assert len([l for l in read_text(proxy.native).splitlines() if l[:1].isdigit()]) == 1


def test_template_command_answers_without_contacting_the_site(proxy):
    origin = socket.socket()
    origin.bind(("127.0.0.1", 0))
    origin.listen(5)
    port = origin.getsockname()[1]
    s, status, fields, body = exchange(
        proxy, f"GET http://xx--template[blocked].127.0.0.1:{port}/page HTTP/1.1\r\n"
               f"Host: 127.0.0.1:{port}\r\n\r\n".encode())
    assert status == 200
    assert fields["x-template"] == "blocked"
    assert fields["cache-control"] == "no-cache"
    assert f"http://127.0.0.1:{port}/page is blocked".encode() in body
    assert select.select([origin], [], [], 1)[0] == []  # nobody connected
    origin.close()


def test_referer_commands_redirect_a_get(proxy, nginx):
    s, status, fields, _ = exchange(
        proxy, f"GET {nginx.url('/hello.txt')} HTTP/1.1\r\n"
               "Referer: http://xx--fresh.example.test/index.html\r\n\r\n".encode())
    assert status == 302
    assert fields["location"] == f"http://xx--fresh.127.0.0.1:{nginx.port}/hello.txt"


@pytest.mark.parametrize("label", [
    "xx--a%01b.", "xx--na me.", "xx--t[a\x7fb].", "xx--t[a<b].", "xx--t[open.",
])
def test_malformed_commands_are_refused_and_never_reflected(proxy, nginx, label):
    s, status, fields, body = exchange(
        proxy, f"GET {nginx.url('/hello.txt')} HTTP/1.1\r\n"
               f"Referer: http://{label}example.test/\r\n\r\n".encode("latin1"))
    assert status == 400
    assert "location" not in fields
    assert closed(s)


def test_transparent_without_host_is_malformatted(proxy):
    s, status, fields, _ = exchange(proxy, b"GET /file HTTP/1.1\r\n\r\n")
    assert status == 404 and fields["x-template"] == "nofile"
    assert closed(s)
    (e,) = records(proxy.extended, EXTENDED, 1)
    assert e.group(8) == "403"
    assert e.group(13) == "security malformatted request"


def test_transparent_request_to_the_proxy_port_is_405(proxy):
    s, status, fields, _ = exchange(
        proxy, f"GET /file HTTP/1.1\r\nHost: 127.0.0.1:{proxy.port}\r\n\r\n".encode())
    assert fields["x-template"] == "nofile"
    (m,) = records(proxy.native, NATIVE, 1)
    assert (m.group(4), m.group(5)) == ("TCP_DENIED", "405")


def test_transparent_request_reaches_the_origin(proxy, nginx):
    s, status, _, body = exchange(
        proxy, f"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{nginx.port}\r\n\r\n".encode())
    assert status == 200 and body == nginx.files["hello.txt"]


def test_unknown_scheme_is_refused_with_badprotocol(proxy, nginx):
    s, status, fields, _ = exchange(
        proxy, f"GET gopher://127.0.0.1:{nginx.port}/x HTTP/1.1\r\n\r\n".encode())
    assert fields["x-template"] == "badprotocol"
    (m,) = records(proxy.native, NATIVE, 1)
    assert (m.group(4), m.group(5), m.group(10), m.group(11)) == (
        "TCP_DENIED", "403", "DIRECT", "trovan")
    (e,) = records(proxy.extended, EXTENDED, 1)
    assert e.group(13) == "security bad protocol"


def test_pipelined_requests_are_answered_in_order(proxy, nginx):
    names = ["hello.txt", "data.json", "index.html", "hello.txt"]
    s = connect(proxy)
    s.sendall(b"".join(f"GET {nginx.url('/' + n)} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
                       for n in names))
    rest = b""
    for n in names:
        status, _, body, rest = read_response(s, rest)
        assert status == 200 and body == nginx.files[n]


def test_chunked_request_body_is_not_read_as_a_request(proxy, nginx):
    s = connect(proxy)
    smuggled = b"GET http://xx--template[blocked].example.test/ HTTP/1.1\r\n\r\n"
    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
    s.sendall(f"POST {nginx.url('/hello.txt')} HTTP/1.1\r\n"
              "Transfer-Encoding: chunked\r\n\r\n".encode() + body +
              f"GET {nginx.url('/data.json')} HTTP/1.1\r\n\r\n".encode())
    status, fields, _, rest = read_response(s)
    assert "x-template" not in fields  # nginx answered the POST
    status, fields, body, _ = read_response(s, rest)
    assert status == 200 and body == nginx.files["data.json"]


@pytest.mark.parametrize("probe", [
    b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\n\r\n",
    b"POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    b"GET http://bad_host!/ HTTP/1.1\r\n\r\n",
])
def test_smuggling_probes_get_400_and_a_closed_connection(proxy, probe):
    s, status, fields, _ = exchange(proxy, probe)
    assert status == 400
    assert closed(s)
    (m,) = records(proxy.native, NATIVE, 1)
    assert (m.group(4), m.group(5)) == ("TCP_DENIED", "400")


def test_header_errors_map_to_their_status(proxy):
    s, status, _, _ = exchange(proxy, b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\nHost: a\r\n\r\n")
    assert status == 414
    s, status, _, _ = exchange(
        proxy, b"GET / HTTP/1.1\r\nHost: a\r\n" + b"X-Big: " + b"b" * 90000 + b"\r\n\r\n")
    assert status == 431
    assert closed(s)


def test_log_lines_match_their_formats(proxy, nginx):
    s, status, _, body = exchange(
        proxy, f"GET {nginx.url('/hello.txt')} HTTP/1.1\r\nUser-Agent: probe/1\r\n"
               "Referer: http://ref.example/\r\n\r\n".encode())
    assert status == 200
    (m,) = records(proxy.native, NATIVE, 1)
    assert m.group(3) == "127.0.0.1"
    assert (m.group(5), m.group(7)) == ("200", "GET")
    assert m.group(8) == f"http://127.0.0.1:{nginx.port}/hello.txt"
    assert m.group(9) == "anonymous@127.0.0.1"
    (e,) = records(proxy.extended, EXTENDED, 1)
    assert e.group(7) == f"GET http://127.0.0.1:{nginx.port}/hello.txt"
    assert (e.group(10), e.group(11)) == ("http://ref.example/", "probe/1")
    assert e.group(15) == f"127.0.0.1:{proxy.port}"


def test_forwarded_for_is_not_trusted_from_an_unknown_peer(proxy, nginx):
    exchange(proxy, f"GET {nginx.url('/data.json')} HTTP/1.1\r\n"
                    "X-Forwarded-For: 10.9.8.7\r\n\r\n".encode())
    (m,) = records(proxy.native, NATIVE, 1)
    assert m.group(3) == "127.0.0.1"


def test_connect_to_a_port_outside_the_range_gets_an_error_status_only(proxy):
    # the default configuration allows tunnels to 443 and 563 only
    s, status, fields, body = exchange(proxy, b"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n")
    assert status >= 400 and body == b""
    assert closed(s)
    (e,) = records(proxy.extended, EXTENDED, 1)
    assert e.group(8) == "403"
    assert e.group(13) == "security-restrictions CONNECT:9"
