"""The web interface through the proxy: login and its cookie, the referer check, the
statistics and header pages, and form tokens on changes."""
import re
import urllib.parse

from test_config import get_through, raw_request, start, status_of
from test_stats import LOGIN, with_interface_login

REFERER = "Referer: http://trovan.cfg/"


def ask(port, path, method="GET", headers=(), form=None):
    body = urllib.parse.urlencode(form) if form is not None else ""
    lines = [f"{method} http://trovan.cfg{path} HTTP/1.0", "Host: trovan.cfg", *headers]
    if method == "POST":
        lines += ["Content-Type: application/x-www-form-urlencoded",
                  f"Content-Length: {len(body)}"]
    data = raw_request(port, "\r\n".join(lines) + "\r\n\r\n" + body)
    head, _, page = data.partition(b"\r\n\r\n")
    return status_of(data), head.decode(errors="replace"), page.decode(errors="replace")


def login(port, password=LOGIN[1], path="/stats"):
    return ask(port, path, "POST", (REFERER,), {"username": LOGIN[0], "password": password})


def cookie_of(head):
    m = re.search(r"^Set-Cookie: login=([0-9a-f]+)(;[^\r\n]*)", head, re.M)
    return (m.group(1), m.group(2)) if m else (None, None)


def test_login_cookie_and_pages(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    assert status_of(get_through(t.port, nginx.url("/hello.txt"))) == 200

    # wrong password: the form again, no cookie
    status, head, page = login(t.port, "wrong")
    assert status == 200 and "Web interface login" in page and "Top Menu" not in page
    assert "Set-Cookie" not in head

    # right one: the menu, the page, a session cookie and nothing else
    status, head, page = login(t.port)
    token, attributes = cookie_of(head)
    assert token and attributes == "; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict"
    assert "Top Menu" in page and "Web interface login" not in page
    assert page.count("<a href=") == 14
    # the statistics count the origin
    assert re.search(r">127\.0\.0\.1</td><td>\d+ \(\d+%\)", page), page
    assert LOGIN[1] not in token

    # the cookie alone logs in and is renewed; a second login draws a new one
    status, head, page = ask(t.port, "/headers", headers=(f"Cookie: a=b; login={token}",))
    assert "Top Menu" in page and cookie_of(head)[0] == token
    assert "Unfiltered" in page and token not in page  # the login cookie is masked
    assert cookie_of(login(t.port)[1])[0] not in (None, token)

    # a forged cookie gets the form
    forged = ("0" if token[0] != "0" else "1") + token[1:]
    page = ask(t.port, "/stats", headers=(f"Cookie: login={forged}",))[2]
    assert "Web interface login" in page and "Top Menu" not in page

    log = t.log()
    assert LOGIN[1] not in log and token not in log


def test_login_without_referer_is_not_read(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    status, head, page = ask(t.port, "/stats", "POST", (),
                             {"username": LOGIN[0], "password": LOGIN[1]})
    assert "Web interface login" in page and "Set-Cookie" not in head
    _, head, page = ask(t.port, "/stats", "POST", ("Referer: http://evil.example/",),
                        {"username": LOGIN[0], "password": LOGIN[1]})
    assert "Web interface login" in page and "Set-Cookie" not in head
    assert t.wait_log("web interface request without referer")
    assert t.wait_log("web interface request from invalid referer (http://evil.example/)")


def test_five_failed_logins_lock_the_address_out(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    for _ in range(5):
        login(t.port, "wrong")
    _, head, page = login(t.port)
    assert "Set-Cookie" not in head and "Web interface login" in page
    assert t.wait_log("web interface login refused: locked out")


def test_changes_need_the_form_token(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    _, head, page = login(t.port, path="/log")
    token = cookie_of(head)[0]
    csrf = re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)
    cookie = f"Cookie: login={token}"
    assert 'name="size" size="10" value="1000"' in page

    # without the token, or with a forged one: nothing changes
    for form in ({"size": "7"}, {"size": "7", "token": "0" * 64}):
        page = ask(t.port, "/log", "POST", (REFERER, cookie), form)[2]
        assert 'value="1000"' in page
    assert t.wait_log("log buffer change without a valid form token ignored")

    page = ask(t.port, "/log", "POST", (REFERER, cookie), {"size": "7", "token": csrf})[2]
    assert 'name="size" size="10" value="7"' in page


def test_values_are_escaped_and_access_is_checked(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    # a hostile request header shows as text on the headers page
    token = cookie_of(login(t.port)[1])[0]
    page = ask(t.port, "/headers", headers=(f"Cookie: login={token}",
                                            'X-Probe: "><img src=x onerror=alert(1)>',
                                            "Authorization: Basic c2VjcmV0"))[2]
    assert "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;" in page
    assert "<img src=x" not in page and "c2VjcmV0" not in page

    # the bare prefix is redirected; too large a form is refused
    data = raw_request(t.port, "GET /trovan.cfg HTTP/1.0\r\n\r\n")
    assert status_of(data) == 302 and b"Location: trovan.cfg/" in data
    # (the answer comes before the body is read)
    data = raw_request(t.port, "POST http://trovan.cfg/stats HTTP/1.0\r\nHost: trovan.cfg\r\n"
                               f"{REFERER}\r\nContent-Length: 70000\r\n\r\n")
    assert status_of(data) == 413


def test_machine_pages_need_a_session_or_basic_login(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    for path in ("/xml", "/ldapcache", "/metrics"):
        assert ask(t.port, path)[0] == 403, path
        assert ask(t.port, path, headers=("Cookie: login=" + "0" * 64,))[0] == 403, path
    token = cookie_of(login(t.port)[1])[0]
    for path, kind in (("/xml", "text/xml"), ("/ldapcache", "text/xml"),
                       ("/metrics", "text/plain")):
        status, head, _ = ask(t.port, path, headers=(f"Cookie: login={token}",))
        assert status == 200 and f"Content-Type: {kind}" in head, path


def test_save_and_load_settings(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    _, head, page = login(t.port, path="/save")
    cookie = "Cookie: login=" + cookie_of(head)[0]
    csrf = re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)
    assert f'name="filename" size="80" value="{t.conf}"' in page

    # without the token nothing is written; a path elsewhere is refused
    page = ask(t.port, "/save", "POST", (REFERER, cookie), {"filename": "copy.xml"})[2]
    assert "Saved failed" in page and not (tmp_path / "copy.xml").exists()
    page = ask(t.port, "/save", "POST", (REFERER, cookie),
               {"filename": "/tmp/elsewhere.xml", "token": csrf})[2]
    assert "Saved failed" in page

    page = ask(t.port, "/save", "POST", (REFERER, cookie), {"filename": "copy.xml", "token": csrf})[2]
    assert "File saved" in page
    saved = tmp_path / "copy.xml"
    assert (saved.stat().st_mode & 0o777) == 0o600
    assert "<trovan" in saved.read_text()
    second = start(trovan, tmp_path / "second", saved.read_text())  # a proxy starts from it
    assert ask(second.port, "/metrics")[0] == 403

    # a flawed document: "Load failed", the running configuration stays
    (tmp_path / "flawed.xml").write_text("<trovan><general>")
    page = ask(t.port, "/load", "POST", (REFERER, cookie),
               {"filename": "flawed.xml", "overwrite": "yes", "token": csrf})[2]
    assert "Load failed" in page
    page = ask(t.port, "/load", "POST", (REFERER, cookie),
               {"filename": "copy.xml", "overwrite": "yes", "token": csrf})[2]
    assert "File loaded" in page
    assert ask(t.port, "/stats", headers=(cookie,))[0] == 200
