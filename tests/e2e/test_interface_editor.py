"""The configuration editor of the web interface over plain HTTP: the forms are
read and sent back the way a browser does (every input with its current
value), with the login's cookie and form token."""
import html.parser
import re

from test_config import get_through, start, status_of
from test_interface import REFERER, ask, cookie_of, login
from test_stats import with_interface_login


class Forms(html.parser.HTMLParser):
    """The forms of a page: action and the values a browser would submit."""

    def __init__(self, page):
        super().__init__()
        self.forms, self._select, self._area = [], None, None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action"), "fields": {}})
        elif not self.forms:
            return
        fields = self.forms[-1]["fields"]
        if tag == "input":
            kind, name = a.get("type", "text"), a.get("name")
            if not name:
                return
            if kind in ("radio", "checkbox"):
                if "checked" in a:
                    fields[name] = a.get("value", "on")
            else:
                fields[name] = a.get("value", "")
        elif tag == "select":
            self._select = a.get("name")
        elif tag == "option" and self._select and "selected" in a:
            fields[self._select] = a.get("value", "")
        elif tag == "textarea":
            self._area = a.get("name")
            fields[self._area] = ""

    def handle_endtag(self, tag):
        if tag == "select":
            self._select = None
        elif tag == "textarea":
            self._area = None

    def handle_data(self, data):
        if self._area and self.forms:
            self.forms[-1]["fields"][self._area] += data

    def with_field(self, name, value=None):
        return [f["fields"] for f in self.forms
                if f["fields"].get(name) == value or (value is None and name in f["fields"])]


class Admin:
    """A logged-in administrator talking to the editor."""

    def __init__(self, port):
        self.port = port
        _, head, page = login(port, path="/config")
        self.cookie = "Cookie: login=" + cookie_of(head)[0]
        self.token = re.search(r'name="token" value="([0-9a-f]+)"', page).group(1)

    def get(self, query):
        return ask(self.port, "/config?" + query, headers=(REFERER, self.cookie))[2]

    def post(self, form, headers=(REFERER,)):
        return ask(self.port, "/config", "POST", (*headers, self.cookie), form)[2]

    def dialog(self, section, subsection, entry=None):
        """The fields of the add (or edit) dialog, as the browser would send them."""
        query = f"section={section}&subsection={subsection}&dialog=show"
        page = self.get(query + (f"&id={entry}" if entry is not None else ""))
        return Forms(page).with_field("subsection", subsection)[0]

    def ids(self, section):
        return [int(i) for i in re.findall(r'<table class="entrydialog" id="entry(\d+)"',
                                           self.get(f"section={section}"))]


def xml(port, cookie):
    return ask(port, "/xml", headers=(cookie,))[2]


def test_a_flawed_value_is_refused_and_a_good_one_taken(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    admin = Admin(t.port)
    entry = admin.ids("general")[0]
    form = admin.dialog("general", "setting", entry)
    assert form["action"] == "edit" and form["F4"] == "60" and form["token"] == admin.token

    page = admin.post({**form, "F4": "abc"})
    assert "Connect time-out must be an integer" in page
    assert "<ctimeout>60</ctimeout>" in xml(t.port, admin.cookie)

    page = admin.post({**form, "F4": "45"})
    assert "must be" not in page and "Connect time-out" in page
    assert "<ctimeout>45</ctimeout>" in xml(t.port, admin.cookie)


HOSTILE = '"><img src=x onerror=alert(1)>'


def test_a_deny_rule_blocks_at_once_and_changes_need_the_token(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    url = nginx.url("/hello.txt")
    assert status_of(get_through(t.port, url)) == 200
    admin = Admin(t.port)

    form = admin.dialog("url-filtering", "deny")
    assert form["action"] == "add" and "id" not in form
    page = admin.post({**form, "F1": HOSTILE, "F5": r"^/hello\.txt"})
    assert "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;" in page and "<img src=x" not in page
    # the new rule blocks the very next request
    assert b"Hello" not in get_through(t.port, url)
    [entry] = admin.ids("url-filtering")

    # the Delete button's form, replayed without its token, with a forged one,
    # or from a foreign page: nothing changes
    delete = {"section": "url-filtering", "subsection": "deny", "action": "delete",
              "id": str(entry)}
    for form, referer in ((delete, REFERER), ({**delete, "token": "0" * 64}, REFERER),
                          ({**delete, "token": admin.token}, "Referer: http://evil.example/")):
        admin.post(form, (referer,))
        assert admin.ids("url-filtering") == [entry]
    log = t.log()
    assert log.count("web interface request from invalid referer") >= 3
    assert admin.token not in log

    admin.post({**delete, "token": admin.token})
    assert admin.ids("url-filtering") == []
    assert status_of(get_through(t.port, url)) == 200


def test_entry_actions(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    admin = Admin(t.port)
    form = admin.dialog("url-filtering", "allow")
    for name in ("a", "b", "c"):
        admin.post({**form, "F1": name})
    a, b, c = admin.ids("url-filtering")

    def act(action, entry, direction=""):
        return admin.post({"section": "url-filtering", "subsection": "allow", "action": action,
                           "id": str(entry), "direction": direction, "token": admin.token})

    act("shift", a, "up")              # the first stays first
    act("shift", c, "down")            # the last stays last
    assert admin.ids("url-filtering") == [a, b, c]
    act("shift", b, "up")
    assert admin.ids("url-filtering") == [b, a, c]
    act("shift", b, "down")
    assert admin.ids("url-filtering") == [a, b, c]
    act("shift", c, "top")             # a copy with a new id goes first
    ids = admin.ids("url-filtering")
    assert ids[1:] == [a, b] and ids[0] not in (a, b, c)
    c = ids[0]
    act("shift", c, "bottom")
    ids = admin.ids("url-filtering")
    assert ids[:2] == [a, b] and ids[2] not in (a, b, c)
    c = ids[2]
    act("clone", b)                    # the copy comes before the original
    ids = admin.ids("url-filtering")
    assert ids[0] == a and ids[2:] == [b, c] and ids[1] not in (a, b, c)
    assert "Entry ID doesn&#39;t exist" in act("delete", 999999)
    assert len(admin.ids("url-filtering")) == 4

    # a search by option name that matches nothing hides the entries and the global form
    page = admin.post({"section": "url-filtering", "matchname": "^nosuchfield$"})
    assert 'id="entry' not in page and 'value="global"' not in page
    page = admin.post({"section": "url-filtering", "matchvalue": "^b$"})
    assert re.findall(r'id="entry(\d+)"', page) == [str(ids[1]), str(b)]
    # a bad pattern is an error, an unknown section changes nothing
    assert "must be a regular expression" in admin.post({"section": "url-filtering",
                                                         "matchname": "("})
    assert "No section is named" in admin.post({"section": "nosuch", "action": "add",
                                                "token": admin.token})


def test_ranges_and_optional_fields_read_back(trovan, tmp_path):
    t = start(trovan, tmp_path, with_interface_login())
    admin = Admin(t.port)
    form = admin.dialog("cookies-filtering", "deny")
    assert "F4_active" not in form and form["F4"] == "1601" and form["F4_2"] == "9999"
    years = {**form, "F4_active": "on", "F4": "1601", "F4_2": "10000"}
    page = admin.post(years)
    assert ("Expiry years must be a couple of integers between 1601 and 9999 inclusive"
            in page)
    assert admin.ids("cookies-filtering") == []

    months = re.findall(r'<select name="F5_2">(.*?)</select>',
                        admin.get("section=cookies-filtering&subsection=deny&dialog=show"))[0]
    last = re.findall(r'<option value="([^"]+)"', months)[-1]
    admin.post({**years, "F4_2": "2000", "F5_active": "on", "F5_2": last, "F1": "years"})
    [entry] = admin.ids("cookies-filtering")
    form = admin.dialog("cookies-filtering", "deny", entry)
    assert (form["F4_active"], form["F4"], form["F4_2"]) == ("on", "1601", "2000")
    assert form["F5_active"] == "on" and form["F5_2"] == last and "F6_active" not in form
    assert re.search(r"<year[^>]*>1601,2000</year>", xml(t.port, admin.cookie))

    # a global field: the form of the section shows and takes it
    page = admin.get("section=general")
    [globals_form] = Forms(page).with_field("action", "global")
    admin.post({**globals_form, "F0": "editor.example"})
    assert "<hostname>editor.example</hostname>" in xml(t.port, admin.cookie)


# page, form sent, what the page must show
PAGES = [
    ("/cache", {"show": "yes", "pattern": "<b>"},
     ["Memory cache", "entries /", "listed 0 files", 'value="&lt;b&gt;"']),
    ("/pool", {}, ["Idle Outbound Cnnections in Pool: "]),
    ("/prefetch", {"queue": "http://example.test/"}, ["Add URL to prefetch queue"]),
    ("/urlbl", {"show": "true", "domain": "<x>"},
     ["Search URL blacklist", "<td>Category</td><td>Domain</td><td>Path</td>", "&lt;x&gt;"]),
    ("/urlbl", {"show": "true", "file": "("}, ["File must be a regular expression"]),
    ("/ldap", {"show": "yes"}, ["Enter the Login Attributes to identify DN",
                                "Total Entries Discovered: 0"]),
    ("/ldap", {"upn": "alice,<bob>"}, ["<td>alice</td><td>No matching Domain</td>",
                                       "&lt;bob&gt;"]),
    ("/cprofile", {"host": "<h>"}, ["Test cProfiles", "Categories of &lt;h&gt;"]),
]


def test_run_time_pages(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    admin = Admin(t.port)
    for path, form, shown in PAGES:
        page = ask(t.port, path, "POST", (REFERER, admin.cookie), {**form, "token": admin.token})[2]
        for text in shown:
            assert text in page, (path, text)
        assert "<b>" not in page and "<x>" not in page and "<h>" not in page
    # the diagnostic views of the URL commands
    for command, title in (("profiles", "Active profiles for"), ("limits", "Transfer limits for"),
                           ("proxytest", "Proxy test for")):
        data = get_through(t.port, f"http://xx--{command}.127.0.0.1:{nginx.port}/hello.txt")
        assert status_of(data) == 200 and f"{title} 127.0.0.1/hello.txt".encode() in data, data
    assert b"Not forwarding through HTTP proxy" in get_through(
        t.port, f"http://xx--proxytest.127.0.0.1:{nginx.port}/hello.txt")


# URL command    what the page shows                       what it must never show
RESPONSE_VIEWS = [
    ("mimeprofiles", [b"Active profiles for 127.0.0.1/hello.txt"], []),
    ("variables", [b"Variables for 127.0.0.1/hello.txt", b"CLIENT[x-probe]", b"&lt;b&gt;"],
     [b"secret", b"<b>"]),
    ("headers", [b"HTTP headers to/from 127.0.0.1/hello.txt", b"Client header",
                 b"X-Probe: &lt;b&gt;", b"Server header", b"HTTP/1.1 200 OK"],
     [b"secret", b"<b>"]),
    ("raw", [b"Raw contents of 127.0.0.1/hello.txt", b"hello from the origin"], []),
]


def test_response_views(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    for command, shown, hidden in RESPONSE_VIEWS:
        # client: a request with the command, a probe field and credentials
        data = get_through(t.port, f"http://xx--{command}.127.0.0.1:{nginx.port}/hello.txt",
                           ["X-Probe: <b>", "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==",
                            "Cookie: login=secret"])
        # out: the diagnostic page, escaped, credentials masked
        assert status_of(data) == 200, (command, data[:300])
        for text in shown:
            assert text in data, (command, text)
        for text in hidden:
            assert text not in data.split(b"\r\n\r\n", 1)[1], (command, text)
