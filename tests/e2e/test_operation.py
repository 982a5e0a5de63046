"""Operating the daemon: start-up that fails loudly, the configuration check,
log records and rotation, and the hand-over to a new instance under load."""
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import (REPO, SECTIONS, SHIPPED_CONFIG, TROVAN_BIN, free_port, listening_ports,
                      read_text, reap_orphans, run_trovan, trovan_env, wait_for)


def shipped_on(tmp_path, port, change=lambda text: text, name="trovan.xml"):
    """The shipped document with its listener on `port`, changed by `change`."""
    text = SHIPPED_CONFIG.read_text().replace("<port>3128</port>", f"<port>{port}</port>")
    path = tmp_path / name
    path.write_text(change(text))
    return path


FLAWS = {
    "misspelt section": (lambda t: t.replace("<network>", "<netwrk>").replace("</network>", "</netwrk>"),
                         ": unknown section element <netwrk>"),
    "misspelt field": (lambda t: re.sub(r"<port>(\d+)</port>", r"<prot>\1</prot>", t),
                       ", section network, element listen: unknown field <prot>"),
    "port out of range": (lambda t: re.sub(r"<port>\d+</port>", "<port>70000</port>", t),
                          ", section network, element listen: port must be 1 to 65535, "
                          "but it is given value 70000"),
    "trailing blank": (lambda t: t.replace("<address>127.0.0.1</address>", "<address>127.0.0.1 </address>"),
                       ", section network, element listen: address must be a dotted IPv4 address "
                       "or empty, but it is given value '127.0.0.1 '"),
    "IPv6 address": (lambda t: t.replace("<address>127.0.0.1</address>", "<address>::1</address>"),
                     ", section network, element listen: address must be a dotted IPv4 address "
                     "or empty, but it is given value '::1'"),
}


@pytest.mark.parametrize("mode", ["-f", "--check-config"])
@pytest.mark.parametrize("flaw", FLAWS)
def test_flawed_document_stops_start_up_and_fails_the_check(tmp_path, mode, flaw):
    change, message = FLAWS[flaw]
    conf = shipped_on(tmp_path, free_port(), change)
    log = tmp_path / "trovan.log"
    r = run_trovan(mode, "-c", str(conf), "-s", str(SECTIONS), "-l", str(log))
    assert r.returncode == 1
    assert f"configuration file {conf}{message}\n" in r.stderr
    assert "started, pid" not in read_text(log)
    assert "configuration OK" not in r.stdout


def test_listener_that_cannot_open_stops_start_up(tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        conf = shipped_on(tmp_path, port)
        r = run_trovan("-f", "-c", str(conf), "-s", str(SECTIONS), "-l", str(tmp_path / "log"))
    assert r.returncode == 1
    assert r.stderr == (f"configuration file {conf}, section network, element listen: "
                        f"cannot listen on 127.0.0.1:{port}: Address already in use\n")
    assert "started, pid" not in read_text(tmp_path / "log")


def test_second_instance_on_the_same_port_is_refused(trovan, tmp_path):
    port = free_port()
    conf = shipped_on(tmp_path, port)
    first = trovan("-c", str(conf))
    r = run_trovan("-f", "-c", str(conf), "-s", str(SECTIONS), "-l", str(tmp_path / "second.log"))
    assert r.returncode == 1
    assert f"cannot listen on 127.0.0.1:{port}: Address already in use" in r.stderr
    assert listening_ports(first.pid) == [port]


def test_command_line_listener_out_of_range_is_refused():
    r = run_trovan("-f", "-c", str(SHIPPED_CONFIG), "-s", str(SECTIONS), "-L", "127.0.0.1:70000")
    assert r.returncode == 1
    assert r.stderr == "-L 127.0.0.1:70000: the port must be 1 to 65535\n"


def test_daemon_start_returns_when_ready_or_with_the_daemon_failure(trovan, tmp_path):
    port = free_port()
    bad = shipped_on(tmp_path, port, FLAWS["port out of range"][0], "bad.xml")
    failed = trovan("-c", str(bad), daemon=True, wait=False)
    assert failed.launch_status == 1
    assert failed.stderr() == (f"configuration file {bad}, section network, element listen: "
                               "port must be 1 to 65535, but it is given value 70000\n")
    reap_orphans(2)

    good = trovan("-c", str(shipped_on(tmp_path, port)), daemon=True, wait=False)
    assert good.launch_status == 0 and good.stderr() == ""
    # ready means listening: no waiting here
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert good.wait_ready()


def test_help_version_and_unknown_options():
    r = run_trovan("--help")
    assert r.returncode == 0
    assert r.stderr.startswith("\nTrovan") and "Usage: " in r.stderr
    assert "invalid option" not in r.stderr
    r = run_trovan("--version")
    assert r.returncode == 0 and r.stdout.startswith("Trovan - VERSION - ")
    for option, message in [("-q", "unknown option -q"), ("--bogus", "unknown option --bogus"),
                            ("-c", "option -c needs a value")]:
        r = run_trovan("-f", "-s", str(SECTIONS), option)
        assert r.returncode == 2, option
        assert r.stderr.startswith(f"{TROVAN_BIN}: {message}\n"), r.stderr
        assert "Usage: " in r.stderr


def test_check_changes_nothing_beside_a_running_instance(trovan, tmp_path):
    port = free_port()
    conf = shipped_on(tmp_path, port)
    before = conf.read_bytes()
    running = trovan("-c", str(conf))
    log = tmp_path / "check.log"
    r = run_trovan("--check-config", "-c", str(conf), "-s", str(SECTIONS), "-l", str(log),
                   "-a", str(tmp_path / "access.log"))
    assert (r.returncode, r.stdout, r.stderr) == (0, "configuration OK\n", "")
    assert conf.read_bytes() == before
    assert not log.exists() and not (tmp_path / "access.log").exists()
    assert listening_ports(running.pid) == [port]


# ---- log files ----

def proxy_get(port, url):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def test_every_record_ends_with_its_newline_and_the_extended_date_has_its_zone(trovan, nginx,
                                                                                 tmp_path):
    port = free_port()
    t = trovan("-L", f"127.0.0.1:{port}", "-a", "access.log", "-e", "extended.log",
               env={"TZ": "XYZ-2"})  # two hours east of UTC
    for _ in range(2):
        assert proxy_get(port, nginx.url("/hello.txt")).startswith(b"HTTP/1.1 200")
    assert wait_for(lambda: read_text(tmp_path / "extended.log").count("\n") >= 3)
    for name in ("access.log", "extended.log", "trovan.log"):
        text = read_text(tmp_path / name)
        assert text.endswith("\n") and "\n\n" not in text, name
    access = read_text(tmp_path / "access.log").splitlines()
    assert access[0].startswith("#") and len(access) == 3
    # the second answer may come from the cache (revalidated)
    assert " TCP_MISS/200 " in access[1] and re.search(r" TCP_\w+/200 ", access[2])
    extended = read_text(tmp_path / "extended.log").splitlines()
    assert len(extended) == 3
    assert all(re.search(r" \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0200\] \"GET ", line)
               for line in extended[1:])
    t.stop()


def test_rotation_keeps_old_logs_by_default_up_to_the_bound(trovan, tmp_path):
    t = trovan("-N", "2")
    for i in range(3):
        t.signal(signal.SIGUSR1)
        t.signal(signal.SIGUSR2)  # handled after the rotation
        assert wait_for(lambda: t.stdout().count("Test Signal for USR2") == i + 1)
    kept = sorted(p.name for p in tmp_path.iterdir() if re.fullmatch(r"\d{14}-trovan\.log(\.\d+)?", p.name))
    assert len(kept) == 2, kept
    # the newest two: the first file, with the start-up line, is gone
    assert not any("started, pid" in read_text(tmp_path / name) for name in kept)
    assert "Test Signal for USR2" in t.log()


# ---- hand-over ----

def wrk_through(port, target, seconds, connections=8):
    env = dict(os.environ, TARGET=target)
    return subprocess.Popen(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "20s", "-s",
                             str(REPO / "bench" / "proxy.lua"), f"http://127.0.0.1:{port}/"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def reload(pidfile, args):
    old = int(read_text(pidfile))
    r = subprocess.run([str(REPO / "scripts" / "trovan-reload"), str(old), TROVAN_BIN, *args],
                       env=trovan_env({"TROVAN_RELOAD_DRAIN": "20"}), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    new = int(read_text(pidfile))
    assert new != old
    return old, new


def test_hand_over_under_load_refuses_and_cuts_nothing(trovan, nginx, tmp_path):
    port = free_port()
    conf = shipped_on(tmp_path, port)
    args = ["-c", str(conf), "-s", str(SECTIONS), "-l", str(tmp_path / "trovan.log"),
            "-a", str(tmp_path / "access.log"), "-p", str(tmp_path / "trovan.pid")]
    first = trovan(*args, daemon=True, defaults=False)
    load = wrk_through(port, nginx.url("/hello.txt"), 10)
    time.sleep(2)
    old, second = reload(first.pidfile, args)
    assert wait_for(lambda: not os.path.exists(f"/proc/{old}") or
                    read_text(f"/proc/{old}/stat").split(") ")[1].startswith("Z"), 30)
    time.sleep(1)
    old, third = reload(first.pidfile, args)
    assert old == second
    out, err = load.communicate(timeout=60)
    assert "Socket errors" not in out, out
    assert "Non-2xx" not in out, out
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    assert requests > 0
    # every answered request is in the shared access log (wrk leaves the
    # ones still running at its end uncounted)
    assert wait_for(lambda: len(re.findall(r" TCP_\w+/200 ", read_text(tmp_path / "access.log")))
                    >= requests)
    assert listening_ports(third) == [port]
    os.kill(third, signal.SIGTERM)
    reap_orphans(0, timeout=0)


def test_failed_hand_over_keeps_the_old_instance(trovan, tmp_path):
    port = free_port()
    conf = shipped_on(tmp_path, port)
    args = ["-c", str(conf), "-s", str(SECTIONS), "-l", str(tmp_path / "trovan.log"),
            "-p", str(tmp_path / "trovan.pid")]
    first = trovan(*args, daemon=True, defaults=False)
    bad = ["-c", str(shipped_on(tmp_path, port, FLAWS["misspelt field"][0], "bad.xml"))] + args[2:]
    r = subprocess.run([str(REPO / "scripts" / "trovan-reload"), str(first.pid), TROVAN_BIN, *bad],
                       env=trovan_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert "unknown field <prot>" in r.stderr
    assert f"{first.pid} keeps serving" in r.stderr
    assert read_text(first.pidfile) == f"{first.pid}\n"
    assert listening_ports(first.pid) == [port]


def test_service_manager_hears_ready_from_the_serving_process(trovan, tmp_path):
    # what systemd's Type=notify listens for: READY=1 with the main pid, once
    # the listeners are open
    path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(str(path))
        manager.settimeout(30)
        port = free_port()
        t = trovan("-c", str(shipped_on(tmp_path, port)), daemon=True,
                   env={"NOTIFY_SOCKET": str(path)})
        message = manager.recv(4096).decode()
    assert message == f"READY=1\nMAINPID={t.pid}"
    assert listening_ports(t.pid) == [port]
