"""Start-up, command line, pid file, signals and log rotation of the daemon."""
import gzip
import os
import pathlib
import re
import signal
import subprocess
import tempfile
import urllib.request

import pytest

from conftest import CONFIG, SECTIONS, read_text, reap_orphans, run_trovan, wait_for

HELP_LINES = [
    "Usage: ",
    " -c <file>            : location of config file (required)\n",
    " -s <file>            : location of section file (required)\n",
    " -x <pam>             : set the file containing PAM directives (default: trovan) \n",
    " -P <size:age>        : set the maximum size and age of the password_cache (default: 8111:600)\n",
    " -d <level>           : set log level (default: 134217727)\n\n",
    " 134217728 = debug\n",
    "         1 = requests\n",
]

STAMPED = r"\d{14}-trovan\.log"


def test_no_argument_prints_help_and_exits_0():
    r = run_trovan()
    assert r.returncode == 0
    for line in HELP_LINES:
        assert line in r.stderr


def test_version_line():
    r = run_trovan("-v")
    assert r.returncode == 0
    assert re.fullmatch(r"Trovan - VERSION - \S+ - BUILD - \d{8}\n", r.stdout), r.stdout


@pytest.mark.parametrize("args", [
    ["-L", "192.168.100.1000:3128"],     # 16 characters before ':'
    ["-L", "3128"],                      # no ':'
    ["-M", "h" * 256 + ":8080"],         # host too long
    ["-P", "100"],                       # no ':'
])
def test_bad_option_prints_help_and_exits_1(args):
    r = run_trovan("-f", *args, "-c", str(CONFIG), "-s", str(SECTIONS))
    assert r.returncode == 1
    assert "Usage: " in r.stderr


@pytest.mark.parametrize("args, message", [
    ([], "config file option missing\n"),
    (["-c", str(CONFIG)], "section file option missing\n"),
    (["-c", "/nonexistent/trovan.xml", "-s", str(SECTIONS)], "couldn't stat /nonexistent/trovan.xml\n"),
    (["-c", str(CONFIG), "-s", "/nonexistent/sections.xml"], "couldn't stat /nonexistent/sections.xml\n"),
])
def test_missing_files_are_refused(args, message):
    r = run_trovan("-f", *args)
    assert r.returncode == 1
    assert r.stderr == message


def test_slave_starts_without_config_file(trovan):
    t = trovan("-M", "127.0.0.1:1")
    assert "-c" not in t.cmd


def test_configuration_url_is_not_a_file_to_stat(tmp_path):
    # fetched by the configuration loader, so start-up does not stat it; with
    # nothing answering there, the load fails and start-up stops
    r = run_trovan("-f", "-c", "http://127.0.0.1:1/trovan.xml", "-s", str(SECTIONS),
                   "-l", str(tmp_path / "log"))
    assert r.returncode == 1
    assert "couldn't stat" not in r.stderr
    assert "failed to load configuration http://127.0.0.1:1/trovan.xml" in r.stderr


def test_foreground_logs_to_stdout_and_sigterm_exits_0(trovan):
    t = trovan()
    assert "advice: Trovan " in t.stdout()
    t.signal(signal.SIGTERM)
    assert t.wait_exit() == 0
    assert "Received TERM Signal to EXIT" in t.log()


def test_daemon_writes_pid_file_and_sigterm_removes_it(trovan):
    t = trovan(daemon=True)
    assert t.launch_status == 0
    assert read_text(t.pidfile) == f"{t.pid}\n"
    # The command line no longer shows the options.
    cmdline = pathlib.Path(f"/proc/{t.pid}/cmdline").read_bytes().split(b"\0")
    assert b"-p" not in cmdline and str(t.pidfile).encode() not in cmdline
    t.signal(signal.SIGTERM)
    assert t.wait_exit() == 0
    assert not t.pidfile.exists()


def test_live_pid_file_stops_second_daemon_with_status_1(trovan, tmp_path):
    first = trovan(daemon=True)
    reap_orphans(1)  # the first daemon's intermediate process
    second = trovan("-l", "second.log", daemon=True, wait=False)
    # the starting process waits for the daemon and leaves with its status
    assert second.launch_status == 1
    assert second.stderr() == f"pid file {first.pidfile} names the running process {first.pid}\n"
    # intermediate process exits 0, the daemon proper 1
    assert sorted(reap_orphans(2)) == [0, 1]
    assert read_text(first.pidfile) == f"{first.pid}\n"
    assert os.path.exists(f"/proc/{first.pid}")
    assert "started, pid" not in read_text(tmp_path / "second.log")


def test_stale_pid_file_is_replaced(trovan, tmp_path):
    dead = subprocess.Popen(["true"])
    dead.wait()
    (tmp_path / "trovan.pid").write_text(f"{dead.pid}\n")
    t = trovan(daemon=True)
    assert read_text(t.pidfile) == f"{t.pid}\n"
    assert t.pid != dead.pid


def test_relative_paths_of_a_daemon_stay_in_the_start_directory(trovan, tmp_path):
    t = trovan("-l", "rel.log", "-p", "rel.pid", daemon=True)
    assert (tmp_path / "rel.pid").read_text() == f"{t.pid}\n"
    assert "started, pid" in read_text(tmp_path / "rel.log")


@pytest.mark.parametrize("sig, message", [
    (signal.SIGUSR2, "Received Test Signal for USR2"),
    (signal.SIGHUP, "Received HUP Signal for cleaning cache and closing all FDs"),
])
def test_informational_signals_keep_the_process_running(trovan, sig, message):
    t = trovan()
    t.signal(sig)
    assert t.wait_log(message)
    assert t.proc.poll() is None


@pytest.mark.parametrize("sig, message", [
    (signal.SIGABRT, "Received Signal for IOT trap"),
    (signal.SIGSEGV, "Received Signal for Segmentation violation"),
])
def test_fault_signals_write_trace_and_exit_non_zero(trovan, sig, message):
    t = trovan()
    t.signal(sig)
    assert t.wait_exit() == 1
    log = t.log()
    assert message in log
    assert "trovan" in log.split("started, pid")[1]  # back-trace frames name the binary


def test_fault_in_daemon_removes_its_pid_file(trovan):
    t = trovan(daemon=True)
    t.signal(signal.SIGSEGV)
    assert t.wait_exit() == 1
    assert not t.pidfile.exists()


def test_foreground_leaves_a_pid_file_it_did_not_write(trovan, tmp_path):
    other = tmp_path / "other.pid"
    other.write_text("1\n")
    t = trovan("-p", str(other))
    t.signal(signal.SIGTERM)
    assert t.wait_exit() == 0
    assert other.read_text() == "1\n"


def rotated(tmp_path, pattern):
    return sorted(p for p in tmp_path.iterdir() if re.fullmatch(pattern, p.name))


@pytest.mark.parametrize("mode, pattern", [
    ("0", None),
    ("1", STAMPED + r"\.gz"),
    ("2", STAMPED),
])
def test_sigusr1_rotates_logs_by_mode(trovan, tmp_path, mode, pattern):
    t = trovan("-j", mode)
    t.signal(signal.SIGUSR1)
    assert wait_for(lambda: "Recieved Signal for Log Rotation" in t.stdout())
    # Signals are handled one after another: when USR2 shows, rotation is done.
    t.signal(signal.SIGUSR2)
    assert wait_for(lambda: "Received Test Signal for USR2" in t.stdout())
    current = t.log()
    assert "Received Test Signal for USR2" in current
    assert "started, pid" not in current  # a new file
    if pattern is None:
        assert rotated(tmp_path, r".*trovan\.log.*") == [t.logfile]
        return
    files = rotated(tmp_path, pattern)
    assert len(files) == 1, list(tmp_path.iterdir())
    if mode == "1":
        assert subprocess.run(["gzip", "-t", str(files[0])]).returncode == 0
        text = gzip.decompress(files[0].read_bytes()).decode()
        assert not rotated(tmp_path, STAMPED)  # the plain copy is gone
    else:
        text = files[0].read_text()
    assert "started, pid" in text
    assert "Recieved Signal for Log Rotation" in text


def test_size_limit_rotates_while_running(trovan, tmp_path):
    t = trovan("-j", "2", "-J", "200")
    for i in range(4):
        t.signal(signal.SIGUSR2)  # pending signals merge: one at a time
        assert wait_for(lambda: t.stdout().count("Test Signal for USR2") == i + 1)
    assert wait_for(lambda: len(rotated(tmp_path, STAMPED + r"(\.\d+)?")) >= 1)
    for f in rotated(tmp_path, STAMPED + r"(\.\d+)?"):
        assert f.stat().st_size >= 200


def test_nginx_fixture_serves_files_and_gzips_text(nginx):
    with urllib.request.urlopen(nginx.url("/big.bin")) as r:
        assert r.read() == nginx.files["big.bin"]
    req = urllib.request.Request(nginx.url("/hello.txt"), headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req) as r:
        assert r.headers["Content-Encoding"] == "gzip"
        assert gzip.decompress(r.read()) == nginx.files["hello.txt"]


def proc_ids(pid):
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields


@pytest.mark.skipif(os.geteuid() != 0, reason="switching user needs root")
def test_daemon_switches_group_and_user_before_writing_pid_file(trovan):
    # the new user writes the log and the pid file here
    with tempfile.TemporaryDirectory(prefix="trovan-user-") as d:
        os.chmod(d, 0o777)
        t = trovan("-u", "nobody", "-g", "nogroup", daemon=True, workdir=d)
        check_switched(t)
        t.stop()


def check_switched(t):
    ids = proc_ids(t.pid)
    assert ids["Uid"][0] == "65534" and ids["Gid"][0] == "65534"
    assert ids["Groups"] in ([], ["65534"])  # root's supplementary groups are gone
    assert t.pidfile.stat().st_uid == 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="switching user needs root")
@pytest.mark.parametrize("args, message", [
    (["-u", "no-such-user-trovan"], "getpwnam: unknown user\n"),
    (["-g", "no-such-group-trovan"], "getgrnam: unknown group\n"),
])
def test_unknown_user_or_group_is_refused(args, message):
    r = run_trovan("-f", "-c", str(CONFIG), "-s", str(SECTIONS), *args)
    assert r.returncode == 1
    assert r.stderr == message
