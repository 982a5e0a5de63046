"""Trovan as a system service: make run, dependencies, installation, man page,
unit, logrotate file and the configuration reference."""
import gzip
import os
import pathlib
import re
import shutil
import signal
import subprocess

import pytest

from conftest import (REPO, TROVAN_BIN, free_port, listening_ports, read_text, run_trovan,
                      wait_for)

BUILD_DIR = pathlib.Path(TROVAN_BIN).resolve().parent
installable = pytest.mark.skipif(not (BUILD_DIR / "cmake_install.cmake").exists(),
                                 reason="the binary under test is not in a build tree")


# ---- make run ----

def make(*args, cwd=REPO):
    return subprocess.run(["make", "-s", "--no-print-directory", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def test_make_run_configuration_listens_on_the_given_port_alone(trovan, tmp_path):
    port = free_port()
    rundir = tmp_path / "run"
    r = make(f"PORT={port}", f"RUNDIR={rundir}", f"{rundir}/trovan.xml")
    assert r.returncode == 0, r.stderr
    t = trovan("-c", str(rundir / "trovan.xml"))
    assert listening_ports(t.pid) == [port]


def test_make_run_refuses_a_port_out_of_range(tmp_path):
    r = make("PORT=70000", f"RUNDIR={tmp_path}", f"{tmp_path}/trovan.xml")
    assert r.returncode != 0
    assert "PORT must be a number from 1 to 65535, not '70000'" in r.stderr
    assert not (tmp_path / "trovan.xml").exists()


def test_each_port_gets_its_own_run_directory():
    r = make("-n", "run", "PORT=8080")
    assert r.returncode == 0, r.stderr
    command = r.stdout[r.stdout.index("trovan -f"):]
    assert f"-c {REPO}/run/8080/trovan.xml" in command
    for log in ("trovan.log", "access.log", "extended.log", "performance.log"):
        assert f"{REPO}/run/8080/logs/{log}" in command
    assert "-L" not in command


# ---- dependencies ----

@pytest.fixture
def fake_apt(tmp_path):
    """PATH with a dpkg-query that knows no package and an apt-get that records."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "installed.txt"
    scripts = {
        "dpkg-query": "exit 1",
        "apt-get": f'[ "$1" = install ] || [ "${{3:-}}" = install ] && echo "$@" >> {record}; exit 0',
        "sudo": 'exec "$@"',
        "systemctl": "exit 0",
        "service": "exit 0",
    }
    for name, body in scripts.items():
        path = bin_dir / name
        path.write_text(f"#!/bin/bash\n{body}\n")
        path.chmod(0o755)

    def run(*args):
        record.unlink(missing_ok=True)
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        r = subprocess.run(["bash", str(REPO / "scripts" / "deps"), *args], env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return read_text(record).split()
    return run


TEST_SOFTWARE = ["squid", "dante-server", "wrk", "libpam-wrapper", "nginx-light",
                 "python3-pytest", "libgtest-dev"]


def test_run_dependencies_leave_out_test_software(fake_apt):
    build = fake_apt("build")
    assert {"g++", "cmake", "libssl-dev", "libpcre2-dev", "libtinyxml2-dev"} <= set(build)
    assert not set(TEST_SOFTWARE) & set(build)
    everything = fake_apt("test")
    assert set(TEST_SOFTWARE) | set(build) <= set(everything)


def test_make_run_and_make_test_install_their_own_sets():
    targets = make("-n", "run", "test", "PORT=8080").stdout
    assert "scripts/deps build" in targets
    assert "scripts/deps test" in targets


# ---- installation ----

@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    stage = tmp_path_factory.mktemp("stage")
    r = subprocess.run(["cmake", "--install", str(BUILD_DIR)], capture_output=True, text=True,
                       env=dict(os.environ, DESTDIR=str(stage)), timeout=120)
    assert r.returncode == 0, r.stderr
    return stage


@installable
def test_install_puts_every_file_below_destdir(installed):
    for path in ["usr/sbin/trovan", "usr/sbin/trovan-reload", "etc/trovan/trovan.xml",
                 "etc/trovan/trovan.sections.xml", "etc/default/trovan", "etc/logrotate.d/trovan",
                 "usr/lib/systemd/system/trovan.service", "usr/share/man/man8/trovan.8.gz",
                 "usr/share/doc/trovan/configuration.md", "usr/share/trovan/templates/proxy.pac"]:
        assert (installed / path).is_file(), path
    assert os.access(installed / "usr/sbin/trovan-reload", os.X_OK)
    assert (installed / "var/log/trovan").is_dir()
    assert (installed / "etc/trovan/trovan.xml").read_bytes() == (REPO / "etc/trovan.xml").read_bytes()


@installable
def test_unit_file_passes_systemd_verification(installed, tmp_path):
    unit = (installed / "usr/lib/systemd/system/trovan.service").read_text()
    for option in ("NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                   "Type=notify", "ExecReload=/usr/sbin/trovan-reload $MAINPID /usr/sbin/trovan"):
        assert option in unit
    # checked against the staged programs
    (tmp_path / "trovan.service").write_text(unit.replace("/usr/sbin/", f"{installed}/usr/sbin/"))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(tmp_path / "trovan.service")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r.stderr


def rendered_man_page(path):
    r = subprocess.run(["man", "-l", str(path)], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="0"))
    assert r.returncode == 0, r.stderr
    warnings = subprocess.run(["groff", "-man", "-ww", "-z"], input=gzip.decompress(
        path.read_bytes()).decode(), capture_output=True, text=True, timeout=60)
    assert warnings.stderr == ""
    return re.sub(r".\x08", "", r.stdout)


@installable
def test_man_page_covers_every_option_signal_and_file(installed):
    page = rendered_man_page(installed / "usr/share/man/man8/trovan.8.gz")
    help_text = run_trovan("-h").stderr
    letters = set(re.findall(r"^ -(\w) ", help_text, re.M)) | {"r", "K"}
    long_options = set(re.findall(r"(--[a-z-]+)", help_text))
    assert len(letters) > 30
    for letter in letters:
        assert re.search(rf"^ +-{letter}\b", page, re.M), f"-{letter}"
    for option in long_options:
        assert option in page
    signals = page[page.index("\nSIGNALS"):page.index("\nHAND-OVER")]
    for sig in ("SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGSEGV", "SIGABRT", "SIGPIPE"):
        assert re.search(rf"^ +(\S+, )?{sig}\b", signals, re.M), sig
    for path in ("/etc/trovan/trovan.xml", "/etc/trovan/trovan.sections.xml", "/etc/default/trovan",
                 "/var/log/trovan/access.log", "/etc/logrotate.d/trovan", "trovan.service"):
        assert path in page


@installable
def test_logrotate_renames_and_the_proxy_starts_new_files(installed, trovan, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    t = trovan("-l", "logs/trovan.log", "-a", str(logs / "access.log"))
    conf = (installed / "etc/logrotate.d/trovan").read_text()
    conf = (conf.replace("/var/log/trovan", str(logs)).replace("su trovan trovan", "su root root")
            .replace("systemctl kill --kill-whom=main --signal=USR1 trovan.service",
                     f"kill -USR1 {t.pid}"))
    (tmp_path / "logrotate.conf").write_text(conf)
    dry = subprocess.run(["logrotate", "-d", "-s", str(tmp_path / "state"), str(tmp_path / "logrotate.conf")],
                         capture_output=True, text=True, timeout=60)
    assert dry.returncode == 0 and "error" not in dry.stderr.lower(), dry.stderr
    r = subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "state"), str(tmp_path / "logrotate.conf")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: "Recieved Signal for Log Rotation" in t.stdout())
    t.signal(signal.SIGUSR2)
    assert t.wait_log("Received Test Signal for USR2")
    old = read_text(logs / "trovan.log.1")
    assert "started, pid" in old
    assert "started, pid" not in t.log()
    assert sorted(p.name for p in logs.iterdir()) == ["trovan.log", "trovan.log.1"]


# ---- configuration reference ----

def test_configuration_reference_is_made_from_the_section_file():
    made = subprocess.run([str(REPO / "scripts" / "confref"), "etc/trovan.sections.xml"], cwd=REPO,
                          capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    assert made.stdout == (REPO / "doc" / "configuration.md").read_text(), \
        "doc/configuration.md is stale: scripts/confref > doc/configuration.md"
    # every field with its type and default
    assert "| `port` | Port | INT | `3128` | TCP port to listen on. |" in made.stdout
    assert "## `network`" in made.stdout and "### List `listen`" in made.stdout
