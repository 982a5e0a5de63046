"""The F-Prot, Kaspersky and Sophie connectors against protocol doubles (no
Debian package has these daemons): a marked download gets the virus page
naming scanner and virus, a clean one arrives intact, a daemon answer that
makes no sense refuses the download, and no temporary file stays behind."""
import os
import shutil
import socket
import tempfile
import xml.etree.ElementTree as ET

import pytest

import scanner_doubles as doubles
from conftest import CONFIG, free_port, read_response, read_text, wait_for

FILES = {
    "marked.bin": b"some bytes " + doubles.MARKER + b" more bytes\n",
    "plain.bin": bytes(range(256)) * 64,
}


@pytest.fixture(scope="module")
def origin(nginx):
    for name, data in FILES.items():
        (nginx.root / name).write_bytes(data)
    return nginx


@pytest.fixture
def folder():
    # Short, so that local socket paths stay under 108 characters.
    path = tempfile.mkdtemp(prefix="av-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def port_closed(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def sub(parent, tag, text=""):
    element = ET.SubElement(parent, tag)
    element.text = text
    return element


def fill(section, globals_, rule):
    section.clear()
    for tag, text in globals_:
        sub(section, tag, text)
    entry = sub(section, "scanners")
    for tag, text in rule:
        sub(entry, tag, text)


SCANNERS = ["F-Prot", "Kaspersky", "Sophie local", "Sophie TCP"]


@pytest.fixture
def scanner(request, folder):
    """(name, double, section settings) for the scanner under test."""
    kind = request.param
    if kind == "F-Prot":
        # The daemon is looked for on 10200 to 10204; 10200 stays closed.
        if not port_closed(10200) or not port_closed(10201):
            pytest.skip("F-Prot ports 10200/10201 are in use on this machine")
        double = doubles.FProt(doubles.tcp_listener(10201))
        settings = ("fprot", [("enabled", "true"), ("template", ""),
                              ("pass_unscanned", "false"), ("pass_oversized", "true")],
                    [("enabled", "true"), ("comment", "all"), ("profiles", ""),
                     ("template", ""), ("options", "archive,packed"), ("archive_depth", "3")])
    elif kind == "Kaspersky":
        path = os.path.join(folder, "kav.sock")
        double = doubles.Kaspersky(doubles.unix_listener(path))
        settings = ("kaspersky", [("enabled", "true"), ("template", ""), ("socket_path", path),
                                  ("pass_unscanned", "false"), ("pass_oversized", "true")],
                    [("enabled", "true"), ("comment", "all"), ("profiles", ""),
                     ("template", "")])
    else:
        tcp = kind == "Sophie TCP"
        if tcp:
            listener = doubles.tcp_listener()
            path, address, port = "", "127.0.0.1", listener.getsockname()[1]
        else:
            path = os.path.join(folder, "sophie.sock")
            listener = doubles.unix_listener(path)
            address, port = "127.0.0.1", 1
        double = doubles.Sophie(listener, tcp)
        settings = ("sophie", [("enabled", "true"), ("socket_path", path),
                               ("address", address), ("port", str(port)), ("template", ""),
                               ("pass_unscanned", "false"), ("pass_oversized", "true")],
                    [("enabled", "true"), ("comment", "all"), ("profiles", ""),
                     ("template", "")])
    yield kind.split()[0], double, settings
    double.close()


@pytest.fixture
def proxy(trovan, tmp_path, folder, scanner):
    _, _, (section, globals_, rule) = scanner
    tree = ET.parse(CONFIG)
    root = tree.getroot()
    fill(root.find(section), globals_, rule)
    root.find("general").find("tempdir").text = folder
    config = tmp_path / "scanners.xml"
    tree.write(config)
    port = free_port()
    t = trovan("-c", str(config), "-L", f"127.0.0.1:{port}", "-a", str(tmp_path / "access.log"),
               "-e", str(tmp_path / "extended.log"), workdir=tmp_path)
    t.port = port
    t.extended = tmp_path / "extended.log"
    return t


def get(t, origin, name):
    with socket.create_connection(("127.0.0.1", t.port), timeout=60) as s:
        s.settimeout(60)
        s.sendall(f"GET {origin.url('/' + name)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        status, fields, body, _ = read_response(s)
        return status, fields, body


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith("tv")]


@pytest.mark.parametrize("scanner", SCANNERS, indirect=True)
def test_marked_download_gets_the_virus_page_and_clean_one_passes(proxy, scanner, origin, folder):
    name, double, _ = scanner
    status, fields, body = get(proxy, origin, "marked.bin")
    assert (status, fields["x-template"]) == (200, "virus")
    assert name.encode() in body and doubles.VIRUS.encode() in body
    assert doubles.MARKER not in body
    assert wait_for(lambda: f'"{name} {doubles.VIRUS}"' in read_text(proxy.extended), 20), \
        read_text(proxy.extended)

    status, fields, body = get(proxy, origin, "plain.bin")
    assert (status, body) == (200, FILES["plain.bin"])
    assert len(double.seen) == 2
    # Local daemons open the file themselves: private except for Sophie's.
    expected = {0o600}
    if name == "Sophie":
        expected = {None} if double.tcp else {0o644}  # over TCP the bytes are sent
    assert {mode for _, mode, _ in double.seen} == expected
    if name == "F-Prot":
        assert double.seen[0][2] == "-archive=3%20-packed%20-remote-dtd%20"
    if name == "Kaspersky":
        assert double.seen[0][2] == "xmQPRSTUWabcdefghi"
    assert leftovers(folder) == []


BAD = {
    "F-Prot": b"<fprot-results><summary>infected",
    "Kaspersky": b"201 scanning\r\n999 what\r\n",
    "Sophie": b"2 something else\n",
}


@pytest.mark.parametrize("scanner", SCANNERS, indirect=True)
def test_answer_not_understood_refuses_the_download(proxy, scanner, origin, folder):
    name, double, _ = scanner
    double.answer = BAD[name]
    status, fields, body = get(proxy, origin, "plain.bin")
    assert (status, fields["x-template"]) == (503, "error")
    assert wait_for(lambda: f'"{name} virus scan failed"' in read_text(proxy.extended), 20)
    assert leftovers(folder) == []
