"""URL filter and templates end to end: block pages with their header fields
and access-log records, escaping of request values on every page that shows
them, templates served under /template/ without login, and a configured
template entry scoped to one profile."""
import re
import socket
import uuid
import xml.etree.ElementTree as ET

import pytest

from conftest import CONFIG, free_port, read_response, read_text, wait_for

NATIVE = re.compile(
    r"^(\d+\.\d{3}) (\d+) (\S+) ([A-Z_]+)/(\d+) (\d+) (\S+) (\S+) (\S+) ([A-Z_]+)/(\S+) (\S+)$")
EXTENDED_FILTER = re.compile(r'"(url-filter) (-)"')


def sub(parent, tag, text=""):
    element = ET.SubElement(parent, tag)
    element.text = text
    return element


def rule(section, list_name, comment, host="", file="", profiles="", template=""):
    entry = sub(section, list_name)
    for tag, text in (("enabled", "true"), ("comment", comment), ("groups", ""),
                      ("profiles", profiles), ("host", host), ("file", file),
                      ("ip_ranges", ""), ("template", template)):
        sub(entry, tag, text)


def write_config(path, tmp_path, with_profile):
    tree = ET.parse(CONFIG)
    root = tree.getroot()

    urlf = root.find("url-filtering")
    urlf.clear()
    sub(urlf, "enabled", "true")
    sub(urlf, "deny_first", "true")
    sub(urlf, "template", "")
    rule(urlf, "deny", "blocked test host", host=r"^blocked\.test$")
    rule(urlf, "deny", "scripts in paths", file="script")
    rule(urlf, "deny", "custom page host", host=r"^custom\.test$", template="custom")
    rule(urlf, "deny", "loopback address", host=r"^127\.0\.0\.1$")
    rule(urlf, "deny", "secret paths", file=r"^/secret")

    (tmp_path / "custom.html").write_text("<html><body>custom page for @URL@</body></html>")
    templates = root.find("templates")
    templates.clear()
    sub(templates, "path", str(tmp_path))
    entry = sub(templates, "template")
    for tag, text in (("enabled", "true"), ("comment", "profile p only"), ("groups", ""),
                      ("profiles", "p"), ("name", "custom"), ("file", "custom.html"),
                      ("mimetype", "text/html"), ("code", "403"), ("mode", "file"),
                      ("parse", "true")):
        sub(entry, tag, text)

    # Profile p for every request of this proxy, or none.
    profiles = root.find("profiles")
    profiles.clear()
    if not with_profile:
        tree.write(path)
        return
    entry = sub(profiles, "profile")
    for tag, text in (("enabled", "true"), ("comment", "header"), ("log_profiles", "false"),
                      ("groups", ""), ("profiles", ""), ("protocol", ""), ("host", ""),
                      ("file", ""), ("mimetype", ""), ("ports", ""), ("urlcommands", ""),
                      ("proxyname", ""), ("requestheader", ""),
                      ("responseheader", ""), ("timematch", "absolute"), ("addprofiles", "p"),
                      ("removeprofiles", "")):
        sub(entry, tag, text)
    tree.write(path)


def start(trovan, tmp_path, with_profile=False):
    port = free_port()
    tmp_path.mkdir(parents=True, exist_ok=True)
    config = tmp_path / "filter.xml"
    write_config(config, tmp_path, with_profile)
    t = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", "-a",
               str(tmp_path / "access.log"), "-e", str(tmp_path / "extended.log"),
               workdir=tmp_path)
    t.port = port
    t.native = tmp_path / "access.log"
    t.extended = tmp_path / "extended.log"
    return t


@pytest.fixture
def proxy(trovan, tmp_path):
    return start(trovan, tmp_path)


def request(t, text):
    """Sends one request and reads one whole response: (status, fields, body)."""
    with socket.create_connection(("127.0.0.1", t.port), timeout=20) as s:
        s.settimeout(20)
        s.sendall(text.encode())
        status, fields, body, _ = read_response(s)
        return status, fields, body


def get(t, url, host, extra=""):
    return request(t, f"GET {url} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n")


def native_records(t, count):
    def lines():
        found = [l for l in read_text(t.native).splitlines() if l and not l.startswith("#")]
        return found if len(found) >= count else None
    found = wait_for(lines, 20)
    assert found, read_text(t.native)
    return [NATIVE.match(l) for l in found]


def test_blocked_request_gets_the_block_page_and_a_denied_record(proxy):
    status, fields, body = get(proxy, "http://blocked.test/some/page", "blocked.test")
    assert fields["x-template"] == "blocked"
    assert fields["cache-control"] == "no-cache"
    assert fields["content-type"] == "text/html"
    assert int(fields["content-length"]) == len(body)
    assert b"http://blocked.test:80/some/page is blocked" in body or \
        b"http://blocked.test/some/page is blocked" in body
    (m,) = native_records(proxy, 1)
    assert m, read_text(proxy.native)
    assert (m.group(4), m.group(5)) == ("TCP_DENIED", "403")
    assert m.group(10) == "DIRECT" and m.group(11) == "trovan"
    assert wait_for(lambda: EXTENDED_FILTER.search(read_text(proxy.extended)), 20), \
        read_text(proxy.extended)


def test_script_in_the_path_comes_back_escaped(proxy):
    path = "/a<script>alert(1)</script>"
    status, fields, body = get(proxy, f"http://www.example.test{path}", "www.example.test")
    assert fields["x-template"] == "blocked"
    assert b"<script>alert" not in body
    assert b"&lt;script&gt;alert(1)&lt;/script&gt;" in body
    # The "filter" URL command shows the host and path escaped as well.
    status, fields, body = get(proxy, f"http://xx--filter.www.example.test{path}",
                               "www.example.test")
    assert b"<script>alert" not in body
    assert b"&lt;script&gt;" in body
    # So does the page for a template name that does not exist.
    status, fields, body = get(proxy, f"http://trovan.cfg/template{path}", "trovan.cfg")
    assert status == 404 and fields["x-template"] == "nofile"
    assert b"<script>alert" not in body
    assert b"&lt;script&gt;" in body


def test_templates_are_served_without_login(proxy):
    status, fields, body = get(proxy, "http://trovan.cfg/template/logo", "trovan.cfg")
    assert status == 200
    assert fields["content-type"] == "image/gif"
    assert body.startswith(b"GIF89a") and len(body) == 2768
    status, fields, body = get(proxy, "http://trovan.cfg/template/proxy.pac", "trovan.cfg")
    assert status == 200
    assert fields["content-type"] == "application/x-ns-proxy-autoconfig"
    assert b"function FindProxyForURL(url, host)" in body
    assert f":{proxy.port};DIRECT".encode() in body
    status, fields, body = get(proxy, "http://trovan.cfg/template/..%2f..%2fetc%2fpasswd",
                               "trovan.cfg")
    assert status == 404 and b"root:" not in body


def test_profile_scoped_template_replaces_the_page_for_that_profile_only(trovan, tmp_path):
    with_p = start(trovan, tmp_path / "with", with_profile=True)
    without_p = start(trovan, tmp_path / "without")
    status, fields, body = get(with_p, "http://custom.test/x", "custom.test")
    assert status == 403
    assert fields["x-template"] == "custom"
    assert b"custom page for http://custom.test" in body
    status, fields, body = get(without_p, "http://custom.test/x", "custom.test")
    assert fields["x-template"] == "blocked"
    assert b"custom page" not in body
    assert b"is blocked" in body


# Other spellings of the blocked address and path: each names what the rule
# names, so each is blocked, in proxy form and in transparent form.
ADDRESS_SPELLINGS = ("127.0.0.1", "2130706433", "127.1", "0177.0.0.1", "127.000.000.001",
                     "0x7f.0.0.1", "0x7F000001", "127.0.0.1.")
PATH_SPELLINGS = ("/secret", "/%73ecret", "//secret", "/./secret", "/a/../secret",
                  "/%2e/secret", "/x/%2E%2E/secret", "///a//..//secret/x", "/SECRET")


def test_every_spelling_of_a_blocked_address_or_path_is_blocked(proxy, nginx):
    port = nginx.port
    asks = []
    for host in ADDRESS_SPELLINGS:
        asks.append(f"GET http://{host}:{port}/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        asks.append(f"GET /hello.txt HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n")
    for path in PATH_SPELLINGS:
        asks.append(f"GET http://localhost:{port}{path} HTTP/1.1\r\nHost: x\r\n\r\n")
        asks.append(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n")
    for ask in asks:
        status, fields, body = request(proxy, ask)
        assert fields.get("x-template") == "blocked", ask
    # The records name the request as it was judged.
    records = native_records(proxy, len(asks))
    assert all(m and (m.group(4), m.group(5)) == ("TCP_DENIED", "403") for m in records)
    urls = {m.group(8) for m in records}
    assert urls == {f"http://127.0.0.1:{port}/hello.txt", f"http://localhost:{port}/secret",
                    f"http://localhost:{port}/SECRET", f"http://localhost:{port}/secret/x"}, urls
    assert "secret" not in read_text(nginx.root.parent / "access.log").lower()


def test_the_origin_receives_the_request_as_it_was_judged(proxy, nginx):
    tag = uuid.uuid4().hex
    # Name in capitals with a trailing dot, dot segments, doubled slashes and
    # an escaped letter; the query stays exactly as sent.
    status, fields, body = get(
        proxy, f"http://LocalHost.:{nginx.port}//a/./b/../..//%68ello.txt?t={tag}&p=/../%41",
        "x")
    assert status == 200 and body == nginx.files["hello.txt"]
    line = f'"GET /hello.txt?t={tag}&p=/../%41 HTTP/1.1"'
    assert wait_for(lambda: line in read_text(nginx.root.parent / "access.log"), 20), \
        read_text(nginx.root.parent / "access.log")[-2000:]
    (m,) = native_records(proxy, 1)
    assert m.group(8) == f"http://localhost:{nginx.port}/hello.txt?t={tag}&p=/../%41"


@pytest.mark.parametrize("host", ["256.0.0.1", "1.2.3.4.5", "4294967296", "08.0.0.1",
                                  "example.0x10000000000"])
def test_a_host_that_reads_as_a_number_but_is_no_address_is_refused(proxy, host):
    for ask in (f"GET http://{host}/ HTTP/1.1\r\nHost: x\r\n\r\n",
                f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n"):
        status, fields, body = request(proxy, ask)
        assert status == 400, ask
