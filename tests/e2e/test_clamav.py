"""Virus scanning through a real clamd: an infected download gets the virus
page, clean ones arrive byte for byte, a session clamd has ended is not
trusted, and a scan that cannot be done follows pass_unscanned and
pass_oversized."""
import os
import re
import socket
import time
import xml.etree.ElementTree as ET

import pytest

from clamd_peer import EICAR, VERDICT
from conftest import CONFIG, free_port, read_response, read_text, wait_for

NATIVE = re.compile(r"^\S+ \d+ (\S+) ([A-Z_]+)/(\d+) ")

FILES = {
    "eicar.bin": b"leading bytes\n" + EICAR + b"\ntrailing bytes\n",
    "clean64k.bin": bytes((i * 31) % 256 for i in range(64 * 1024)),
    "clean1m.bin": bytes((i * 17) % 253 for i in range(1 << 20)),
    "empty.bin": b"",
    "clean3m.bin": bytes((i * 13) % 249 for i in range(3 << 20)),  # over StreamMaxLength 2M
    "ssi/clean.bin": bytes((i * 7) % 241 for i in range(300 * 1024)),  # sent chunked
}


@pytest.fixture(scope="module")
def origin(nginx):
    (nginx.root / "ssi").mkdir(exist_ok=True)
    # Modified ten days ago: with a modification-age factor they stay fresh.
    ten_days_ago = time.time() - 10 * 86400
    for name, data in FILES.items():
        (nginx.root / name).write_bytes(data)
        os.utime(nginx.root / name, (ten_days_ago, ten_days_ago))
    return nginx


def sub(parent, tag, text=""):
    element = ET.SubElement(parent, tag)
    element.text = text
    return element


def write_config(path, address, port, pass_unscanned, pass_oversized, maxdbuffer, fresh=False):
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    if fresh:
        # Stored objects stay fresh for an hour: a second request is a hit.
        rule = root.find("cache").find("refresh")
        rule.find("maxage").text = rule.find("defaultage").text = "3600"
        rule.find("lmfactor").text = "10"
    setting = root.find("general").find("setting")
    setting.find("maxdbuffer").text = maxdbuffer
    clam = root.find("clamav")
    clam.clear()
    for tag, text in (("enabled", "true"), ("address", address), ("port", str(port)),
                      ("template", ""), ("pass_unscanned", str(pass_unscanned).lower()),
                      ("pass_oversized", str(pass_oversized).lower())):
        sub(clam, tag, text)
    rule = sub(clam, "scanners")
    for tag, text in (("enabled", "true"), ("comment", "every download"), ("groups", ""),
                      ("profiles", ""), ("template", "")):
        sub(rule, tag, text)
    # 127.0.0.2 skips the virus scanners; everyone else is scanned.
    access = root.find("access")
    skipping = ET.Element("allow")
    for tag, text in (("enabled", "true"), ("comment", "no scanning"), ("log_profiles", "false"),
                      ("groups", ""), ("interfaces", ""), ("client_ranges", "127.0.0.2"),
                      ("external_auth", "false"), ("username", ""), ("password", ""),
                      ("allowed_actions", "proxy"), ("bypass", "antivirus"),
                      ("interface_user", ""), ("interface_password", ""), ("profiles", "")):
        sub(skipping, tag, text)
    access.insert(list(access).index(access.find("allow")), skipping)
    tree.write(path)


@pytest.fixture
def start(trovan, tmp_path):
    def run(daemon, transport="tcp", pass_unscanned=False, pass_oversized=True, maxdbuffer="0",
            fresh=False):
        address = daemon.socket_path if transport == "local" else "127.0.0.1"
        config = tmp_path / "clamav.xml"
        write_config(config, address, daemon.port, pass_unscanned, pass_oversized, maxdbuffer,
                     fresh)
        port = free_port()
        t = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", "-a",
                   str(tmp_path / "access.log"), "-e", str(tmp_path / "extended.log"),
                   workdir=tmp_path)
        t.port = port
        t.native = tmp_path / "access.log"
        t.extended = tmp_path / "extended.log"
        return t
    return run


def get(t, origin, name, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", t.port), timeout=30,
                                  source_address=(source, 0)) as s:
        s.settimeout(30)
        s.sendall(f"GET {origin.url('/' + name)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        status, fields, body, _ = read_response(s)
        return status, fields, body


def get_all(t, origin, name):
    """One request on a connection the proxy closes: (status, fields, body) with
    a chunked body joined."""
    with socket.create_connection(("127.0.0.1", t.port), timeout=30) as s:
        s.settimeout(30)
        s.sendall(f"GET {origin.url('/' + name)} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    if fields.get("transfer-encoding") == "chunked":
        joined = b""
        while True:
            size_line, _, body = body.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            joined, body = joined + body[:size], body[size + 2:]
        body = joined
    return int(lines[0].split()[1]), fields, body


def records(t, count):
    def lines():
        found = [l for l in read_text(t.native).splitlines() if l and not l.startswith("#")]
        return found if len(found) >= count else None
    found = wait_for(lines, 20)
    assert found, read_text(t.native)
    return [NATIVE.match(l).group(2, 3) for l in found]


def extended_has(t, text):
    return wait_for(lambda: text in read_text(t.extended), 20)


@pytest.mark.parametrize("transport", ["tcp", "local"])
def test_infected_download_gets_the_virus_page(start, clamd, origin, transport):
    proxy = start(clamd, transport)
    status, fields, body = get(proxy, origin, "eicar.bin")
    assert (status, fields["x-template"]) == (200, "virus")
    assert VERDICT.encode() in body and b"ClamAV" in body
    assert EICAR not in body
    assert records(proxy, 1) == [("TCP_DENIED", "403")]
    assert extended_has(proxy, f'"ClamAV {VERDICT}"'), read_text(proxy.extended)


def test_clean_downloads_arrive_intact_and_each_is_scanned(start, clamd, origin):
    proxy = start(clamd)
    before = len(clamd.scans())
    for name in ("clean64k.bin", "clean1m.bin", "empty.bin"):
        status, fields, body = get(proxy, origin, name)
        assert status == 200, name
        assert body == FILES[name], name
    assert wait_for(lambda: len(clamd.scans()) >= before + 3, 20)
    scans = clamd.scans()[before:]
    assert all(l.endswith(": OK") for l in scans), scans
    # One pooled session carried all three: clamd names the same peer.
    assert len({l.split(")")[0] for l in scans}) == 1, scans


def test_session_ended_by_clamd_is_not_trusted(start, clamd, origin):
    proxy = start(clamd)
    assert get(proxy, origin, "clean64k.bin")[0] == 200
    # clamd ends the idle pooled session ("COMMAND READ TIMED OUT").
    time.sleep(clamd.read_timeout + 1)
    status, fields, body = get(proxy, origin, "eicar.bin")
    assert fields["x-template"] == "virus" and EICAR not in body


@pytest.mark.parametrize("pass_unscanned", [False, True])
def test_stopped_clamd_follows_pass_unscanned(start, own_clamd, origin, pass_unscanned):
    proxy = start(own_clamd, pass_unscanned=pass_unscanned)
    own_clamd.stop()
    status, fields, body = get(proxy, origin, "clean64k.bin")
    if pass_unscanned:
        assert (status, body) == (200, FILES["clean64k.bin"])
        assert records(proxy, 1)[0][1] == "200"
    else:
        assert (status, fields["x-template"]) == (503, "error")
        assert records(proxy, 1) == [("TCP_DENIED", "503")]
    assert extended_has(proxy, '"ClamAV virus scan failed"'), read_text(proxy.extended)


@pytest.mark.parametrize("pass_oversized", [True, False])
def test_body_over_the_stream_limit_follows_pass_oversized(start, clamd, origin, pass_oversized):
    proxy = start(clamd, pass_oversized=pass_oversized)
    status, fields, body = get(proxy, origin, "clean3m.bin")
    if pass_oversized:
        assert (status, body == FILES["clean3m.bin"]) == (200, True)
    else:
        assert (status, fields["x-template"]) == (503, "error")
        assert records(proxy, 1) == [("TCP_DENIED", "503")]
    assert extended_has(proxy, '"ClamAV too large to scan"'), read_text(proxy.extended)


def test_a_hit_on_a_scanned_download_is_not_scanned_again(start, clamd, origin):
    proxy = start(clamd, fresh=True)
    assert get(proxy, origin, "clean64k.bin")[:3:2] == (200, FILES["clean64k.bin"])
    assert wait_for(lambda: len(clamd.scans()) > 0, 20)
    scanned = len(clamd.scans())
    assert get(proxy, origin, "clean64k.bin")[:3:2] == (200, FILES["clean64k.bin"])
    assert records(proxy, 2) == [("TCP_MISS", "200"), ("TCP_HIT", "200")]
    assert len(clamd.scans()) == scanned


# A download kept without a scan (its user bypassed the scanners, or clamd
# was down and pass_unscanned let it through) is scanned when served again.
@pytest.mark.parametrize("unscanned_by", ["bypass", "stopped clamd"])
def test_a_download_kept_unscanned_is_scanned_when_served_again(start, own_clamd, origin,
                                                                unscanned_by):
    proxy = start(own_clamd, pass_unscanned=True, fresh=True)
    if unscanned_by == "bypass":
        assert get(proxy, origin, "eicar.bin", source="127.0.0.2")[0] == 200
    else:
        own_clamd.stop()
        assert get(proxy, origin, "eicar.bin")[0] == 200
        own_clamd.start()
    status, fields, body = get(proxy, origin, "eicar.bin")
    assert fields["x-template"] == "virus" and EICAR not in body
    assert records(proxy, 2)[1] == ("TCP_DENIED", "403")


def test_bypass_antivirus_lets_its_client_through(start, clamd, origin):
    proxy = start(clamd)
    status, fields, body = get(proxy, origin, "eicar.bin", source="127.0.0.2")
    assert (status, body) == (200, FILES["eicar.bin"])
    status, fields, body = get(proxy, origin, "eicar.bin")
    assert fields["x-template"] == "virus"


@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("pass_oversized", [True, False])
def test_body_too_large_to_buffer_follows_pass_oversized(start, clamd, origin, framing,
                                                          pass_oversized):
    proxy = start(clamd, pass_oversized=pass_oversized, maxdbuffer="100k")
    name = "clean1m.bin" if framing == "length" else "ssi/clean.bin"
    status, fields, body = get_all(proxy, origin, name)
    if pass_oversized:
        assert (status, body == FILES[name]) == (200, True)
    else:
        assert (status, fields["x-template"]) == (503, "error")
        assert records(proxy, 1) == [("TCP_DENIED", "503")]
    assert extended_has(proxy, '"ClamAV too large to scan"'), read_text(proxy.extended)
