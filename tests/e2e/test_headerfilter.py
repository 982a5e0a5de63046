"""Header and cookie filters end to end: curl through the proxy to the nginx
origin, which echoes the request fields it received (/echo-headers) and sets
fields and cookies of every kind (/set-cookies)."""
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import CONFIG, free_port, run_trovan, SECTIONS

BOTH = "request,response"


def sub(parent, tag, text=""):
    element = ET.SubElement(parent, tag)
    element.text = text
    return element


def header_rule(section, list_name, name="", value="", direction=BOTH):
    entry = sub(section, list_name)
    for tag, text in (("enabled", "true"), ("comment", f"{list_name} {name}"), ("groups", ""),
                      ("profiles", ""), ("field_name", name), ("field_value", value),
                      ("direction", direction)):
        sub(entry, tag, text)


def cookie_rule(section, list_name, direction="incoming", domain="", years=None):
    entry = sub(section, list_name)
    for tag, text in (("enabled", "true"), ("comment", f"{list_name} {domain}"),
                      ("groups", ""), ("profiles", "")):
        sub(entry, tag, text)
    sub(entry, "year", years or "1601,9999").set("active", "true" if years else "false")
    for tag, text in (("month", "january,december"), ("day", "1,31"),
                      ("weekday", "sunday,saturday"), ("hour", "0,23"), ("minute", "0,59")):
        sub(entry, tag, text).set("active", "false")
    for tag, text in (("domain", domain), ("path", ""), ("direction", direction),
                      ("each_component", "false")):
        sub(entry, tag, text)


def write_config(path, headers=None, cookies=None):
    """headers/cookies: (allow_first, [(list, kwargs), ...]) or None (off)."""
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    for entry in root.find("access").findall("allow"):
        actions = entry.find("allowed_actions")
        actions.text += ",bypass"
    for tag, spec, add in (("header-filtering", headers, header_rule),
                           ("cookies-filtering", cookies, cookie_rule)):
        section = root.find(tag)
        section.clear()
        sub(section, "enabled", "true" if spec else "false")
        sub(section, "allow_first", "true" if spec and spec[0] else "false")
        for list_name, kwargs in (spec[1] if spec else []):
            add(section, list_name, **kwargs)
    tree.write(path)
    return path


@pytest.fixture
def proxy(trovan, tmp_path):
    def start(headers=None, cookies=None):
        port = free_port()
        config = write_config(tmp_path / "trovan.xml", headers, cookies)
        t = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", workdir=tmp_path)
        t.port = port
        return t
    return start


def curl(port, url, headers=(), target=None):
    """(response header text, body) of one request through the proxy; target
    replaces the URL in the request line (curl refuses brackets in a host)."""
    cmd = ["curl", "-s", "-S", "--max-time", "20", "-x", f"http://127.0.0.1:{port}",
           "-g", "-D", "-", "-o", "/dev/stderr", "-A", "curl-test/1"]
    for h in headers:
        cmd += ["-H", h]
    if target:
        cmd += ["--request-target", target]
    cmd.append(url)
    r = subprocess.run(cmd, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def fields(head, name):
    return re.findall(rf"^{name}: (.*?)\r?$", head, re.I | re.M)


def test_response_field_denied_for_responses(proxy, nginx):
    t = proxy(headers=(False, [("deny", dict(name="^X-Secret$", direction="response"))]))
    head, _ = curl(t.port, nginx.url("/set-cookies"))
    assert fields(head, "X-Secret") == []
    assert fields(head, "X-Keep") == ["k"]
    assert t.wait_log("removed: from server: X-Secret"), t.log()
    assert "s3" not in t.log()


@pytest.mark.parametrize("allow_first, rules, user_agent", [
    # Deny list first, empty lists: every field stays.
    (False, [], "curl-test/1"),
    # Allow list first, empty lists: every received field goes.
    (True, [], ""),
    (False, [("deny", dict(name="^User-Agent$", direction="request"))], ""),
    # A rule for responses only leaves the request alone.
    (False, [("deny", dict(name="^User-Agent$", direction="response"))], "curl-test/1"),
])
def test_request_fields_removed_and_inserted(proxy, nginx, allow_first, rules, user_agent):
    inserts = [("insert", dict(name="X-Trovan-Inserted", value="yes", direction="request")),
               ("insert", dict(name="X-Not-For-Requests", value="no", direction="response"))]
    t = proxy(headers=(allow_first, rules + inserts))
    head, body = curl(t.port, nginx.url("/echo-headers"), headers=["X-Keep: k"])
    assert f"user-agent=[{user_agent}]" in body
    assert "inserted=[yes]" in body
    assert "keep=[]" in body if allow_first else "keep=[k]" in body
    assert t.wait_log("added: to client: X-Trovan-Inserted: yes"), t.log()


def test_cookies_stopped_by_domain_and_date_passed_with_all_attributes(proxy, nginx):
    t = proxy(cookies=(False, [
        ("deny", dict(domain=r"tracker\.example")),
        ("deny", dict(years="2030,2099")),
        ("deny", dict(direction="outgoing")),
    ]))
    head, _ = curl(t.port, nginx.url("/set-cookies"))
    cookies = fields(head, "Set-Cookie")
    assert not [c for c in cookies if c.startswith(("trk=", "long="))], cookies
    assert "sid=abc; Secure; HttpOnly; SameSite=Lax; path=/; " \
           "expires=Mon, 01-Jan-2029 06:30:00 GMT" in cookies, cookies
    assert "sess=1; path=/s" in cookies, cookies
    # The client's own cookie never reaches the server.
    _, body = curl(t.port, nginx.url("/echo-headers"), headers=["Cookie: mine=1"])
    assert "cookie=[]" in body
    log = t.log()
    assert "blocked: outgoing to 127.0.0.1" in log
    assert "mine=1" not in log and "sid=abc" not in log


def test_cookie_page_escapes_the_server_cookie(proxy, nginx):
    t = proxy()
    head, body = curl(t.port, f"http://xx--cookies.127.0.0.1:{nginx.port}/set-cookies",
                      headers=["Cookie: sent=<i>"])
    assert "Received cookie" in body and "Sent cookie" in body
    assert "<tr><td>x</td><td>&lt;b&gt;bold&lt;/b&gt;</td></tr>" in body
    assert "<tr><td>sent</td><td>&lt;i&gt;</td></tr>" in body
    assert "<b>bold" not in body
    assert "<tr><td>Domain</td><td>tracker.example</td></tr>" in body
    assert "cookies set" not in body


def test_bypass_command_removes_and_adds_nothing(proxy, nginx):
    t = proxy(headers=(False, [("deny", dict(name="^(X-Secret|User-Agent)$")),
                               ("insert", dict(name="X-Trovan-Inserted", value="yes"))]),
              cookies=(True, []))
    bypass = f"http://xx--bypass[hc].127.0.0.1:{nginx.port}"
    head, _ = curl(t.port, nginx.url("/set-cookies"), target=bypass + "/set-cookies")
    assert fields(head, "X-Secret") == ["s3"]
    assert fields(head, "X-Trovan-Inserted") == []
    # Cookies pass byte for byte.
    assert "trk=1; Domain=tracker.example; Path=/" in fields(head, "Set-Cookie")
    assert "sess=1;Path=/s" in fields(head, "Set-Cookie")
    _, body = curl(t.port, nginx.url("/echo-headers"), headers=["Cookie: a=1;b=2"],
                   target=bypass + "/echo-headers")
    assert "user-agent=[curl-test/1]" in body
    assert "inserted=[]" in body
    assert "cookie=[a=1;b=2]" in body
    # Without the command the same proxy filters.
    head, _ = curl(t.port, nginx.url("/set-cookies"))
    assert fields(head, "X-Secret") == [] and fields(head, "Set-Cookie") == []
    assert fields(head, "X-Trovan-Inserted") == ["yes"]


@pytest.mark.parametrize("name, value", [
    ("X-Split", "a&#13;&#10;Injected: 1"),
    ("Content-Length", "0"),
    ("X-Bad Name", "v"),
])
def test_flawed_insert_entry_stops_start_up(tmp_path, name, value):
    config = write_config(tmp_path / "trovan.xml",
                          headers=(False, [("insert", dict(name=name, value="@VALUE@"))]))
    config.write_text(config.read_text().replace("@VALUE@", value))
    r = run_trovan("-f", "-c", str(config), "-s", str(SECTIONS), "-l", str(tmp_path / "t.log"),
                   "-L", f"127.0.0.1:{free_port()}", timeout=60)
    assert r.returncode != 0
    assert "flawed XML file, section header-filtering, element insert" in r.stderr
    assert "Injected" not in r.stderr or "\\r\\n" in r.stderr
