"""The cache store end to end against an nginx origin: a miss and then a hit
served from the store, revalidation answered with 304, answers meant for one
user never shared, objects that survive a restart and a kill -9, and object
files cut short that are never served."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (CONFIG, Trovan, _popen_pids, free_port, gunzip, read_response, read_text,
                      wait_for)
from loopback import LoopbackServer, read_head

NATIVE = re.compile(
    r"^(\d+\.\d{3}) (\d+) (\S+) ([A-Z_]+)/(\d+) (\d+) (\S+) (\S+) (\S+) ([A-Z_]+)/(\S+) (\S+)$")


def _pattern(n):
    block = bytes((i * 7919) % 251 for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


SIZES = {"1k.bin": 1024, "64k.bin": 65536, "1m.bin": 1 << 20}

# Locations of the origin: what each one answers, with the request's X-User
# or Authorization in the body so that every user's answer is recognisable.
LOCATIONS = """
        location = /public { add_header Cache-Control "max-age=3600"; return 200 "for $http_x_user\\n"; }
        location = /private { add_header Cache-Control "private, max-age=3600"; return 200 "for $http_x_user\\n"; }
        location = /cookie { add_header Set-Cookie "id=$http_x_user"; add_header Cache-Control "max-age=3600"; return 200 "for $http_x_user\\n"; }
        location = /public-no-store { add_header Cache-Control "public, no-store"; return 200 "for $http_x_user\\n"; }
        location = /private-then-max-age { add_header Cache-Control "private"; add_header Cache-Control "max-age=3600"; return 200 "for $http_x_user\\n"; }
        location = /mixed { add_header Cache-Control "max-age=3600,No-Store"; return 200 "for $http_x_user\\n"; }
        location = /vary { add_header Vary "X-User"; add_header Cache-Control "max-age=3600"; return 200 "for $http_x_user\\n"; }
        location = /auth { add_header Cache-Control "max-age=3600"; return 200 "for $http_authorization\\n"; }
        location = /stale.txt { add_header Cache-Control "max-age=1"; }
        location = /slow.bin { limit_rate 1m; }
        location = /slow48k.bin { limit_rate 16k; }
        location = /slow.txt { limit_rate 512k; }
        location = /slow8.bin { limit_rate 2m; }
        location /many/ { add_header Cache-Control "max-age=3600"; return 200 "object $uri\n"; }
        location /rewritten/ { add_header Cache-Control "max-age=3600"; return 200 "kept $uri\n"; }
        location /killed/ { add_header Cache-Control "max-age=3600"; return 200 "object $uri\n"; }
"""

SLOW = 3 << 20
SLOW48K = 48 << 10
SLOW8 = 8 << 20
FILL = 6 << 20
TEXT = b"a line of text to be compressed\n" * 2048


class Origin:
    def __init__(self, base):
        self.base = base
        self.port = free_port()
        www = base / "www"
        www.mkdir()
        (base / "temp").mkdir()
        for name, n in SIZES.items():
            (www / name).write_bytes(_pattern(n))
        (www / "stale.txt").write_bytes(b"stale but still good\n" * 10)
        (www / "cut.bin").write_bytes(_pattern(300000))
        (www / "slow.bin").write_bytes(_pattern(SLOW))
        (www / "slow48k.bin").write_bytes(_pattern(SLOW48K))
        (www / "slow.txt").write_bytes(_pattern(SLOW))
        (www / "slow8.bin").write_bytes(_pattern(SLOW8))
        (www / "fill.bin").write_bytes(_pattern(FILL))
        (www / "text.txt").write_bytes(TEXT)
        # Modified ten days ago: with a last-modified factor of 10 the files
        # stay fresh for a day.
        ten_days_ago = time.time() - 10 * 86400
        for f in www.iterdir():
            os.utime(f, (ten_days_ago, ten_days_ago))
        user = "user root;\n" if os.geteuid() == 0 else ""
        t = base / "temp"
        (base / "nginx.conf").write_text(f"""{user}worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format plain "$request_method $uri $status";
    access_log {base}/access.log plain;
    client_body_temp_path {t}/body; proxy_temp_path {t}/p; fastcgi_temp_path {t}/f;
    uwsgi_temp_path {t}/u; scgi_temp_path {t}/s;
    types {{ text/plain txt; application/octet-stream bin; }}
    default_type text/plain;
    server {{
        listen 127.0.0.1:{self.port};
        root {www};
{LOCATIONS}
    }}
}}
""")
        self.proc = subprocess.Popen(
            ["nginx", "-p", str(base), "-e", str(base / "error.log"), "-c",
             str(base / "nginx.conf"), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _popen_pids.add(self.proc.pid)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False
        assert wait_for(up, 20)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def requests(self, path):
        """The origin's answers for path so far: a list of (method, status)."""
        out = []
        for line in read_text(self.base / "access.log").splitlines():
            method, uri, status = line.split()
            if uri == path:
                out.append((method, int(status)))
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    o = Origin(tmp_path_factory.mktemp("cache-origin"))
    yield o
    o.stop()


def write_config(path, store, general=None, settings=None):
    tree = ET.parse(CONFIG)
    for name, value in (general or {}).items():
        tree.getroot().find("general").find("setting").find(name).text = value
    cache = tree.getroot().find("cache")
    for name, value in (settings or {}).items():
        cache.find(name).text = value
    cache.find("store").find("directory").text = str(store)
    refresh = cache.find("refresh")
    # Objects stay fresh for up to an hour.
    refresh.find("maxage").text = "3600"
    refresh.find("defaultage").text = "3600"
    refresh.find("lmfactor").text = "10"
    tree.write(path)


class Proxy:
    def __init__(self, trovan, workdir, general=None, settings=None):
        self.workdir = workdir
        self.port = free_port()
        self.store = workdir / "store"
        config = workdir / "cache.xml"
        write_config(config, self.store, general, settings)
        self.native = workdir / "access.log"
        self.args = ("-c", str(config), "-L", f"127.0.0.1:{self.port}", "-a", str(self.native))
        self.trovan = trovan
        self.start()

    def start(self):
        self.daemon = self.trovan(*self.args, workdir=self.workdir)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                return False
        assert wait_for(listening, 20)

    def restart(self, kill=False):
        self.daemon.signal(signal.SIGKILL if kill else signal.SIGTERM)
        assert self.daemon.wait_exit(20) is not None
        self.start()

    def get(self, url, headers=""):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.settimeout(30)
            host = url.split("/")[2]
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n{headers}\r\n".encode())
            status, fields, body, _ = read_response(s)
            return status, fields, body

    def codes(self, url):
        """The cache codes of the access records for url, in order."""
        out = []
        for line in read_text(self.native).splitlines():
            m = NATIVE.match(line)
            if m and m.group(8) == url:
                out.append(m.group(4))
        return out

    def wait_codes(self, url, count):
        assert wait_for(lambda: len(self.codes(url)) >= count, 20), read_text(self.native)
        return self.codes(url)


@pytest.fixture
def proxy(trovan, tmp_path):
    return Proxy(trovan, tmp_path)


@pytest.mark.parametrize("name", sorted(SIZES))
def test_a_second_request_is_a_hit_served_from_the_store(proxy, origin, name):
    url = origin.url("/" + name)
    status, fields, body = proxy.get(url)
    assert (status, fields["x-cache"].split()[0]) == (200, "MISS")
    assert body == _pattern(SIZES[name])

    status, fields, body = proxy.get(url)
    assert (status, fields["x-cache"].split()[0]) == (200, "HIT")
    assert body == _pattern(SIZES[name])
    assert "age" in fields
    # Each record is written once its answer has gone out, so the hit's may
    # come first: the headers above already showed which was which.
    assert sorted(proxy.wait_codes(url, 2)) == ["TCP_HIT", "TCP_MISS"]
    assert origin.requests("/" + name) == [("GET", 200)]


def test_hits_repeat_the_stored_header_and_only_the_age_grows(proxy, origin):
    # Client: GET /1k.bin three times on one connection, the last one two
    # seconds later. Out: the hits carry the miss's fields (X-Cache aside)
    # line for line, with an Age that has grown by the time waited.
    url = origin.url("/1k.bin")
    heads = []
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        rest = b""
        for wait in (0, 0, 2.1):
            time.sleep(wait)
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n\r\n".encode())
            status, fields, body, rest = read_response(s, rest)
            assert (status, body) == (200, _pattern(1024))
            heads.append(fields)
    miss, first, second = heads
    assert [h["x-cache"].split()[0] for h in heads] == ["MISS", "HIT", "HIT"]
    assert "age" not in miss
    same = lambda h: [(k, v) for k, v in h.items() if k not in ("x-cache", "age")]
    assert same(first) == same(miss) == same(second)
    assert int(second["age"]) >= int(first["age"]) + 2


def test_clients_at_once_on_kept_connections_get_a_stored_object_whole(proxy, origin):
    # Client: GET /1m.bin and /64k.bin twice each on one connection, six
    # clients at once. Origin: asked once per object. Out: every answer whole.
    urls = [origin.url("/1m.bin"), origin.url("/64k.bin")]
    before = len(origin.requests("/1m.bin"))
    for url in urls:
        proxy.get(url)
    results = []

    def client():
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            rest = b""
            for url in urls * 2:
                s.sendall(f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n\r\n".encode())
                status, fields, body, rest = read_response(s, rest)
                results.append((status, fields["x-cache"].split()[0], body == _pattern(len(body)),
                                len(body)))
    threads = [threading.Thread(target=client) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(results) == sorted([(200, "HIT", True, 1 << 20), (200, "HIT", True, 65536)] * 12)
    assert len(origin.requests("/1m.bin")) == before + 1


def test_a_stale_object_is_revalidated_and_a_304_serves_the_stored_copy(proxy, origin):
    url = origin.url("/stale.txt")
    assert proxy.get(url)[2] == b"stale but still good\n" * 10
    time.sleep(2.2)
    status, fields, body = proxy.get(url)
    assert (status, body) == (200, b"stale but still good\n" * 10)
    assert fields["x-cache"].startswith("HIT")
    assert proxy.wait_codes(url, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]
    assert origin.requests("/stale.txt") == [("GET", 200), ("GET", 304)]


def test_a_request_that_asks_for_no_cache_is_revalidated(proxy, origin):
    url = origin.url("/1k.bin")
    proxy.get(url)
    status, _, body = proxy.get(url, "Cache-Control: no-cache\r\n")
    assert (status, body) == (200, _pattern(1024))
    assert proxy.wait_codes(url, 2) == ["TCP_MISS", "TCP_REFRESH_HIT"]


# alice asks first, then bob: what bob gets back.
SHARING = [
    ("/private", "X-User: {}\r\n", False),
    ("/cookie", "X-User: {}\r\n", False),
    ("/public-no-store", "X-User: {}\r\n", False),
    ("/private-then-max-age", "X-User: {}\r\n", False),
    ("/mixed", "X-User: {}\r\n", False),
    ("/vary", "X-User: {}\r\n", False),
    ("/auth", "Authorization: Basic {}\r\n", False),
    ("/public", "X-User: {}\r\n", True),
]


@pytest.mark.parametrize("path,header,shared", SHARING)
def test_an_answer_for_one_user_is_never_served_to_another(proxy, origin, path, header, shared):
    url = origin.url(path)
    assert proxy.get(url, header.format("alice"))[2].strip().endswith(b"alice")
    _, _, body = proxy.get(url, header.format("bob"))
    expected = b"alice" if shared else b"bob"
    assert body.strip().endswith(expected), body


def test_a_vary_answer_is_served_again_to_the_same_field_value(proxy, origin):
    url = origin.url("/vary")
    proxy.get(url, "X-User: carol\r\n")
    status, fields, body = proxy.get(url, "X-User: carol\r\n")
    assert (status, body, fields["x-cache"].split()[0]) == (200, b"for carol\n", "HIT")


def test_objects_survive_a_restart_and_a_kill(proxy, origin):
    url = origin.url("/64k.bin")
    proxy.get(url)
    proxy.restart()
    status, fields, body = proxy.get(url)
    assert (status, body, fields["x-cache"].split()[0]) == (200, _pattern(65536), "HIT")

    other = origin.url("/1m.bin")
    proxy.get(other)
    # (its access record is written after the answer: killed before that,
    # the record would be lost, not the object)
    proxy.wait_codes(other, 1)
    proxy.restart(kill=True)
    status, fields, body = proxy.get(other)
    assert (status, body, fields["x-cache"].split()[0]) == (200, _pattern(1 << 20), "HIT")
    assert origin.requests("/1m.bin").count(("GET", 200)) >= 1
    assert proxy.wait_codes(other, 2)[-1] == "TCP_HIT"


def test_an_object_is_journaled_before_its_last_byte_and_again_once_flushed(proxy, origin):
    url = origin.url("/64k.bin")

    def records():
        lines = (proxy.store / "journal").read_text().split("\n")
        return [int(line.split("\t")[0]) for line in lines if f"\t{url}\t" in line]
    proxy.get(url)
    # Named and journaled when the answer is out, not yet known to be on the disk ...
    assert records()[0] & 0x4000
    # ... until the flusher has flushed the store.
    assert wait_for(lambda: not records()[-1] & 0x4000, 10)
    assert proxy.get(url)[1]["x-cache"].split()[0] == "HIT"


def test_an_object_file_cut_short_is_fetched_again(proxy, origin):
    url = origin.url("/cut.bin")
    proxy.get(url)
    proxy.daemon.stop()
    files = [p for p in proxy.store.glob("??/*") if p.stat().st_size > 250000]
    assert len(files) == 1
    with open(files[0], "r+b") as f:
        f.truncate(files[0].stat().st_size - 1000)
    proxy.start()
    status, fields, body = proxy.get(url)
    assert (status, body, fields["x-cache"].split()[0]) == (200, _pattern(300000), "MISS")
    # Stored whole again, it is a hit once more.
    status, fields, body = proxy.get(url)
    assert (body, fields["x-cache"].split()[0]) == (_pattern(300000), "HIT")


def test_the_cache_command_page_shows_the_stored_object_escaped(proxy, origin):
    url = origin.url("/public?q=<b>")
    assert proxy.get(url, "X-User: dave\r\n")[0] == 200
    page_url = f"http://xx--cache.127.0.0.1:{origin.port}/public?q=<b>"
    status, fields, body = proxy.get(page_url)
    assert status == 200 and fields["content-type"] == "text/html"
    assert b"Cache information for http://127.0.0.1:" in body
    assert b"max-age=3600" in body
    assert b"<b>" not in body and b"q=&lt;b&gt;" in body


def test_the_cache_page_of_the_interface_lists_and_deletes_objects(proxy, origin):
    from test_interface import REFERER, ask, cookie_of, login
    from test_stats import LOGIN
    config = proxy.workdir / "cache.xml"
    config.write_text(config.read_text().replace(
        "<interface_password>!</interface_password>",
        f"<interface_password>{LOGIN[1]}</interface_password>", 1))
    proxy.restart()
    for q in ("keep", "<drop>"):
        assert proxy.get(origin.url(f"/public?q={q}"))[0] == 200
    _, head, page = login(proxy.port, path="/cache")
    admin = (REFERER, "Cookie: login=" + cookie_of(head)[0])
    token = re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)

    def search(**form):
        return ask(proxy.port, "/cache", "POST", admin,
                   {"show": "yes", "token": token, "allsizes": "on", **form})[2]
    # every stored object is listed, its URL escaped and linked to its cache page
    page = search()
    assert "listed 2 files" in page and "/public?q=&lt;drop&gt;</a>" in page
    assert f'href="http://xx--cache.127.0.0.1:{origin.port}/public?q=keep"' in page
    assert "<drop>" not in page
    # a pattern narrows the list; with "Delete matches" the match goes
    assert "listed 1 files" in search(pattern="q=keep$")
    search(pattern="drop", delete="on")
    assert "listed 1 files" in search()
    assert proxy.get(origin.url("/public?q=<drop>"))[1]["x-cache"].startswith("MISS")
    assert proxy.get(origin.url("/public?q=keep"))[1]["x-cache"].startswith("HIT")
    # a size bound leaves out what lies outside it
    assert "listed 0 files" in search(allsizes="", minsize="1M")


class LyingOrigin(LoopbackServer):
    """A python origin that announces 1000 bytes and sends only 500 on its
    first answer, then the whole body; it counts the requests it got."""

    def __init__(self):
        self.requests = 0
        super().__init__(threaded=False, backlog=8)

    def handle(self, conn):
        if b"\r\n\r\n" not in read_head(conn):
            return
        self.requests += 1
        body = b"x" * (500 if self.requests == 1 else 1000)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n"
                     b"Cache-Control: max-age=3600\r\nConnection: close\r\n\r\n" + body)


def test_a_body_cut_short_is_not_kept_and_fetched_again(proxy):
    origin = LyingOrigin()
    try:
        url = f"http://127.0.0.1:{origin.port}/lying"
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        assert len(got.split(b"\r\n\r\n", 1)[1]) < 1000
        status, fields, body = proxy.get(url)
        assert (status, body, fields["x-cache"].split()[0]) == (200, b"x" * 1000, "MISS")
        assert origin.requests == 2
        status, fields, body = proxy.get(url)
        assert (body, fields["x-cache"].split()[0]) == (b"x" * 1000, "HIT")
        assert origin.requests == 2
    finally:
        origin.close()


class Download(threading.Thread):
    """One request read in the background: `body_bytes` grows as the body
    arrives; `closed` tells whether the proxy closed the connection."""

    def __init__(self, port, url, headers=""):
        super().__init__(daemon=True)
        self.port, self.url, self.headers = port, url, headers
        self.status, self.fields, self.body = None, {}, b""
        self.body_bytes = 0
        self.closed = False
        self.start()

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            host = self.url.split("/")[2]
            s.sendall(f"GET {self.url} HTTP/1.1\r\nHost: {host}\r\n{self.headers}\r\n".encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    self.closed = True
                    return
                buf += chunk
            head, rest = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin1").split("\r\n")
            self.status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                self.fields[name.strip().lower()] = value.strip()
            length = int(self.fields.get("content-length", "-1"))
            parts = [rest]
            self.body_bytes = len(rest)
            while self.body_bytes != length:
                chunk = s.recv(1 << 20)
                if not chunk:
                    self.closed = True
                    break
                parts.append(chunk)
                self.body_bytes += len(chunk)
            self.body = b"".join(parts)

    def result(self):
        self.join(90)
        assert not self.is_alive()
        return self.status, self.fields, self.body


# A large object is followed in its file, a small one (whose file is written
# only once it is complete) in its copy in memory.
@pytest.mark.parametrize("name,size", [("slow.bin", SLOW), ("slow48k.bin", SLOW48K)])
def test_a_second_client_follows_an_object_while_it_is_written(proxy, origin, name, size):
    url = origin.url("/" + name)
    first = Download(proxy.port, url)
    assert wait_for(lambda: first.body_bytes > 0, 20)
    status, fields, body = proxy.get(url)
    assert (status, fields["x-cache"].split()[0], len(body)) == (200, "HIT", size)
    assert body == _pattern(size)
    status, fields, body = first.result()
    assert (status, fields["x-cache"].split()[0], body == _pattern(size)) == (200, "MISS", True)
    assert sorted(proxy.wait_codes(url, 2)) == ["TCP_HIT", "TCP_MISS"]
    assert origin.requests("/" + name) == [("GET", 200)]
    # Once complete, the object is served from the store.
    status, fields, body = proxy.get(url)
    assert (status, fields["x-cache"].split()[0], body == _pattern(size)) == (200, "HIT", True)


class GatedOrigin(LoopbackServer):
    """A python origin that announces 1,000,000 bytes; on its first answer it
    sends 300,000 and closes once `release` is set; later answers are whole."""

    LENGTH = 1000000

    def __init__(self):
        self.requests = 0
        self.release = threading.Event()
        super().__init__(backlog=8)

    def handle(self, conn):
        if b"\r\n\r\n" not in read_head(conn):
            return
        self.requests += 1
        first = self.requests == 1
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                     b"Cache-Control: max-age=3600\r\nConnection: close\r\n\r\n" % self.LENGTH)
        conn.sendall(b"y" * (300000 if first else self.LENGTH))
        if first:
            self.release.wait(60)

    def close(self):
        self.release.set()
        super().close()


def test_a_follower_is_closed_when_the_download_it_follows_fails(proxy):
    origin = GatedOrigin()
    try:
        url = f"http://127.0.0.1:{origin.port}/gated"
        writer = Download(proxy.port, url)
        assert wait_for(lambda: writer.body_bytes > 0, 20)
        follower = Download(proxy.port, url)
        assert wait_for(lambda: follower.body_bytes > 0, 20)
        assert follower.fields["x-cache"].startswith("HIT")
        origin.release.set()
        # Both clients lose their connections with the body short: no one
        # gets a cut body passed as whole.
        for d in (writer, follower):
            status, fields, body = d.result()
            assert d.closed and status == 200 and len(body) < origin.LENGTH
            assert int(fields["content-length"]) == origin.LENGTH
        # Nothing was kept: the next request fetches it whole.
        status, fields, body = proxy.get(url)
        assert (status, fields["x-cache"].split()[0], body) == (200, "MISS", b"y" * origin.LENGTH)
        assert origin.requests == 2
    finally:
        origin.close()


def test_a_buffered_download_past_the_buffer_wait_shows_the_downloading_page(trovan, tmp_path,
                                                                             origin):
    # Compressing for the client buffers the body; after a second the client
    # gets the page and the download goes on into the cache.
    proxy = Proxy(trovan, tmp_path, {"bufferwait": "1", "compressout": "true"})
    url = origin.url("/slow.txt")
    gzip_ok = "Accept-Encoding: gzip\r\n"
    status, fields, body = proxy.get(url, gzip_ok)
    assert (status, fields["x-template"]) == (200, "downloading")
    assert b"Transferred " in body and f" of {SLOW} bytes".encode() in body
    assert f'content="1; URL={url}"'.encode() in body

    # Asked again meanwhile: the page once more, with the bytes so far.
    status, fields, body = proxy.get(url, gzip_ok)
    assert (status, fields["x-template"]) == (200, "downloading")
    assert re.search(rb"Transferred [1-9]\d* of %d bytes" % SLOW, body)

    def whole():
        status, fields, body = proxy.get(url, gzip_ok)
        return status == 200 and "x-template" not in fields and (fields, body)
    assert wait_for(whole, 30)
    fields, body = whole()
    assert fields["x-cache"].startswith("HIT") and fields["content-encoding"] == "gzip"
    assert gunzip(body) == _pattern(SLOW)
    assert origin.requests("/slow.txt") == [("GET", 200)]


def test_a_buffered_answer_is_kept_past_the_size_limit_for_a_while(trovan, tmp_path, origin):
    # Objects above 1000 bytes are not kept; compressing for a client that
    # takes gzip buffers the body, and a buffered body is kept anyway.
    proxy = Proxy(trovan, tmp_path, {"compressout": "true"}, {"maxsize": "1000"})
    url = origin.url("/text.txt")
    gzip_ok = "Accept-Encoding: gzip\r\n"
    for headers, code, decode in (("", "MISS", bytes),       # streamed: too large
                                  ("", "MISS", bytes),       # so fetched again
                                  (gzip_ok, "MISS", gunzip),  # buffered: stored
                                  (gzip_ok, "HIT", gunzip),   # from the store
                                  ("", "HIT", bytes)):        # for any client
        status, fields, body = proxy.get(url, headers)
        assert (status, fields["x-cache"].split()[0], decode(body)) == (200, code, TEXT)
    assert origin.requests("/text.txt") == [("GET", 200)] * 3
    # (records of requests that end together may be written in either order)
    assert sorted(proxy.wait_codes(url, 5)) == ["TCP_HIT"] * 2 + ["TCP_MISS"] * 3


def test_a_kill_during_a_slow_download_leaves_no_object_behind(proxy, origin):
    url = origin.url("/slow8.bin")
    cut = Download(proxy.port, url)
    assert wait_for(lambda: cut.body_bytes > (1 << 20), 20)
    proxy.restart(kill=True)
    cut.result()
    assert len(cut.body) < SLOW8
    # The start-up removed the cut write; nothing of it was committed.
    assert [p.name for p in proxy.store.glob("??/*") if p.stat().st_size > (1 << 20)] == []
    status, fields, body = proxy.get(url)
    assert (status, fields["x-cache"].split()[0], body == _pattern(SLOW8)) == (200, "MISS", True)
    status, fields, body = proxy.get(url)
    assert (status, fields["x-cache"].split()[0], body == _pattern(SLOW8)) == (200, "HIT", True)
    assert origin.requests("/slow8.bin").count(("GET", 200)) == 2


# After a kill the records written before their flush are trusted again:
# the same boot's kernel holds the files.
@pytest.mark.parametrize("prefix,kill", [("/many/", False), ("/killed/", True)])
def test_thousands_of_objects_are_hits_after_a_restart(proxy, origin, prefix, kill):
    count = 2500
    urls = [origin.url(f"{prefix}{i}") for i in range(count)]

    def fetch_all():
        codes = []
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
            rest = b""
            for i, url in enumerate(urls):
                s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                status, fields, body, rest = read_response(s, rest)
                assert (status, body) == (200, f"object {prefix}{i}\n".encode())
                codes.append(fields["x-cache"].split()[0])
        return codes

    assert set(fetch_all()) == {"MISS"}
    proxy.restart(kill=kill)
    assert fetch_all() == ["HIT"] * count
    served = [uri for uri in read_text(origin.base / "access.log").split("\n")
              if f" {prefix}" in uri]
    assert len(served) == count


def test_a_journal_written_anew_behind_the_requests_brings_every_object_back(trovan, tmp_path,
                                                                            origin):
    # Rewritten after 40 records, at most once in 30 seconds.
    proxy = Proxy(trovan, tmp_path, settings={"journal": "40"})
    urls = [origin.url(f"/rewritten/{i}") for i in range(120)]
    for url in urls[:60]:
        assert proxy.get(url)[0] == 200
    assert wait_for(lambda: proxy.daemon.log().count("writing new journal") >= 2, 45)
    # Objects stored after the rewrite are appended to the new journal.
    for url in urls[60:]:
        assert proxy.get(url)[0] == 200
    proxy.restart(kill=True)
    for i, url in enumerate(urls):
        status, fields, body = proxy.get(url)
        assert (status, fields["x-cache"].split()[0], body) == (200, "HIT", f"kept /rewritten/{i}\n".encode())


# Large objects find the disk full when their space is reserved, small ones
# (written whole once complete) when their file is written.
@pytest.mark.parametrize("size,name,count,length", [("16m", "fill.bin", 8, FILL),
                                                    ("24k", "1k.bin", 12, 1024)])
def test_a_full_store_drops_the_object_and_the_client_still_gets_it_whole(
        trovan, tmp_path, origin, size, name, count, length):
    # The store is a small file system of its own (a mount namespace of the
    # proxy's); three times its size goes through it.
    store = tmp_path / "store"
    store.mkdir()

    def in_small_store(*args, workdir=None):
        t = Trovan(workdir, args)
        t.cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 f'mount -t tmpfs -o size={size} tmpfs "$0" && exec "$@"', str(store)] + t.cmd
        started.append(t)
        return t.start()

    started = []
    try:
        proxy = Proxy(in_small_store, tmp_path)
        for i in range(count):
            url = origin.url(f"/{name}?{i}")
            status, _, body = proxy.get(url)
            assert (status, body == _pattern(length)) == (200, True)
        assert "No space left on device" in proxy.daemon.log()
        # A dropped object is fetched again whole, never served short.
        for i in range(count):
            status, _, body = proxy.get(origin.url(f"/{name}?{i}"))
            assert (status, body == _pattern(length)) == (200, True)
        assert proxy.daemon.wait_exit(0) is None
    finally:
        for t in started:
            t.stop()


def test_an_object_past_4_gib_is_stored_and_served_whole(trovan, tmp_path, origin):
    """4 GiB + 4 MiB (a sparse origin file with marks at both ends): a miss,
    then a hit, both byte for byte, one origin request."""
    if not os.environ.get("TROVAN_BIG_OBJECT"):
        pytest.skip("about two minutes with the test build: set TROVAN_BIG_OBJECT=1")
    size = (4 << 30) + (4 << 20)
    if shutil.disk_usage(tmp_path).free < 3 * size:
        pytest.skip("not enough disk for two copies of a 4 GiB object")
    big = origin.base / "www" / "big.bin"
    with open(big, "wb") as f:
        f.write(b"head" * 1024)
        f.seek(size - 4096)
        f.write(b"tail" * 1024)
    ten_days_ago = time.time() - 10 * 86400
    os.utime(big, (ten_days_ago, ten_days_ago))
    expected = hashlib.md5()
    with open(big, "rb") as f:
        for block in iter(lambda: f.read(1 << 24), b""):
            expected.update(block)
    proxy = Proxy(trovan, tmp_path)
    config = tmp_path / "cache.xml"
    config.write_text(config.read_text().replace("<size>1G</size>", "<size>16G</size>"))
    proxy.restart()
    url = origin.url("/big.bin")
    for cache in ("MISS", "HIT"):
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=120) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            head, rest = buf.split(b"\r\n\r\n", 1)
            assert f"X-Cache: {cache}".encode() in head, head
            digest, got = hashlib.md5(rest), len(rest)
            while True:
                chunk = s.recv(1 << 22)
                if not chunk:
                    break
                digest.update(chunk)
                got += len(chunk)
        assert (got, digest.hexdigest()) == (size, expected.hexdigest())
    assert origin.requests("/big.bin") == [("GET", 200)]
