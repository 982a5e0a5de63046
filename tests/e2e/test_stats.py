"""Statistics end to end: the performance log the daemon writes, and the Prometheus
endpoint as a scraper sees it."""
import base64
import re
import json
import pathlib
import subprocess
import urllib.parse
import urllib.request

import pytest

from conftest import CONFIG, _popen_pids, free_port, read_text, wait_for
from test_config import get_through, raw_request, start, status_of

LOGIN = ("admin", "s3cret-metrics")


def with_interface_login(password=LOGIN[1]):
    """The shipped document, its local entry's interface login unlocked."""
    text = pathlib.Path(CONFIG).read_text()
    return text.replace("<interface_password>!</interface_password>",
                        f"<interface_password>{password}</interface_password>", 1)


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def metrics(port, headers=()):
    return raw_request(port, "\r\n".join(
        ["GET http://trovan.cfg/metrics HTTP/1.0", "Host: trovan.cfg", *headers]) + "\r\n\r\n")


def test_performance_log_legend_once_then_63_columns(trovan, tmp_path):
    plog = tmp_path / "perf" / "performance.log"
    plog.parent.mkdir()
    start(trovan, tmp_path, with_interface_login(), "-r", str(plog), "-R", "1")
    assert wait_for(lambda: read_text(plog).count("\n") >= 3)
    lines = read_text(plog).splitlines()
    assert lines[0].startswith("Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , ")
    assert lines[0].endswith("User Time Delta , System Time Delta , Total Time Delta")
    assert sum(1 for l in lines if l.startswith("Time Stamp")) == 1
    for line in lines[1:3]:
        cells = line.split(",")
        assert len(cells) == 63, line
        assert len(cells[0]) == 14 and cells[0].isdigit()
    assert (plog.stat().st_mode & 0o777) == 0o640


def test_unopenable_performance_log_is_reported_once(trovan, tmp_path):
    missing = tmp_path / "no" / "such" / "dir" / "perf.log"
    t = start(trovan, tmp_path, with_interface_login(), "-r", str(missing), "-R", "1")
    assert t.wait_log(f"failed to open {missing}")
    # a few more intervals pass: still one report
    assert not wait_for(lambda: t.log().count(f"failed to open {missing}") > 1, timeout=3)


def test_metrics_need_the_interface_login(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    assert status_of(get_through(t.port, nginx.url("/hello.txt"))) == 200

    # no credentials, wrong ones: refused, nothing of the figures shown
    for headers in ((), (basic("admin", "wrong"),)):
        data = metrics(t.port, headers)
        assert status_of(data) == 403, data[:200]
        assert b"trovan_requests_total" not in data

    data = metrics(t.port, (basic(*LOGIN),))
    assert status_of(data) == 200, data[:300]
    head, body = data.split(b"\r\n\r\n", 1)
    assert b"Content-Type: text/plain; version=0.0.4" in head
    text = body.decode()
    assert "# TYPE trovan_requests_total counter" in text
    count = next(l for l in text.splitlines() if l.startswith('trovan_requests_total{protocol="http"}'))
    assert int(count.split()[1]) >= 1
    assert "127.0.0.1" not in text and "admin" not in text  # no host, user or client labels
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert LOGIN[1] not in t.log()


def test_prometheus_scrapes_through_the_proxy_with_basic_auth(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path / "proxy", with_interface_login())
    assert status_of(get_through(t.port, nginx.url("/hello.txt"))) == 200
    web = free_port()
    conf = tmp_path / "prometheus.yml"
    conf.write_text(f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: trovan
    proxy_url: http://127.0.0.1:{t.port}
    basic_auth:
      username: {LOGIN[0]}
      password: {LOGIN[1]}
    static_configs:
      - targets: ['trovan.cfg:80']
""")
    prom = subprocess.Popen(
        ["prometheus", f"--config.file={conf}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{web}"],
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.err", "wb"))
    _popen_pids.add(prom.pid)
    try:
        query = urllib.parse.quote('trovan_requests_total{protocol="http"}')

        def scraped():
            try:
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{web}/api/v1/query?query={query}", timeout=5) as r:
                    result = json.load(r)["data"]["result"]
            except (OSError, ValueError, KeyError):
                return None
            return result or None

        result = wait_for(scraped, timeout=60, interval=0.5)
        assert result, read_text(tmp_path / "prometheus.err")[-2000:]
        assert int(float(result[0]["value"][1])) >= 1
        assert result[0]["metric"]["job"] == "trovan"
    finally:
        prom.terminate()
        prom.wait(20)


def test_sigusr1_rotates_the_performance_log(trovan, tmp_path):
    import signal
    plog = tmp_path / "perf" / "performance.log"
    plog.parent.mkdir()
    t = start(trovan, tmp_path, with_interface_login(), "-r", str(plog), "-R", "1")
    assert wait_for(lambda: read_text(plog).count("\n") >= 2)
    t.signal(signal.SIGUSR1)
    rotated = lambda: [p for p in plog.parent.iterdir() if p.name.endswith("-performance.log")]
    assert wait_for(rotated)
    # the next line starts a new file with the legend
    assert wait_for(lambda: read_text(plog).count("\n") >= 2)
    assert read_text(plog).startswith("Time Stamp (YYYYMMDDhhmmss) , ")
    assert read_text(rotated()[0]).startswith("Time Stamp (YYYYMMDDhhmmss) , ")


def test_userstats_shows_the_entry_without_login(trovan, tmp_path, nginx):
    t = start(trovan, tmp_path, with_interface_login())
    assert status_of(get_through(t.port, nginx.url("/hello.txt"))) == 200
    data = raw_request(t.port, "GET http://trovan.cfg/userstats HTTP/1.0\r\nHost: trovan.cfg\r\n\r\n")
    assert status_of(data) == 200
    page = data.decode(errors="replace")
    assert "Top Menu" not in page and "Web interface login" not in page
    assert re.search(r"HTTP requests</td><td>[1-9]", page), page[-1500:]
