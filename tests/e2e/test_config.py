"""Configuration documents end to end: the shipped files, broken section files and
documents at start-up, master/slave synchronisation and the general settings as
seen by an origin server."""
import http.server
import os
import pathlib
import random
import signal
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (CONFIG, SECTIONS, SHIPPED_CONFIG, _popen_pids, free_port, read_text, run_trovan,
                      wait_for)

HTTP_DATE = "%a, %d %b %Y %H:%M:%S GMT"


# ---- documents ----

def document(general=None, network=None, extra_settings=None, hostname=None, profiles=None,
             first_setting=None):
    """The shipped document with changes: general is a dict of the setting entry's fields,
    network a list of (port, address) listeners."""
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    gen = root.find("general")
    if hostname is not None:
        gen.find("hostname").text = hostname
    if general is not None:
        setting = gen.find("setting")
        for name, value in general.items():
            setting.find(name).text = value
    if extra_settings:
        for _ in range(extra_settings):
            gen.append(ET.fromstring(ET.tostring(gen.find("setting"))))
    if profiles is not None:
        root.find("profiles").append(ET.fromstring(profiles))
    if first_setting is not None:
        entry = ET.fromstring(ET.tostring(gen.find("setting")))
        for name, value in first_setting.items():
            entry.find(name).text = value
        gen.insert(list(gen).index(gen.find("setting")), entry)
    if network is not None:
        net = root.find("network")
        for child in list(net):
            net.remove(child)
        for port, address in network:
            listen = ET.SubElement(net, "listen")
            for name, value in (("enabled", "true"), ("comment", ""), ("port", str(port)),
                                ("address", address)):
                ET.SubElement(listen, name).text = value
    return ET.tostring(root, encoding="unicode")


def write(path, text):
    pathlib.Path(path).write_text(text)
    return str(path)


def parses_as_trovan(path):
    try:
        return ET.parse(path).getroot().tag == "trovan"
    except (ET.ParseError, OSError):
        return False


def hostname_in(path):
    try:
        return ET.parse(path).getroot().find("general/hostname").text
    except (ET.ParseError, OSError, AttributeError):
        return None


# ---- talking through the proxy ----

def raw_request(port, text, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode())
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if text.startswith("CONNECT") and b"\r\n\r\n" in data:
                    break
        except socket.timeout:
            pass
    return data


def status_of(data):
    try:
        return int(data.split(b"\r\n", 1)[0].split()[1])
    except (IndexError, ValueError):
        return None


def get_through(port, url, headers=()):
    lines = [f"GET {url} HTTP/1.0", "Host: " + url.split("/")[2]] + list(headers)
    return raw_request(port, "\r\n".join(lines) + "\r\n\r\n")


def require_working_proxy(port, origin_url):
    data = get_through(port, origin_url)
    assert status_of(data) == 200, data[:300]
    return data


def start(trovan, workdir, doc_text, *args):
    workdir = pathlib.Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    conf = write(workdir / "trovan.xml", doc_text)
    port = free_port()
    t = trovan("-c", conf, "-L", f"127.0.0.1:{port}", *args, workdir=workdir)
    t.port = port
    t.conf = conf
    return t


# ---- the shipped files ----

def test_shipped_files_start_a_proxy(trovan, nginx, tmp_path):
    # the shipped listener moved off 3128, which may be taken here
    port = free_port()
    conf = tmp_path / "shipped.xml"
    conf.write_text(SHIPPED_CONFIG.read_text().replace("<port>3128</port>", f"<port>{port}</port>"))
    t = trovan("-c", str(conf))
    assert t.wait_log(f"listening on 127.0.0.1:{port}")
    assert "proxy hostname: localhost" in t.log()
    data = require_working_proxy(port, nginx.url("/hello.txt"))
    assert data.split(b"\r\n\r\n", 1)[1] == nginx.files["hello.txt"]


def test_shipped_document_passes_the_shipped_schema_unchanged():
    # Every section of the start-up order has an element in both files.
    sections = [c.tag for c in ET.parse(SECTIONS).getroot()]
    doc = [c.tag for c in ET.parse(SHIPPED_CONFIG).getroot()]
    assert sections == doc
    assert len(sections) == 26


# ---- broken section files and documents stop start-up ----

SCHEMA = SECTIONS.read_text()

BROKEN_SCHEMAS = {
    "missing element": (SCHEMA.replace("<comment>General settings</comment>", "", 1),
                        "section file, section general: element comment is missing"),
    "bad n": (SCHEMA.replace('<linelength n="2">', '<linelength n="5">', 1),
              "section file, section general, global, field linelength: attribute n is 5, "
              "expected 2"),
    "unknown type": (SCHEMA.replace("<type>FILE_SIZE</type>", "<type>FILESIZE</type>", 1),
                     "unknown type FILESIZE"),
    "field type differs from the code": (
        SCHEMA.replace('<linelength n="2"><comment>Line length</comment><value>80</value>'
                       '<type>INT</type>',
                       '<linelength n="2"><comment>Line length</comment><value>80</value>'
                       '<type>STRING</type>', 1),
        "section file, section general, global field 2 (linelength): expected INT, found STRING"),
    # the section element itself, not the bypass option of the same name
    "section missing": (SCHEMA.replace("\n  <dnsbl>\n", "\n  <dnsbl-old>\n", 1).replace(
        "\n  </dnsbl>\n", "\n  </dnsbl-old>\n", 1), "section file: section dnsbl is missing"),
}


@pytest.mark.parametrize("case", sorted(BROKEN_SCHEMAS))
def test_broken_section_file_stops_startup(tmp_path, case):
    text, message = BROKEN_SCHEMAS[case]
    assert text != SCHEMA
    schema = write(tmp_path / "sections.xml", text)
    log = tmp_path / "trovan.log"
    r = run_trovan("-f", "-s", schema, "-c", str(CONFIG), "-l", str(log), cwd=tmp_path)
    assert r.returncode == 1
    assert message in r.stderr
    assert message in read_text(log)
    assert "System Unstable: Please Restart" in r.stdout
    assert "started, pid" not in read_text(log)


def test_unparsable_section_file_exits_1(tmp_path):
    schema = write(tmp_path / "sections.xml", "<section><general>")
    log = tmp_path / "trovan.log"
    r = run_trovan("-f", "-s", schema, "-c", str(CONFIG), "-l", str(log), cwd=tmp_path)
    assert r.returncode == 1
    text = read_text(log)
    assert "Error when parsing section.xml: " in text
    assert "Please correct errors in section.xml: " in text


FLAWED_DOCUMENTS = {
    "bool": (CONFIG.read_text().replace("<compressout>false</compressout>",
                                        "<compressout>True</compressout>"),
             "flawed XML file, section general, element setting: compressout must be true or "
             "false, but it is given value True"),
    "int": (CONFIG.read_text().replace("<linelength>80</linelength>",
                                       "<linelength>eighty</linelength>"),
            "flawed XML file, section general, element : linelength must be an integer, but it "
            "is given value eighty"),
    "port list": (CONFIG.read_text().replace("<cportrange>443,563</cportrange>",
                                             "<cportrange>443,99999</cportrange>"),
                  "cportrange must be a port range list (see manual), but it is given value "
                  "443,99999"),
}


@pytest.mark.parametrize("case", sorted(FLAWED_DOCUMENTS))
def test_flawed_document_stops_startup(tmp_path, case):
    text, message = FLAWED_DOCUMENTS[case]
    conf = write(tmp_path / "trovan.xml", text)
    log = tmp_path / "trovan.log"
    r = run_trovan("-f", "-s", str(SECTIONS), "-c", conf, "-l", str(log), cwd=tmp_path)
    assert r.returncode == 1
    assert message in read_text(log)
    assert "started, pid" not in read_text(log)


@pytest.mark.parametrize("text", ["<config/>", "not xml"])
def test_unusable_document_stops_startup(tmp_path, text):
    conf = write(tmp_path / "trovan.xml", text)
    log = tmp_path / "trovan.log"
    r = run_trovan("-f", "-s", str(SECTIONS), "-c", conf, "-l", str(log), cwd=tmp_path)
    assert r.returncode == 1
    assert "failed to load configuration" in read_text(log)


# ---- master/slave synchronisation ----

class MasterDouble:
    """Serves /trovan.cfg/xml like a master's export: body and Last-Modified are set by
    the test."""

    def __init__(self):
        self.body = document(hostname="master-1")
        self.modified = time.time() - 3600
        self.requests = 0
        self.lock = threading.Lock()
        master = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with master.lock:
                    master.requests += 1
                    body = master.body.encode()
                    stamp = time.strftime(HTTP_DATE, time.gmtime(master.modified))
                if self.path != "/trovan.cfg/xml":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Last-Modified", stamp)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, body, bump=True):
        with self.lock:
            self.body = body
            if bump:
                self.modified += 60

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def master():
    m = MasterDouble()
    yield m
    m.close()


def start_slave(trovan, tmp_path, master, *args, local=None):
    workdir = tmp_path / "slave"
    workdir.mkdir(exist_ok=True)
    conf = write(workdir / "local.xml", local or document(hostname="slave-local"))
    port = free_port()
    t = trovan("-c", conf, "-L", f"127.0.0.1:{port}", "-M", f"127.0.0.1:{master.port}",
               "-I", "1", *args, workdir=workdir)
    t.port = port
    t.conf = conf
    wait_for(lambda: "synchronized local configuration file" in t.log()
             or "No Response from" in t.log(), timeout=20)
    if "synchronized local configuration file" not in t.log():
        pytest.fail("slave did not synchronise:\n" + t.log())
    return t


def test_master_change_reaches_slave(trovan, tmp_path, master):
    t = start_slave(trovan, tmp_path, master)
    assert hostname_in(t.conf) == "master-1"
    master.publish(document(hostname="master-2"))
    assert wait_for(lambda: hostname_in(t.conf) == "master-2", timeout=20)
    assert (os.stat(t.conf).st_mode & 0o777) == 0o600


def test_same_last_modified_causes_no_reload(trovan, tmp_path, master):
    t = start_slave(trovan, tmp_path, master, "-d", str(0xFFFFFFF))  # with debug lines
    master.publish(document(hostname="master-unseen"), bump=False)
    assert t.wait_log("already syncronized with 127.0.0.1:%d" % master.port)
    assert hostname_in(t.conf) == "master-1"
    assert t.log().count("synchronized local configuration file") == 1


def test_sync_sections_limit_what_is_copied(trovan, tmp_path, master):
    local = document(hostname="slave-local", network=[(free_port(), "127.0.0.1")])
    master.publish(document(hostname="master-1", network=[(1, "127.0.0.9")]))
    t = start_slave(trovan, tmp_path, master, "-S", "general,profiles", local=local)
    saved = ET.parse(t.conf).getroot()
    assert saved.find("general/hostname").text == "master-1"
    assert saved.find("network/listen/address").text == "127.0.0.1"
    log = t.log()
    assert "syncronized section: general" in log
    assert "syncronized section: network" not in log


def test_flawed_master_document_is_rejected_and_slave_keeps_serving(trovan, tmp_path, master,
                                                                     nginx):
    t = start_slave(trovan, tmp_path, master)
    before = pathlib.Path(t.conf).read_text()
    flawed = document(hostname="master-evil").replace("<via>true</via>", "<via>maybe</via>")
    master.publish(flawed)
    assert t.wait_log("invalid data recieved from 127.0.0.1:%d" % master.port)
    assert "via must be true or false, but it is given value maybe" in t.log()
    master.publish("<html>not a configuration</html>")
    assert wait_for(lambda: t.log().count("invalid data recieved from") >= 2, timeout=20)
    assert pathlib.Path(t.conf).read_text() == before
    assert t.wait_exit(timeout=1) is None  # still running
    require_working_proxy(t.port, nginx.url("/hello.txt"))


def test_save_killed_midway_leaves_a_whole_file(trovan, tmp_path, master):
    # A large document makes every save take a while; each pass saves anew.
    big = document(hostname="big-0", extra_settings=4000)
    master.publish(big)
    t = start_slave(trovan, tmp_path, master)
    rng = random.Random(7)
    for round_ in range(1, 6):
        master.publish(big.replace("big-0", f"big-{round_}"))
        time.sleep(rng.uniform(0.5, 2.0))
        t.signal(signal.SIGKILL)
        t.wait_exit()
        assert parses_as_trovan(t.conf), f"round {round_}"
        leftovers = [p for p in pathlib.Path(t.conf).parent.iterdir()
                     if p.name.startswith("local.xml.")]
        for p in leftovers:  # a temporary file may stay, the configuration never breaks
            p.unlink()
        t.exit_status = None
        t.start(wait=True)


def test_real_master_export_reaches_slave(trovan, tmp_path, nginx):
    # the slave's address-limited entry: web interface without credentials
    master_doc = document(hostname="real-master").replace(
        "<interface_user>admin</interface_user>", "<interface_user />").replace(
        "<interface_password>!</interface_password>", "<interface_password />")
    m = start(trovan, tmp_path / "master", master_doc)
    data = raw_request(m.port, f"GET http://127.0.0.1:{m.port}/trovan.cfg/xml HTTP/1.0\r\n\r\n")
    assert status_of(data) == 200 and b"<trovan" in data, data[:300]
    assert b"Last-Modified: " in data
    workdir = tmp_path / "slave"
    workdir.mkdir()
    conf = write(workdir / "local.xml", document(hostname="slave-local"))
    s = trovan("-c", conf, "-L", f"127.0.0.1:{free_port()}", "-M", f"127.0.0.1:{m.port}",
               "-I", "1", workdir=workdir)
    assert s.wait_log("synchronized local configuration file")
    assert hostname_in(conf) == "real-master"


# ---- general settings as the origin sees them ----

ECHO_CONF = """{user}worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {base}/body;
    proxy_temp_path {base}/proxy;
    fastcgi_temp_path {base}/fastcgi;
    uwsgi_temp_path {base}/uwsgi;
    scgi_temp_path {base}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            default_type text/plain;
            return 200 "via=[$http_via] xff=[$http_x_forwarded_for] ae=[$http_accept_encoding]\\n";
        }}
    }}
}}
"""


@pytest.fixture(scope="module")
def echo_origin(tmp_path_factory):
    """nginx answering every request with the Via, X-Forwarded-For and Accept-Encoding it got."""
    base = tmp_path_factory.mktemp("echo")
    port = free_port()
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = base / "nginx.conf"
    conf.write_text(ECHO_CONF.format(user=user, base=base, port=port))
    proc = subprocess.Popen(["nginx", "-p", str(base), "-e", str(base / "error.log"), "-c",
                             str(conf), "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _popen_pids.add(proc.pid)

    def up():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return proc.poll() is not None

    wait_for(up, 20)
    yield f"http://127.0.0.1:{port}/", port
    proc.terminate()
    proc.wait(10)


def echoed(data):
    return data.split(b"\r\n\r\n", 1)[1].decode(errors="replace").strip()


@pytest.mark.parametrize("via,xff", [("true", "true"), ("false", "false")])
def test_via_and_forwarded_for_as_configured(trovan, tmp_path, echo_origin, via, xff):
    url, _ = echo_origin
    t = start(trovan, tmp_path, document(general={"via": via, "xforwardedfor": xff}))
    text = echoed(require_working_proxy(t.port, url))
    if via == "true":
        assert "(Trovan " in text.split("via=[", 1)[1].split("]", 1)[0]
    else:
        assert "via=[]" in text
    assert ("xff=[127.0.0.1]" in text) == (xff == "true")
    if xff == "false":
        assert "xff=[]" in text


@pytest.mark.parametrize("mode,client_ae,origin_ae", [
    ("disable", "gzip", ""),
    ("force", None, "gzip, deflate"),
    ("auto", "gzip", "gzip"),
    ("auto", None, ""),
])
def test_compression_modes_change_accept_encoding(trovan, tmp_path, echo_origin, mode,
                                                  client_ae, origin_ae):
    url, _ = echo_origin
    t = start(trovan, tmp_path, document(general={"compressin": mode}))
    require_working_proxy(t.port, url)
    headers = [f"Accept-Encoding: {client_ae}"] if client_ae else []
    data = get_through(t.port, url, headers)
    assert status_of(data) == 200
    body = data.split(b"\r\n\r\n", 1)[1]
    if mode == "force" and body[:2] == b"\x1f\x8b":
        pytest.fail("forced encoding must be decoded for a client that did not ask for it")
    assert f"ae=[{origin_ae}]" in echoed(data)


def test_connect_outside_the_port_range_is_refused(trovan, tmp_path, echo_origin):
    url, port = echo_origin
    t = start(trovan, tmp_path, document(general={"cportrange": f"{port}"}))
    require_working_proxy(t.port, url)
    allowed = raw_request(t.port, f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}"
                                  "\r\n\r\n")
    assert status_of(allowed) == 200
    other = free_port()
    refused = raw_request(t.port, f"CONNECT 127.0.0.1:{other} HTTP/1.1\r\nHost: 127.0.0.1:"
                                  f"{other}\r\n\r\n")
    status = status_of(refused)
    assert status is not None and status >= 400
    assert t.wait_log(f"Breach: general section: denied: method: CONNECT:{other}")


PROFILE_ENTRY = """<profile><enabled>true</enabled><comment/><log_profiles>true</log_profiles>
<groups/><profiles/><protocol/><host>^127\\.0\\.0\\.1$</host><file>^/marked</file><mimetype/>
<ports/><urlcommands/><proxyname/><requestheader/><responseheader/>
<month active="false"/><day active="false"/><weekday active="false"/><hour active="false"/>
<minute active="false"/><timematch>absolute</timematch><addprofiles>marked</addprofiles>
<removeprofiles/></profile>"""


def test_profiles_choose_the_general_entry(trovan, tmp_path, echo_origin):
    url, _ = echo_origin
    t = start(trovan, tmp_path, document(general={"via": "false"}, profiles=PROFILE_ENTRY,
                                         first_setting={"profiles": "marked", "via": "true"}))
    plain = echoed(require_working_proxy(t.port, url + "plain"))
    assert "via=[]" in plain
    marked = echoed(get_through(t.port, url + "marked"))
    assert "(Trovan " in marked
    assert t.wait_log("Added Profile: marked")


def test_export_needs_the_interface_login_of_the_entry(trovan, tmp_path):
    # the shipped entry for 127.0.0.1 has an interface login (locked here)
    m = start(trovan, tmp_path / "master", document(hostname="secret-master"))
    data = raw_request(m.port, f"GET http://127.0.0.1:{m.port}/trovan.cfg/xml HTTP/1.0\r\n\r\n")
    assert status_of(data) in (401, 403)
    assert b"secret-master" not in data


def test_outgoing_address_from_the_network_section_is_what_nginx_sees(trovan, tmp_path, nginx):
    # proxy on 127.0.0.1; its upstream connections bound to 127.0.0.2
    doc = document(network=[]).replace("</network>", """<interface><enabled>true</enabled>
        <comment>second loopback</comment><groups></groups><profiles></profiles>
        <address>127.0.0.2</address></interface></network>""")
    t = start(trovan, tmp_path, doc)
    path = "/hello.txt?source-address-probe"
    assert status_of(get_through(t.port, nginx.url(path))) == 200
    access = nginx.root.parent / "access.log"
    assert wait_for(lambda: path in read_text(access))
    line = next(l for l in read_text(access).splitlines() if path in l)
    assert line.startswith("127.0.0.2 ")
