"""MIME and keyword filters, rewriting and redirection end to end: curl through
the proxy to two nginx server blocks whose Content-Types, headers and 301
answers are set in their configuration."""
import re
import socket
import xml.etree.ElementTree as ET

import pytest

from conftest import CONFIG, FILTER_FILES, curl_proxy, free_port, read_response, read_text, \
    wait_for


def sub(parent, tag, text=""):
    element = ET.SubElement(parent, tag)
    element.text = text
    return element


def entry(section, tag, fields):
    item = sub(section, tag)
    for name, value in fields:
        sub(item, name, value)


def mime_rule(section, comment, file="", mime=""):
    entry(section, "deny", (("enabled", "true"), ("comment", comment), ("groups", ""),
                            ("profiles", ""), ("host", ""), ("file", file), ("mime", mime),
                            ("template", "")))


def keyword_rule(section, keyword, score):
    entry(section, "keywords", (("enabled", "true"), ("comment", keyword), ("groups", ""),
                                ("profiles", ""), ("mime", "^text/html"), ("keyword", keyword),
                                ("score", str(score))))


def redirect_rule(section, pattern, replacement, send, direction, encoding=""):
    entry(section, "rule", (("enabled", "true"), ("comment", pattern), ("groups", ""),
                            ("profiles", ""), ("pattern", pattern),
                            ("replacement", replacement), ("port", "-1"),
                            ("send_redirect", "true" if send else "false"),
                            ("encoding", encoding), ("direction", direction)))


def rewrite_rule(section, pattern, replacement, applies_to, mime=""):
    entry(section, "rule", (("enabled", "true"), ("comment", ""), ("profiles", ""),
                            ("mime", mime), ("pattern", pattern), ("replacement", replacement),
                            ("applies_to", applies_to)))


def write_config(path, origins, maxdbuffer="0"):
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    for setting in root.find("general").findall("setting"):
        setting.find("maxdbuffer").text = maxdbuffer
    # This host may use the bypass command.
    actions = root.find("access").find("allow").find("allowed_actions")
    actions.text += ",bypass"

    mime = root.find("mime-filtering")
    mime.clear()
    sub(mime, "enabled", "true")
    sub(mime, "allow_first", "false")
    sub(mime, "template", "")
    mime_rule(mime, "images", mime="^image/")
    mime_rule(mime, "plain or none", file="^/notype/", mime="^(text/plain)?$")

    keywords = root.find("keywords-filtering")
    keywords.clear()
    sub(keywords, "enabled", "true")
    sub(keywords, "threshold", "10")
    sub(keywords, "template", "")
    for word, score in (("casino", 6), ("roulette", 5), ("jackpot", -3), ("^(a+)+$", 10)):
        keyword_rule(keywords, word, score)

    redirect = root.find("redirect")
    redirect.clear()
    sub(redirect, "enabled", "true")
    redirect_rule(redirect, r"^http://127\.0\.0\.1/old/(.*)$", "/new/$1", True, "request")
    redirect_rule(redirect, r"^http://127\.0\.0\.1/inside/(.*)$",
                  f"http://127.0.0.1:{origins.b}/inside/$1", False, "request")
    redirect_rule(redirect, r"/target/(.*)$", f"http://127.0.0.1:{origins.a}/relocated/$1",
                  False, "response")
    redirect_rule(redirect, r"/go/(.*)$", "/went/$1", True, "request", encoding="decode")

    rewrite = root.find("rewrite")
    rewrite.clear()
    sub(rewrite, "enabled", "true")
    rewrite_rule(rewrite, r"^X-Rewrite-Me:\ old", "X-Rewrite-Me: new", "client_header")
    rewrite_rule(rewrite, r"^X-Origin-Tag:\ raw", "X-Origin-Tag: cooked", "server_header")
    rewrite_rule(rewrite, "colour", "color", "body", mime="^text/html")
    rewrite_rule(rewrite, r"^X-Break:\ 1", r"Content-Length: 1\r\nContent-Length: 2",
                 "client_header")
    tree.write(path)


def start(trovan, tmp_path, origins, maxdbuffer="0"):
    port = free_port()
    config = tmp_path / "filters.xml"
    write_config(config, origins, maxdbuffer)
    t = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", "-a", str(tmp_path / "access.log"),
               workdir=tmp_path)
    t.port = port
    t.access = tmp_path / "access.log"
    t.origins = origins
    return t


@pytest.fixture
def proxy(trovan, tmp_path, origin_pair):
    return start(trovan, tmp_path, origin_pair)


def get(t, path, port=None, headers=()):
    return curl_proxy(t.port, t.origins.url(path, port), headers=headers)


def access_record(t, url):
    """The native access-log line naming the URL."""
    def find():
        for line in read_text(t.access).splitlines():
            if f" {url} " in line:
                return line
        return None
    line = wait_for(find, 20)
    assert line, read_text(t.access)
    return line


def test_mime_deny_blocks_a_typed_image_and_ignores_responses_without_type(proxy):
    status, head, body = get(proxy, "/png/x.png")
    assert "X-Template: blocked" in head
    assert b"\x89PNG" not in body
    assert "TCP_DENIED/403" in access_record(proxy, proxy.origins.url("/png/x.png"))
    # No Content-Type at all: the rule ^(text/plain)?$ does not match it.
    status, head, body = get(proxy, "/notype/plain")
    assert status == 200
    assert "content-type" not in head.lower()
    assert body == FILTER_FILES["notype/plain"]


@pytest.mark.parametrize("page, blocked", [
    ("six.html", False),      # casino 6
    ("eleven.html", True),    # casino 6 + roulette 5
    ("eight.html", False),    # casino 6 + roulette 5 + jackpot -3
    ("nul.html", True),       # the words after NUL bytes
    ("big.html", True),       # the words at both ends of 1 MiB
    ("aaa.html", False),      # ^(a+)+$ gives up at the match limit: no score
])
def test_keyword_scores_against_the_threshold(proxy, page, blocked):
    status, head, body = get(proxy, f"/words/{page}")
    if blocked:
        assert "X-Template: blocked" in head
        assert "TCP_DENIED/403" in access_record(proxy, proxy.origins.url(f"/words/{page}"))
    else:
        assert status == 200
        assert body == FILTER_FILES[f"words/{page}"]


def test_page_too_large_to_score_is_refused_not_sent_unseen(trovan, tmp_path, origin_pair):
    small = start(trovan, tmp_path, origin_pair, maxdbuffer="64k")
    status, head, body = get(small, "/words/big.html")
    assert status == 403 and "X-Template: blocked" in head
    assert b"casino" not in body
    # What fits is scored as before.
    status, head, body = get(small, "/words/six.html")
    assert status == 200 and body == FILTER_FILES["words/six.html"]


def test_rewrite_request_header_response_header_and_body(proxy):
    status, head, body = get(proxy, "/echo", headers=["X-Rewrite-Me: old"])
    assert status == 200
    assert body == b"x-rewrite-me=new\n"
    assert re.search(r"^X-Origin-Tag: cooked\r$", head, re.M | re.I), head
    status, head, body = get(proxy, "/text/colour.html")
    assert body == b"<html><body>color, color and color.</body></html>\n"
    length = re.search(r"^Content-Length: (\d+)", head, re.M | re.I)
    assert length and int(length.group(1)) == len(body)


def test_rewritten_request_header_is_checked_again(proxy):
    status, _, _ = get(proxy, "/echo", headers=["X-Break: 1"])
    assert status == 400
    assert wait_for(lambda: "processors: headers: invalid results" in proxy.log(), 20)
    status, _, body = get(proxy, "/echo", headers=["X-Rewrite-Me: old"])
    assert status == 200 and body == b"x-rewrite-me=new\n"


def test_redirect_rules_on_requests_and_responses(proxy):
    a, b = proxy.origins.a, proxy.origins.b
    # The client is told: 302 to the new path with the query kept.
    status, head, _ = get(proxy, "/old/x?y=1")
    assert status == 302
    assert re.search(r"^Location: /new/x\?y=1\r$", head, re.M), head
    # Sent on unseen: origin B answers, the record names B's URL.
    status, head, body = get(proxy, "/inside/z.txt")
    assert status == 200 and body == b"origin B: /inside/z.txt\n"
    access_record(proxy, f"http://127.0.0.1:{b}/inside/z.txt")
    # A 301 keeps its status with the new Location.
    status, head, _ = get(proxy, "/moved")
    assert status == 301
    assert re.search(rf"^Location: http://127\.0\.0\.1:{a}/relocated/y\?z=1\r$", head, re.M), head


def test_decoded_target_with_line_breaks_is_refused(proxy):
    status, head, _ = get(proxy, "/go/x%0d%0aSet-Cookie:%20evil=1")
    assert status == 400
    assert "set-cookie" not in head.lower()
    assert "evil" not in head
    assert "refused redirect target" in proxy.log()
    status, _, body = get(proxy, "/words/six.html")
    assert status == 200 and body == FILTER_FILES["words/six.html"]


def raw_get(t, url):
    with socket.create_connection(("127.0.0.1", t.port), timeout=30) as s:
        s.settimeout(30)
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        status, fields, body, _ = read_response(s)
        return status, fields, body


@pytest.mark.parametrize("letter, path, expect", [
    ("m", "/png/x.png", FILTER_FILES["png/x.png"]),
    ("k", "/words/eleven.html", FILTER_FILES["words/eleven.html"]),
    ("r", "/old/x", None),
    ("w", "/text/colour.html", FILTER_FILES["text/colour.html"]),
])
def test_bypass_letters_switch_each_filter_off(proxy, letter, path, expect):
    status, fields, body = raw_get(proxy, f"http://xx--bypass[{letter}].127.0.0.1:{proxy.origins.a}{path}")
    if expect is None:
        assert status == 404  # no redirect: nginx has no /old/x
    else:
        assert status == 200 and body == expect


def test_score_and_mime_pages_name_the_verdict_with_escaped_values(proxy):
    a = proxy.origins.a
    status, fields, body = raw_get(proxy, f"http://xx--score.127.0.0.1:{a}/words/eleven.html")
    assert status == 200
    assert b"Keyword score for 127.0.0.1/words/eleven.html" in body
    assert b"Score: 11" in body
    status, fields, body = raw_get(proxy, f"http://xx--mime.127.0.0.1:{a}/png/x.png")
    assert status == 200
    assert b"MIME filter match for 127.0.0.1/png/x.png" in body
    assert b"images" in body
    # A path of markup comes back escaped on both pages.
    for command in ("score", "mime"):
        status, fields, body = raw_get(
            proxy, f"http://xx--{command}.127.0.0.1:{a}/words/<script>alert(1)</script>.html")
        assert b"<script>alert" not in body
        assert b"&lt;script&gt;alert(1)&lt;/script&gt;" in body
