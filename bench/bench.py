"""Trovan benchmarks, run side by side in one invocation.

  throughput: wrk with 50 keep-alive connections against nginx directly,
              through Trovan, squid and Apache Traffic Server (caching off),
              for 1 KiB, 64 KiB and 1 MiB files (the paths take turns for
              --rounds rounds; the median run is reported), plus a 100 MiB
              CONNECT transfer (median of five). Afterwards, short separate
              1 KiB runs per proxy count its system calls per request, once
              under `strace -c -f` and once with `perf stat`, which does not
              slow the calls down (kept apart, so that counting does not slow
              the timed runs).
  limitgroup: two sockets sharing one 100 KB/s budget; how fast they move together.
  stats: one request's statistics increments (99 hosts, 2 threads) in CPU per request,
    the cost of one /stats and one /metrics page, and the memory of 10,000 hosts.
  relayfloor: 1 KiB and 64 KiB requests directly, through Trovan and
              through a bare relay with one blocking thread per client and
              no work of its own (bench/blockingrelay.cpp): how far the
              thread-per-client model itself goes on this machine.
  virusscan:  64 KiB and 1 MiB downloads scanned by one clamd: through
              Trovan (its ClamAV connector, TCP) and through squid handing
              the bodies to c-icap's virus_scan service (clamd module,
              local socket); also how many of Trovan's scans used a pooled
              clamd session, and Trovan's peak resident memory before and
              after the 1 MiB run.
  filters:    the same Trovan twice, once with the MIME, keyword, redirect
              and rewrite sections off and once with 20 keyword rules, a
              body rewrite rule and 50 redirect rules that never match:
              1 MiB HTML pages (MB/s, CPU per page) and 1 KiB requests
              (req/s), with the ratio of each to the run with the sections off.
  cachehits:  hits of 1 KiB, 64 KiB and 1 MiB objects, all warm, from
              Trovan's cache and from Traffic Server's (256 MB RAM cache),
              beside nginx directly (wrk, 50 connections, median of
              --rounds): req/s, p99, CPU per request, resident memory, and
              how many requests still reached the origin.
  cachestore: the cache store's own costs, all against nginx with 1 KiB
              files: (a) stored misses (every request a new URL, so each
              one is written to the store) beside the same misses with
              caching off (median of --rounds, ratio of the rates); (b) hit
              p99 of one warm object while the store is cleaned (a store
              limit below what it holds, cleaning allowed every second,
              64 KiB misses filling it meanwhile) beside a store that is
              never cleaned under the same load; (c) restart after kill -9
              with --objects journaled objects: seconds from the start to
              the first HIT; (d) Trovan's anonymous resident memory
              (RssAnon: everything but the mapped object files) with those
              objects loaded.
  idle:       parks many idle keep-alive clients and reports the thread
              count and resident memory they cost.
  slowheaders: 1 KiB requests through Trovan (wrk, 50 connections, median of
              --rounds) alone and beside --clients clients that send their
              request header a line every few seconds and never finish it:
              the request rate with them as a share of the rate without,
              and Trovan's threads and resident memory while they trickle.
  headers:    1 KiB requests through Trovan with both header and cookie
              filters on (20 deny rules, 5 insert rules, 10 cookie rules)
              beside the same Trovan with both off, for a plain response
              and one with 10 Set-Cookie fields: request rates, their ratio,
              and the CPU time per request the filters add.
  icap:       Trovan and squid against one c-icap echo service: 64 KiB
              responses through RESPMOD and 1 KiB requests through REQMOD
              (wrk, 50 connections, median of --rounds), the c-icap
              connections each proxy opened, and Trovan's peak RSS over 50
              concurrent 1 MiB RESPMOD exchanges.

Figures are printed with their ratio to the direct run (throughput) or to
the idle proxy (idle); for the two proxies, throughput also prints their CPU
time per request, which the machine's other load disturbs less than rates. Each proxy's access log is checked to prove that the
traffic went through it.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("TROVAN_BIN", os.path.join(ROOT, "build/release/trovan"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def start_nginx(d, cacheable=False):
    """cacheable: answers carry an hour of freshness and nginx logs every
    request (d/nginx-access.log), so that a caching run can show how few
    reached the origin."""
    port = free_port()
    www = os.path.join(d, "www")
    os.makedirs(www)
    for name, size in (("1k.bin", 1024), ("64k.bin", 65536), ("1m.bin", 1 << 20),
                       ("100m.bin", 100 << 20)):
        with open(os.path.join(www, name), "wb") as f:
            f.write(os.urandom(size))
    conf = os.path.join(d, "nginx.conf")
    # /1k-cookies.bin: 1k.bin with ten Set-Cookie fields.
    cookies = "\n".join(
        f'      add_header Set-Cookie "c{i}=value{i}; Domain=.site{i}.test; Path=/; '
        f'Expires=Fri, 01-Jan-2038 00:00:00 GMT; Secure; HttpOnly; SameSite=Lax";'
        for i in range(10))
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  log_format via "$http_via";
  {f"access_log {d}/nginx-access.log via;" if cacheable else "access_log off;"}
  {"expires 1h;" if cacheable else ""}
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp; uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  keepalive_requests 1000000;
  types {{ text/html html; }}
  server {{
    listen 127.0.0.1:{port}; root {www};
    location = /1k-cookies.bin {{
      alias {www}/1k.bin;
{cookies}
    }}
  }}
}}
""")
    os.makedirs(os.path.join(d, "tmp"))
    p = subprocess.Popen(["nginx", "-p", d, "-c", conf, "-g", "daemon off;"])
    wait_port(port)
    return p, port


def start_squid(d, extra=""):
    port = free_port()
    sd = os.path.join(d, "squid")
    os.makedirs(sd)
    shutil.chown(sd, "proxy", "proxy")
    conf = os.path.join(sd, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""
http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 0 MB
pid_filename {sd}/squid.pid
access_log stdio:{sd}/access.log
cache_log {sd}/cache.log
cache_store_log none
coredump_dir {sd}
icp_port 0
shutdown_lifetime 0 seconds
{extra}
""")
    p = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port(port, 40)
    return p, port, os.path.join(sd, "access.log")


def start_ats(d, cache=False):
    """Apache Traffic Server as a forward proxy with its cache off (with
    `cache`: on, 256 MB of RAM cache over a 512 MB cache file), from a run
    root of its own (configuration, logs, state and its cache file under the
    benchmark's directory); two event threads, fair on two cores."""
    port = free_port()
    root = os.path.join(d, "ats")
    for sub in ("var", "run", "log", "cache"):
        os.makedirs(os.path.join(root, sub))
    etc = os.path.join(root, "etc", "trafficserver")
    shutil.copytree("/etc/trafficserver", etc)
    with open(os.path.join(root, "runroot.yaml"), "w") as f:
        f.write(f"""prefix: {root}
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: {etc}
datadir: {root}/cache
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: {root}/var
runtimedir: {root}/run
logdir: {root}/log
cachedir: {root}/cache
""")
    with open(os.path.join(etc, "storage.config"), "w") as f:
        f.write(f"{root}/cache {'512M' if cache else '64M'}\n")
    with open(os.path.join(etc, "records.config"), "a") as f:
        f.write(f"""
CONFIG proxy.config.http.server_ports STRING {port}:ipv4:ip-in=127.0.0.1
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT 2
CONFIG proxy.config.http.cache.http INT {1 if cache else 0}
CONFIG proxy.config.cache.ram_cache.size INT {256 << 20 if cache else -1}
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.admin.user_id STRING #-1
""")
    p = subprocess.Popen(["traffic_server", f"--run-root={root}/runroot.yaml"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, 40)
    return p, port


def start_trovan(d, extra=(), icap=None, edit=None, cache=False):
    """edit: a function applied to the configuration text; cache: caching on,
    with a store in d and objects fresh for an hour."""
    port = free_port()
    logs = os.path.join(d, "trovan-logs")
    os.makedirs(logs, exist_ok=True)
    access = os.path.join(logs, "access.log")
    # The CONNECT run tunnels to the nginx port: a copy of the shipped
    # configuration opens the CONNECT port range for it.
    with open(os.path.join(ROOT, "etc/trovan.xml")) as f:
        text = f.read()
    text = re.sub(r"<cportrange>[^<]*</cportrange>", "<cportrange></cportrange>", text)
    # Every proxy is measured with its cache off, as squid and Traffic Server
    # are, except in the cache-hit run.
    if cache:
        text = re.sub(r"<directory>run/cache</directory>",
                      f"<directory>{d}/trovan-store</directory>", text)
        text = re.sub(r"<memsize>[^<]*</memsize>", "<memsize>256M</memsize>", text)
        for name in ("maxage", "defaultage"):
            text = re.sub(rf"<{name}>0</{name}>", f"<{name}>3600</{name}>", text)
    else:
        text = re.sub(r"(<cache>\s*<enabled>)true(</enabled>)", r"\1false\2", text, count=1)
    # Only the port given with -L: the shipped listener on 3128 would keep a
    # second Trovan (or anyone else's on that port) from starting.
    text = re.sub(r"(<listen>\s*<enabled>)true(</enabled>)", r"\1false\2", text)
    if icap:
        # (port, mode): one rule for the echo service
        text = re.sub(r"<icap>.*?</icap>", f"""<icap><enabled>true</enabled><servers>
<enabled>true</enabled><comment>echo</comment><profiles></profiles><host>127.0.0.1</host>
<service>/echo</service><port>{icap[0]}</port><mode>{icap[1]}</mode><bypass>false</bypass>
</servers></icap>""", text, flags=re.S)
    if edit:
        text = edit(text)
    conf = os.path.join(d, "trovan.xml")
    with open(conf, "w") as f:
        f.write(text)
    args = [BIN, "-f", "-s", os.path.join(ROOT, "etc/trovan.sections.xml"),
            "-c", conf, "-l", os.path.join(logs, "trovan.log"),
            "-a", access, "-L", f"127.0.0.1:{port}",
            # keep logs rotated for size, so that every record can be counted
            "-j", "2", *extra]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return p, port, access


def start_c_icap(d):
    """c-icap with the echo service, as nobody when started as root."""
    port = free_port()
    cd = os.path.join(d, "c-icap")
    os.makedirs(os.path.join(cd, "tmp"))
    with open(os.path.join(cd, "c-icap.conf"), "w") as f:
        f.write(f"""PidFile {cd}/c-icap.pid
CommandsSocket {cd}/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 1
MaxServers 2
MinSpareThreads 10
MaxSpareThreads 100
ThreadsPerChild 100
Port 127.0.0.1:{port}
TmpDir {cd}/tmp
MaxMemObject 4194304
DebugLevel 0
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog {cd}/server.log
AccessLog {cd}/access.log
Service echo srv_echo.so
""")
    kwargs = {}
    if os.geteuid() == 0:
        for root, dirs, files in os.walk(cd):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                shutil.chown(name, "nobody", "nogroup")
        kwargs = {"user": "nobody", "group": "nogroup", "extra_groups": []}
    p = subprocess.Popen(["c-icap", "-N", "-f", os.path.join(cd, "c-icap.conf")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    wait_port(port)
    return p, port, os.path.join(cd, "access.log")


def icap_connections(icap_port, pid):
    """Connections of process pid to the ICAP port right now (ss)."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", f"( dport = :{icap_port} )"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if f"pid={pid}," in l])


def stop_all(procs):
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def parse_latency(text, pct):
    m = re.search(rf"^\s*{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if not m:
        return float("nan")
    v, unit = float(m.group(1)), m.group(2)
    return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v


def cpu_seconds(pid):
    """User and system CPU time of a process (all its threads, live and gone)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url_port, target, seconds, proxied, pid=None, script="proxy.lua", env=None,
        connections=50):
    """One wrk run; with `pid`, also that process's CPU time per request (µs),
    a figure the machine's other load disturbs less than the request rate."""
    env = dict(os.environ, TARGET=target, **(env or {}))
    cmd = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if proxied:
        cmd += ["-s", os.path.join(ROOT, "bench", script), f"http://127.0.0.1:{url_port}/"]
    else:
        cmd += [target]
    cpu_before = cpu_seconds(pid) if pid else 0.0
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu_before if pid else 0.0
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out)
    mbs = float(m.group(1)) * {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1, "GB": 1024}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"requests": requests, "rps": rps, "mbs": mbs, "p50": parse_latency(out, 50), "p99": parse_latency(out, 99),
            "non2xx": int(errors.group(1)) if errors else 0,
            "cpu_us": cpu * 1e6 / requests if pid and requests else None}


def median_runs(oport, target, proxies, args):
    """The paths take turns for a few rounds; each figure is the run with the
    median request rate, so that a slow moment of the machine does not decide
    a ratio. Refusals count over every run, not just the median one."""
    runs = {"direct": []}
    runs.update({label: [] for label, _, _ in proxies})
    for _ in range(max(1, args.rounds)):
        runs["direct"].append(wrk(oport, target, args.seconds, False))
        for label, proc, port in proxies:
            runs[label].append(wrk(port, target, args.seconds, True, proc.pid))
    median = {k: sorted(v, key=lambda r: r["rps"])[len(v) // 2] for k, v in runs.items()}
    for k, v in runs.items():
        median[k] = dict(median[k], non2xx=sum(r["non2xx"] for r in v))
    return median


def print_header(mbs_ratio):
    """The column titles of a table of median wrk runs beside the direct one."""
    print(f"{'file':8} {'path':7} {'req/s':>10} {'MB/s':>9} {'p50 ms':>8} {'p99 ms':>8} "
          f"{'rps/direct':>10}" + (f" {'MB/s/direct':>11}" if mbs_ratio else "") +
          f" {'non-2xx':>7} {'cpu us/req':>10}")


def print_rows(name, median, mbs_ratio):
    """One line per path of a file's median runs (see median_runs)."""
    direct = median["direct"]
    for label, r in median.items():
        cpu = f"{r['cpu_us']:10.1f}" if r["cpu_us"] is not None else f"{'-':>10}"
        print(f"{name:8} {label:7} {r['rps']:10.0f} {r['mbs']:9.1f} {r['p50']:8.2f} "
              f"{r['p99']:8.2f} {r['rps'] / direct['rps']:10.2f}" +
              (f" {r['mbs'] / direct['mbs']:11.2f}" if mbs_ratio else "") +
              f" {r['non2xx']:7d} {cpu}")


def syscalls_per_request(pid, port, target, seconds=2, counter="strace"):
    """System calls of a process per proxied request over a short wrk run of
    its own (these runs are not timed). counter "strace": `strace -c -f`,
    which slows every call so much that a keep-alive client's next request
    is mostly there already when the proxy looks for it; "perf": the
    raw_syscalls:sys_enter count of `perf stat`, which leaves the timing as
    it is (needs the right to trace the process)."""
    out = tempfile.mktemp(prefix=f"{counter}-", suffix=".txt")
    if counter == "perf":
        cmd = ["perf", "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "-o", out,
               "-p", str(pid)]
    else:
        cmd = ["strace", "-c", "-f", "-o", out, "-p", str(pid)]
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached to every thread
    try:
        r = wrk(port, target, seconds, True)
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(30)
    total = 0
    try:
        with open(out) as f:
            for line in f:
                if counter == "perf" and "raw_syscalls:sys_enter" in line:
                    total = int(line.split(",")[0])
                elif counter != "perf" and line.rstrip().endswith(" total"):
                    total = int(line.split()[3])
        os.unlink(out)
    except (OSError, ValueError, IndexError):
        return float("nan")
    return total / r["requests"] if r["requests"] and total else float("nan")


def connect_transfer(proxy_port, origin_port, path="/100m.bin"):
    """Downloads through a CONNECT tunnel (or directly when proxy_port is None); MB/s."""
    port = proxy_port or origin_port
    s = socket.create_connection(("127.0.0.1", port), 10)
    if proxy_port:
        s.sendall(f"CONNECT 127.0.0.1:{origin_port} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n\r\n".encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("tunnel closed")
            buf += chunk
        if not re.match(rb"HTTP/1\.[01] 2\d\d", buf):
            raise RuntimeError("tunnel refused: %r" % buf[:80])
    start = time.time()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    total = 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    elapsed = time.time() - start
    s.close()
    return total / 1048576 / elapsed


def count_lines(path):
    """Lines of a log file, with those of its rotated copies (the proxy renames
    a full log to <time stamp>-<name>, and may compress it)."""
    import glob
    import gzip
    total = 0
    d, name = os.path.split(path)
    for p in [path] + glob.glob(os.path.join(d, f"*-{name}")) + glob.glob(os.path.join(d, f"*-{name}.gz")):
        try:
            opener = gzip.open if p.endswith(".gz") else open
            with opener(p, "rb") as f:
                total += sum(1 for _ in f)
        except OSError:
            pass
    return total


def throughput(args, d):
    nginx, oport = start_nginx(d)
    squid, sport, saccess = start_squid(d)
    trovan, tport, taccess = start_trovan(d)
    proxies = [("trovan", trovan, tport), ("squid", squid, sport)]
    procs = [trovan, squid, nginx]
    if shutil.which("traffic_server"):
        ats, aport = start_ats(d)
        proxies.append(("ats", ats, aport))
        procs.insert(0, ats)
    else:
        print("traffic_server not installed (scripts/deps): no Traffic Server figures")
    try:
        rows = []
        for name in ("1k.bin", "64k.bin", "1m.bin"):
            target = f"http://127.0.0.1:{oport}/{name}"
            rows.append((name, median_runs(oport, target, proxies, args)))
        # One 100 MiB transfer lasts a fraction of a second: alternate the two
        # paths a few times and take each one's median.
        runs_d, runs_t = [], []
        for _ in range(5):
            runs_d.append(connect_transfer(None, oport))
            runs_t.append(connect_transfer(tport, oport))
        conn_direct = sorted(runs_d)[len(runs_d) // 2]
        conn_trovan = sorted(runs_t)[len(runs_t) // 2]
        rss = {label: proc_status(proc.pid, "VmHWM") / 1024 for label, proc, _ in proxies}
        # Counted after the timed runs (the access log check below counts
        # these requests too).
        calls, perf_calls = {}, {}
        target = f"http://127.0.0.1:{oport}/1k.bin"
        if shutil.which("strace") and not args.no_strace:
            for label, proc, port in proxies:
                calls[label] = syscalls_per_request(proc.pid, port, target)
        if shutil.which("perf") and not args.no_strace:
            for label, proc, port in proxies:
                perf_calls[label] = syscalls_per_request(proc.pid, port, target, counter="perf")
        print_header(mbs_ratio=True)
        for name, median in rows:
            print_rows(name, median, mbs_ratio=True)
            via_t = median["trovan"]
            for label, _, _ in proxies[1:]:
                other = median[label]
                ratio_cpu = (f", cpu/req {via_t['cpu_us'] / other['cpu_us']:.2f}"
                             if via_t["cpu_us"] and other["cpu_us"] else "")
                print(f"{name:8} trovan/{label} req/s: {via_t['rps'] / other['rps']:.2f}, "
                      f"p99 {via_t['p99'] / other['p99']:.2f}{ratio_cpu}")
        print(f"CONNECT 100 MiB (median of 5): direct {conn_direct:.1f} MB/s, "
              f"trovan {conn_trovan:.1f} MB/s, ratio {conn_trovan / conn_direct:.2f}")
        print("peak RSS: " + ", ".join(f"{label} {v:.1f} MiB" for label, v in rss.items()))
        if calls:
            print("system calls per 1 KiB request (strace -c -f, separate 2 s run): " +
                  ", ".join(f"{label} {v:.1f}" for label, v in calls.items()))
        if perf_calls:
            print("system calls per 1 KiB request (perf stat, untraced timing, separate 2 s run): " +
                  ", ".join(f"{label} {v:.1f}" for label, v in perf_calls.items()))
        print(f"access log lines: trovan {count_lines(taccess)}, squid {count_lines(saccess)}")
    finally:
        stop_all(procs)


def idle(args, d):
    raise_nofile()
    nginx, oport = start_nginx(d)
    trovan, tport, taccess = start_trovan(d, ["-C", "1"])
    try:
        time.sleep(1)
        base_threads = proc_status(trovan.pid, "Threads")
        base_rss = proc_status(trovan.pid, "VmRSS")
        clients = []
        req = (f"GET http://127.0.0.1:{oport}/1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{oport}\r\n"
               f"Connection: keep-alive\r\n\r\n").encode()
        for i in range(args.clients):
            s = socket.create_connection(("127.0.0.1", tport), 10)
            s.sendall(req)
            clients.append(s)
        for s in clients:
            s.settimeout(30)
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(65536)
        time.sleep(args.settle)
        threads = proc_status(trovan.pid, "Threads")
        rss = proc_status(trovan.pid, "VmRSS")
        print(f"idle keep-alive clients: {len(clients)}")
        print(f"threads: before {base_threads}, with clients parked {threads}")
        print(f"resident memory: before {base_rss} KiB, after {rss} KiB, "
              f"{(rss - base_rss) / len(clients):.2f} KiB per parked connection")
        for s in clients:
            s.close()
    finally:
        stop_all([trovan, nginx])


def slowheaders(args, d):
    raise_nofile()
    nginx, oport = start_nginx(d)
    # The header time-out outlasts the runs: the slow clients stay all along.
    # Only -L listens (the shipped port may be taken on a shared machine).
    def edit(text):
        text = text.replace("<headertimeout>0</headertimeout>", "<headertimeout>3600</headertimeout>")
        return re.sub(r"(<listen>\s*<enabled>)true(</enabled>)", r"\1false\2", text)
    trovan, tport, taccess = start_trovan(d, edit=edit)
    target = f"http://127.0.0.1:{oport}/1k.bin"
    stop = threading.Event()
    try:
        time.sleep(1)
        alone = [wrk(tport, target, args.seconds, True, trovan.pid) for _ in range(max(1, args.rounds))]
        base_threads = proc_status(trovan.pid, "Threads")
        base_rss = proc_status(trovan.pid, "VmRSS")
        slow = []
        for _ in range(args.clients):
            s = socket.create_connection(("127.0.0.1", tport), 10)
            s.sendall(f"GET {target} HTTP/1.1\r\n".encode())
            s.setblocking(False)
            slow.append(s)

        def trickle():
            # every client sends one more line every 5 s, spread evenly
            while not stop.is_set():
                start = time.monotonic()
                for i, s in enumerate(slow):
                    if stop.is_set():
                        return
                    try:
                        s.send(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
                    if i % 100 == 99:
                        time.sleep(max(0.0, start + 5.0 * (i + 1) / len(slow) - time.monotonic()))
                time.sleep(max(0.0, start + 5.0 - time.monotonic()))

        feeder = threading.Thread(target=trickle, daemon=True)
        feeder.start()
        time.sleep(args.settle)
        most_threads = proc_status(trovan.pid, "Threads")
        beside = []
        for _ in range(max(1, args.rounds)):
            beside.append(wrk(tport, target, args.seconds, True, trovan.pid))
            most_threads = max(most_threads, proc_status(trovan.pid, "Threads"))
        rss = proc_status(trovan.pid, "VmRSS")
        still_open = 0
        for s in slow:
            try:
                still_open += s.recv(1) != b""
            except BlockingIOError:
                still_open += 1
            except OSError:
                pass
        stop.set()
        feeder.join()
        a = sorted(alone, key=lambda r: r["rps"])[len(alone) // 2]
        b = sorted(beside, key=lambda r: r["rps"])[len(beside) // 2]
        print(f"slow-header clients: {len(slow)} ({still_open} still open at the end)")
        print(f"1k.bin req/s alone {a['rps']:.0f} (p99 {a['p99']:.2f} ms), beside them "
              f"{b['rps']:.0f} (p99 {b['p99']:.2f} ms): ratio {b['rps'] / a['rps']:.3f}")
        print(f"threads: before {base_threads}, most while they trickled {most_threads}")
        print(f"resident memory: before {base_rss} KiB, with them {rss} KiB, "
              f"{(rss - base_rss) / len(slow):.2f} KiB per slow client")
        for s in slow:
            s.close()
    finally:
        stop.set()
        stop_all([trovan, nginx])


def limitgroup(args, d):
    tool = os.path.join(os.path.dirname(BIN), "trovan_bench_limitgroup")
    subprocess.run([tool, "100000", str(args.seconds)], check=True)


def stats(args, d):
    tool = os.path.join(os.path.dirname(BIN), "trovan_bench_stats")
    subprocess.run([tool, "1000000"], check=True)


KEYWORDS = ["casino", "roulette", "jackpot", "poker", "lottery", "betting", "wager", "slots",
            "blackjack", "baccarat", "bingo", "sweepstake", "craps", "keno", "pachinko",
            "bookmaker", "parlay", "handicap", "croupier", "dealer"]


def filter_sections(text):
    """The four content sections switched on with rules that cost but do not block."""
    def rule(tag, fields):
        return f"<{tag}>" + "".join(f"<{k}>{v}</{k}>" for k, v in fields) + f"</{tag}>"
    keywords = "".join(rule("keywords", (("enabled", "true"), ("comment", ""), ("groups", ""),
                                         ("profiles", ""), ("mime", "^text/html"),
                                         ("keyword", word), ("score", "1")))
                       for word in KEYWORDS)
    redirects = "".join(rule("rule", (("enabled", "true"), ("comment", ""), ("groups", ""),
                                      ("profiles", ""),
                                      ("pattern", rf"^http://nomatch{i}\.example/(.*)$"),
                                      ("replacement", "/x/$1"), ("port", "-1"),
                                      ("send_redirect", "true"), ("encoding", ""),
                                      ("direction", "request")))
                        for i in range(50))
    rewrite = rule("rule", (("enabled", "true"), ("comment", ""), ("profiles", ""),
                            ("mime", "^text/html"), ("pattern", "colour"),
                            ("replacement", "color"), ("applies_to", "body")))
    sections = {
        "mime-filtering": "<enabled>true</enabled><allow_first>false</allow_first><template/>"
                          + rule("deny", (("enabled", "true"), ("comment", ""), ("groups", ""),
                                          ("profiles", ""), ("host", ""), ("file", ""),
                                          ("mime", "^video/"), ("template", ""))),
        "keywords-filtering": "<enabled>true</enabled><threshold>1000</threshold><template/>"
                              + keywords,
        "redirect": "<enabled>true</enabled>" + redirects,
        "rewrite": "<enabled>true</enabled>" + rewrite,
    }
    for name, inner in sections.items():
        text = re.sub(rf"<{name}>.*?</{name}>", lambda m, n=name, i=inner: f"<{n}>{i}</{n}>",
                      text, flags=re.S)
    return text


def filters(args, d):
    nginx, oport = start_nginx(d)
    # A page of words none of the keywords is, with a few words to rewrite.
    import random
    rnd = random.Random(1)
    words = []
    size = 0
    while size < (1 << 20):
        w = "colour" if rnd.random() < 0.001 else "".join(
            rnd.choice("abdefhimnoqtuvwxyz") for _ in range(rnd.randint(2, 9)))
        words.append(w)
        size += len(w) + 1
    with open(os.path.join(d, "www", "1m.html"), "w") as f:
        f.write(("<html><body>" + " ".join(words) + "</body></html>\n")[:(1 << 20)])
    d_off, d_on = os.path.join(d, "off"), os.path.join(d, "on")
    os.makedirs(d_off)
    os.makedirs(d_on)
    off, off_port, _ = start_trovan(d_off)
    on, on_port, on_access = start_trovan(d_on, edit=filter_sections)
    procs = [off, on, nginx]
    try:
        print(f"{'file':8} {'sections':8} {'req/s':>10} {'MB/s':>9} {'cpu us/req':>10} "
              f"{'rps/off':>8} {'MB/s/off':>8} {'non-2xx':>7}")
        for name in ("1m.html", "1k.bin"):
            target = f"http://127.0.0.1:{oport}/{name}"
            runs = {"off": [], "on": []}
            for _ in range(max(1, args.rounds)):
                runs["off"].append(wrk(off_port, target, args.seconds, True, off.pid))
                runs["on"].append(wrk(on_port, target, args.seconds, True, on.pid))
            median = {k: sorted(v, key=lambda r: r["rps"])[len(v) // 2] for k, v in runs.items()}
            base = median["off"]
            for label in ("off", "on"):
                r = median[label]
                print(f"{name:8} {label:8} {r['rps']:10.0f} {r['mbs']:9.1f} {r['cpu_us']:10.1f} "
                      f"{r['rps'] / base['rps']:8.2f} {r['mbs'] / base['mbs']:8.2f} "
                      f"{sum(x['non2xx'] for x in runs[label]):7d}")
        print(f"peak RSS: sections off {proc_status(off.pid, 'VmHWM') / 1024:.1f} MiB, "
              f"on {proc_status(on.pid, 'VmHWM') / 1024:.1f} MiB")
        print(f"access log lines (on): {count_lines(on_access)}")
    finally:
        stop_all(procs)


def relayfloor(args, d):
    nginx, oport = start_nginx(d)
    trovan, tport, _ = start_trovan(d)
    rport = free_port()
    relay = subprocess.Popen([os.path.join(os.path.dirname(BIN), "trovan_bench_blockingrelay"),
                              str(rport), str(oport)])
    procs = [trovan, relay, nginx]
    try:
        wait_port(rport)
        print(f"{'round':8} {'path':7} {'req/s':>10} {'MB/s':>9} {'rps/direct':>10} {'cpu us/req':>10}")
        for name in ("1k.bin", "64k.bin"):
            target = f"http://127.0.0.1:{oport}/{name}"
            for i in range(max(1, args.rounds)):
                rows = [("direct", wrk(oport, target, args.seconds, False)),
                        ("trovan", wrk(tport, target, args.seconds, True, trovan.pid)),
                        ("relay", wrk(rport, target, args.seconds, True, relay.pid))]
                direct = rows[0][1]["rps"]
                for label, r in rows:
                    cpu = f"{r['cpu_us']:10.1f}" if r["cpu_us"] is not None else f"{'-':>10}"
                    print(f"{name[:-4] + ' ' + str(i + 1):8} {label:7} {r['rps']:10.0f} "
                          f"{r['mbs']:9.1f} {r['rps'] / direct:10.2f} {cpu}")
    finally:
        stop_all(procs)


def filters_on(text):
    """Both filters on: 20 deny rules, 5 insert rules (header filter) and 10
    deny rules (cookie filter), none of which removes the benchmark's own
    fields or cookies: every field and cookie is tested against every rule."""
    def header(list_name, name, value, direction):
        return (f"<{list_name}><enabled>true</enabled><comment></comment><groups></groups>"
                f"<profiles></profiles><field_name>{name}</field_name>"
                f"<field_value>{value}</field_value><direction>{direction}</direction>"
                f"</{list_name}>")

    def cookie(i):
        ranges = "".join(f'<{t} active="false">{v}</{t}>' for t, v in (
            ("year", "1601,9999"), ("month", "january,december"), ("day", "1,31"),
            ("weekday", "sunday,saturday"), ("hour", "0,23"), ("minute", "0,59")))
        return (f"<deny><enabled>true</enabled><comment></comment><groups></groups>"
                f"<profiles></profiles>{ranges}<domain>tracker{i}\\.example$</domain>"
                f"<path></path><direction>both</direction><each_component>false</each_component>"
                f"</deny>")

    # Deny rules for both directions; fields inserted into requests (every
    # inserted field is also a log line).
    headers = "".join(header("deny", f"^X-Tracking-{i}$", "", "request,response")
                      for i in range(20))
    headers += "".join(header("insert", f"X-Bench-{i}", "yes", "request") for i in range(5))
    cookies = "".join(cookie(i) for i in range(10))
    text = re.sub(r"<header-filtering>.*?</header-filtering>",
                  "<header-filtering><enabled>true</enabled><allow_first>false</allow_first>"
                  + headers + "</header-filtering>", text, flags=re.S)
    return re.sub(r"<cookies-filtering>.*?</cookies-filtering>",
                  "<cookies-filtering><enabled>true</enabled><allow_first>false</allow_first>"
                  + cookies + "</cookies-filtering>", text, flags=re.S)


def headers(args, d):
    nginx, oport = start_nginx(d)
    os.makedirs(os.path.join(d, "off"))
    os.makedirs(os.path.join(d, "on"))
    extra = ["-d", str(args.loglevel)] if args.loglevel is not None else []
    plain, pport, _ = start_trovan(os.path.join(d, "off"), extra)
    filtered, fport, _ = start_trovan(os.path.join(d, "on"), extra, edit=filters_on)
    procs = [plain, filtered, nginx]
    try:
        print(f"{'file':16} {'filters':7} {'req/s':>10} {'p50 ms':>8} {'cpu us/req':>10}")
        for name in ("1k.bin", "1k-cookies.bin"):
            target = f"http://127.0.0.1:{oport}/{name}"
            runs = {"off": [], "on": []}
            for _ in range(max(1, args.rounds)):
                runs["off"].append(wrk(pport, target, args.seconds, True, plain.pid))
                runs["on"].append(wrk(fport, target, args.seconds, True, filtered.pid))
            median = {k: sorted(v, key=lambda r: r["rps"])[len(v) // 2] for k, v in runs.items()}
            for label in ("off", "on"):
                r = median[label]
                print(f"{name:16} {label:7} {r['rps']:10.0f} {r['p50']:8.2f} {r['cpu_us']:10.1f}")
            cpu = {k: sorted(r["cpu_us"] for r in v)[len(v) // 2] for k, v in runs.items()}
            print(f"{name:16} on/off req/s: {median['on']['rps'] / median['off']['rps']:.2f}, "
                  f"filter CPU per request: {cpu['on'] - cpu['off']:.1f} us "
                  f"(medians of {len(runs['on'])})")
    finally:
        stop_all(procs)


def icap(args, d):
    nginx, oport = start_nginx(d)
    cicap, iport, iaccess = start_c_icap(d)
    procs = [cicap, nginx]
    try:
        rows = []
        for mode, name in (("respmod", "64k.bin"), ("reqmod", "1k.bin")):
            squid_extra = f"""icap_enable on
icap_service echo_svc {mode}_precache bypass=0 icap://127.0.0.1:{iport}/echo
adaptation_access echo_svc allow all
"""
            squid, sport, _ = start_squid(os.path.join(d, mode), squid_extra)
            trovan, tport, _ = start_trovan(os.path.join(d, mode), icap=(iport, mode))
            procs += [squid, trovan]
            target = f"http://127.0.0.1:{oport}/{name}"
            runs = {"trovan": [], "squid": []}
            conns = {"trovan": 0, "squid": 0}
            for _ in range(max(1, args.rounds)):
                for label, port, p in (("trovan", tport, trovan), ("squid", sport, squid)):
                    runs[label].append(wrk(port, target, args.seconds, True, p.pid))
                    conns[label] = max(conns[label], icap_connections(iport, p.pid))
            median = {k: sorted(v, key=lambda r: r["rps"])[len(v) // 2] for k, v in runs.items()}
            rows.append((mode, name, median, conns))
            if mode == "respmod":
                # 50 concurrent 1 MiB downloads through RESPMOD: peak RSS growth
                before = proc_status(trovan.pid, "VmRSS") / 1024
                cmd = ["wrk", "-t2", "-c50", "-d5s", "-s", os.path.join(ROOT, "bench/proxy.lua"),
                       f"http://127.0.0.1:{tport}/"]
                subprocess.run(cmd, env=dict(os.environ, TARGET=f"http://127.0.0.1:{oport}/1m.bin"),
                               capture_output=True, check=True)
                peak = proc_status(trovan.pid, "VmHWM") / 1024
                rows.append(("rss", "1m.bin", before, peak))
            stop_all([trovan, squid])
        print(f"{'mode':8} {'file':8} {'path':7} {'req/s':>10} {'p99 ms':>8} {'non-2xx':>7} "
              f"{'cpu us/req':>10} {'icap conns':>10}")
        for row in rows:
            if row[0] == "rss":
                print(f"50 x 1 MiB RESPMOD: trovan RSS {row[2]:.1f} MiB before, peak {row[3]:.1f} MiB")
                continue
            mode, name, median, conns = row
            for label in ("trovan", "squid"):
                r = median[label]
                print(f"{mode:8} {name:8} {label:7} {r['rps']:10.0f} {r['p99']:8.2f} "
                      f"{r['non2xx']:7d} {r['cpu_us']:10.1f} {conns[label]:10d}")
            print(f"{mode:8} trovan/squid req/s: {median['trovan']['rps'] / median['squid']['rps']:.2f}")
        print(f"c-icap access log lines: {count_lines(iaccess)}")
    finally:
        stop_all(procs)


# The EICAR test string, hex, as a test-only clamd signature (no freshclam).
EICAR_HEX = ("58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e"
             "444152442d414e544956495255532d544553542d46494c452124482b482a")


def start_clamd(d):
    cd = os.path.join(d, "clamd")
    os.makedirs(os.path.join(cd, "db"))
    with open(os.path.join(cd, "db", "test.ndb"), "w") as f:
        f.write(f"Eicar-Test-Signature:0:*:{EICAR_HEX}\n")
    port = free_port()
    sock = os.path.join(cd, "clamd.sock")
    user = "User nobody\n" if os.geteuid() == 0 else ""
    if user:
        for p in (cd, os.path.join(cd, "db"), os.path.join(cd, "db", "test.ndb")):
            shutil.chown(p, "nobody", "nogroup")
    conf = os.path.join(cd, "clamd.conf")
    log = os.path.join(cd, "clamd.log")
    with open(conf, "w") as f:
        f.write(f"Foreground yes\n{user}DatabaseDirectory {cd}/db\nLocalSocket {sock}\n"
                f"TCPSocket {port}\nTCPAddr 127.0.0.1\nPidFile {cd}/clamd.pid\nLogFile {log}\n"
                "LogClean yes\nLogFileMaxSize 0\nMaxThreads 20\nStreamMaxLength 10M\nReadTimeout 30\n")
    p = subprocess.Popen(["clamd", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, 60)
    return p, port, sock, log


def start_icap_virus(d, clamd_sock):
    # virus_scan starts trickling data back after 32K: without that, squid
    # stalls on bodies that fill its 64 KiB pipe (clean files only here).
    cd = os.path.join(d, "c-icap")
    os.makedirs(os.path.join(cd, "tmp"))
    if os.geteuid() == 0:
        for p in (cd, os.path.join(cd, "tmp")):
            shutil.chown(p, "nobody", "nogroup")
    port = free_port()
    lib = "/usr/lib/x86_64-linux-gnu/c_icap"
    conf = os.path.join(cd, "c-icap.conf")
    with open(conf, "w") as f:
        f.write(f"""PidFile {cd}/c-icap.pid
CommandsSocket {cd}/c-icap.ctl
Timeout 300
MaxKeepAliveRequests 0
KeepAliveTimeout 600
StartServers 1
MaxServers 1
MinSpareThreads 10
MaxSpareThreads 60
ThreadsPerChild 60
MaxRequestsPerChild 0
Port 127.0.0.1:{port}
TmpDir {cd}/tmp
MaxMemObject 131072
DebugLevel 1
Pipelining on
ModulesDir {lib}
ServicesDir {lib}
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog {cd}/server.log
AccessLog {cd}/access.log
Module common clamd_mod.so
clamd_mod.ClamdSocket {clamd_sock}
Service antivirus_module virus_scan.so
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.SendPercentData 5
virus_scan.StartSendPercentDataAfter 32K
virus_scan.MaxObjectSize 5M
virus_scan.DefaultEngine clamd
""")
    p = subprocess.Popen(["c-icap", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port(port, 40)
    return p, port


def start_icap_squid(d, icap_port):
    port = free_port()
    sd = os.path.join(d, "squid-icap")
    os.makedirs(sd)
    shutil.chown(sd, "proxy", "proxy")
    conf = os.path.join(sd, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""
http_port 127.0.0.1:{port}
http_access allow all
cache deny all
pid_filename {sd}/squid.pid
access_log stdio:{sd}/access.log
cache_log {sd}/cache.log
cache_store_log none
coredump_dir {sd}
icp_port 0
shutdown_lifetime 0 seconds
icap_enable on
icap_service avscan respmod_precache icap://127.0.0.1:{icap_port}/virus_scan bypass=off
adaptation_access avscan allow all
icap_preview_enable off
""")
    p = subprocess.Popen(["squid", "-N", "-f", conf], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port(port, 40)
    return p, port, os.path.join(sd, "access.log")


def virusscan(args, d):
    nginx, oport = start_nginx(d)
    clamd, cport, csock, clog = start_clamd(d)
    icap, iport = start_icap_virus(d, csock)
    squid, sport, saccess = start_icap_squid(d, iport)

    def with_clamav(text):
        return re.sub(r"<clamav>.*?</clamav>", f"""<clamav><enabled>true</enabled>
<address>127.0.0.1</address><port>{cport}</port><template></template>
<pass_unscanned>false</pass_unscanned><pass_oversized>true</pass_oversized>
<scanners><enabled>true</enabled><comment>all</comment><groups></groups><profiles></profiles>
<template></template></scanners></clamav>""", text, flags=re.S)

    trovan, tport, taccess = start_trovan(d, edit=with_clamav)
    procs = [trovan, squid, icap, clamd, nginx]
    try:
        print(f"{'file':8} {'path':7} {'req/s':>10} {'MB/s':>9} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'non-2xx':>7} {'cpu us/req':>10}")
        rss_before_1m = None
        for name in ("64k.bin", "1m.bin"):
            target = f"http://127.0.0.1:{oport}/{name}"
            if name == "1m.bin":
                rss_before_1m = proc_status(trovan.pid, "VmHWM") / 1024
            runs = {"trovan": [], "squid": []}
            for _ in range(max(1, args.rounds)):
                runs["trovan"].append(wrk(tport, target, args.seconds, True, trovan.pid))
                runs["squid"].append(wrk(sport, target, args.seconds, True, squid.pid))
            median = {k: sorted(v, key=lambda r: r["rps"])[len(v) // 2] for k, v in runs.items()}
            for label in ("trovan", "squid"):
                r = median[label]
                non2xx = sum(x["non2xx"] for x in runs[label])
                cpu = f"{r['cpu_us']:10.1f}" if r["cpu_us"] is not None else f"{'-':>10}"
                print(f"{name:8} {label:7} {r['rps']:10.0f} {r['mbs']:9.1f} {r['p50']:8.2f} "
                      f"{r['p99']:8.2f} {non2xx:7d} {cpu}")
            ratio = (f"{median['trovan']['rps'] / median['squid']['rps']:.2f}"
                     if median["squid"]["rps"] else "n/a (squid served nothing)")
            print(f"{name:8} trovan/squid req/s: {ratio}")
        rss_after = proc_status(trovan.pid, "VmHWM") / 1024
        # clamd logs "instream(127.0.0.1@PORT): OK" per stream: every new
        # session has a port of its own, a pooled one repeats it.
        with open(clog, errors="replace") as f:
            peers = [l.split(")")[0] for l in f if l.startswith("instream(127.0.0.1@")]
        pooled = 1 - len(set(peers)) / len(peers) if peers else 0
        print(f"trovan scans: {len(peers)}, on a pooled session: {pooled * 100:.1f}%")
        print(f"trovan peak RSS: before the 1 MiB runs {rss_before_1m:.1f} MiB, "
              f"after {rss_after:.1f} MiB (+{rss_after - rss_before_1m:.1f} MiB, "
              f"50 connections)")
        print(f"access log lines: trovan {count_lines(taccess)}, squid {count_lines(saccess)}")
    finally:
        stop_all(procs)


def get_through(port, url):
    """One GET through a proxy: (status, lower-case header dict)."""
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin1").split("\r\n")
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(head[0].split()[1]), fields


def cachehits(args, d):
    """Hits of 1 KiB, 64 KiB and 1 MiB objects from Trovan's cache and from
    Traffic Server's (both warm), beside the same files straight from nginx."""
    if not shutil.which("traffic_server"):
        sys.exit("traffic_server not installed (scripts/deps)")
    nginx, oport = start_nginx(d, cacheable=True)
    trovan, tport, taccess = start_trovan(d, cache=True)
    ats, aport = start_ats(d, cache=True)
    proxies = [("trovan", trovan, tport), ("ats", ats, aport)]
    try:
        names = ("1k.bin", "64k.bin", "1m.bin")
        # Warm: every object fetched through each proxy until it is a hit
        # (Traffic Server keeps an object after its second request).
        for name in names:
            url = f"http://127.0.0.1:{oport}/{name}"
            for label, _, port in proxies:
                for _ in range(3):
                    status, fields = get_through(port, url)
                    if status != 200:
                        sys.exit(f"{label}: {url}: status {status}")
            status, fields = get_through(tport, url)
            if not fields.get("x-cache", "").startswith("HIT"):
                sys.exit(f"trovan did not keep {name}: {fields}")
        def proxied_origin_requests():
            # Requests that came through a proxy carry its Via.
            with open(os.path.join(d, "nginx-access.log")) as f:
                return sum(1 for line in f if line.strip() not in ("", "-"))
        origin_before = proxied_origin_requests()
        rows = []
        for name in names:
            target = f"http://127.0.0.1:{oport}/{name}"
            rows.append((name, median_runs(oport, target, proxies, args)))
        origin_after = proxied_origin_requests()
        rss = {label: (proc_status(proc.pid, "VmRSS") / 1024, proc_status(proc.pid, "VmHWM") / 1024,
                       proc_status(proc.pid, "RssAnon") / 1024)
               for label, proc, _ in proxies}
        print_header(mbs_ratio=False)
        for name, median in rows:
            print_rows(name, median, mbs_ratio=False)
            t, a = median["trovan"], median["ats"]
            print(f"{name:8} trovan/ats req/s: {t['rps'] / a['rps']:.2f}, p99 {t['p99'] / a['p99']:.2f}, "
                  f"cpu/req {t['cpu_us'] / a['cpu_us']:.2f}")
        print("RSS (now / peak / anonymous, MiB): " + ", ".join(
            f"{label} {now:.1f} / {peak:.1f} / {anon:.1f}" for label, (now, peak, anon) in rss.items()))
        print(f"requests the proxies sent to the origin during the timed runs: "
              f"{origin_after - origin_before}")
        print(f"trovan access log lines: {count_lines(taccess)}")
    finally:
        stop_all([ats, trovan, nginx])


def journal_counts(store):
    """(valid, invalid) objects of a store's journal: the URLs whose last
    record keeps them, and the removals (flag 0x2). An object is journaled
    again once its file is flushed, and a later record of a URL overrides
    an earlier one."""
    last = {}
    invalid = 0
    try:
        with open(os.path.join(store, "journal"), "rb") as f:
            for line in f:
                fields = line.rstrip(b"\n").split(b"\t")
                if len(fields) < 5 or not fields[0].strip().isdigit():
                    continue
                flags = int(fields[0])
                if flags & 0x2:
                    invalid += 1
                last[fields[1]] = flags
    except OSError:
        pass
    return sum(1 for flags in last.values() if not flags & 0x2), invalid


def cachestore(args, d):
    """The cache store's own costs: stored misses, hits while cleaning,
    restart after kill -9 with many objects, anonymous memory."""
    nginx, oport = start_nginx(d, cacheable=True)
    procs = [nginx]
    began = time.monotonic()

    def trovan_in(name, edit=None, cache=True):
        sub = os.path.join(d, name)
        os.makedirs(sub)
        os.chmod(sub, 0o755)
        p, port, access = start_trovan(sub, cache=cache, edit=edit)
        procs.append(p)
        return p, port, os.path.join(sub, "trovan-store")

    def unique(port, pid, prefix, seconds, name="1k.bin", connections=50):
        return wrk(port, f"http://127.0.0.1:{oport}/{name}", seconds, True, pid,
                   script="unique.lua", env={"PREFIX": prefix}, connections=connections)

    try:
        # (a) Stored misses against misses with caching off.
        on, on_port, on_store = trovan_in("stored")
        off, off_port, _ = trovan_in("uncached", cache=False)
        runs = {"stored": [], "uncached": []}
        for i in range(max(1, args.rounds)):
            runs["stored"].append(unique(on_port, on.pid, f"a{i}", args.seconds))
            runs["uncached"].append(unique(off_port, off.pid, f"a{i}", args.seconds))
        med = {k: sorted(v, key=lambda r: r["rps"])[len(v) // 2] for k, v in runs.items()}
        stored, _ = journal_counts(on_store)
        print(f"[{time.monotonic() - began:.0f} s] (a) misses of 1 KiB, each a new URL (wrk, 50 connections, median of "
              f"{max(1, args.rounds)} x {args.seconds} s)")
        print(f"{'path':9} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'cpu us/req':>10} {'non-2xx':>7}")
        for k, r in med.items():
            print(f"{k:9} {r['rps']:9.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['cpu_us']:10.1f} "
                  f"{sum(x['non2xx'] for x in runs[k]):7d}")
        print(f"stored/uncached req/s: {med['stored']['rps'] / med['uncached']['rps']:.2f} "
              f"(target >= 0.9); objects journaled: {stored}")
        rss_a = proc_status(on.pid, "RssAnon") / 1024
        stop_all([on, off])
        procs[1:] = []

        # (b) Hit p99 while the store is cleaned, against a store that is not.
        def small_store(text):
            text = re.sub(r"<cleaninterval>[^<]*</cleaninterval>",
                          "<cleaninterval>1</cleaninterval>", text)
            return re.sub(r"<size>1G</size>", "<size>40M</size>", text)

        def big_store(text):
            return re.sub(r"<cleaninterval>[^<]*</cleaninterval>",
                          "<cleaninterval>1</cleaninterval>", text)
        cleaned, c_port, c_store = trovan_in("cleaned", small_store)
        kept, k_port, k_store = trovan_in("kept", big_store)
        hit_url = f"http://127.0.0.1:{oport}/1k.bin"
        for label, p, port in (("cleaned", cleaned, c_port), ("kept", kept, k_port)):
            # Many small objects, so that a cleaning pass has much to look at.
            unique(port, p.pid, "b-fill", args.seconds)
            for _ in range(3):
                get_through(port, hit_url)
            status, fields = get_through(port, hit_url)
            if not fields.get("x-cache", "").startswith("HIT"):
                sys.exit(f"{label}: no hit for {hit_url}: {fields}")
        filled = {"cleaned": journal_counts(c_store), "kept": journal_counts(k_store)}
        runs = {"cleaned": [], "kept": []}
        for i in range(max(1, args.rounds)):
            for label, p, port in (("cleaned", cleaned, c_port), ("kept", kept, k_port)):
                # 64 KiB misses on 4 connections keep filling the store.
                env = dict(os.environ, TARGET=f"http://127.0.0.1:{oport}/64k.bin",
                           PREFIX=f"b{i}{label}")
                filler = subprocess.Popen(
                    ["wrk", "-t1", "-c4", f"-d{args.seconds + 2}s", "-s",
                     os.path.join(ROOT, "bench/unique.lua"), f"http://127.0.0.1:{port}/"],
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
                runs[label].append(wrk(port, hit_url, args.seconds, True, p.pid))
                filler.wait()
        med = {k: sorted(v, key=lambda r: r["p99"])[len(v) // 2] for k, v in runs.items()}
        print(f"[{time.monotonic() - began:.0f} s] (b) hits of one 1 KiB object (wrk, 50 connections) beside 64 KiB misses on "
              f"4 connections; the p99 run is the median of {max(1, args.rounds)}")
        print(f"{'store':8} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'cpu us/req':>10} "
              f"{'objects':>8} {'removed':>8}")
        for k, r in med.items():
            valid, removed = journal_counts(c_store if k == "cleaned" else k_store)
            print(f"{k:8} {r['rps']:9.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['cpu_us']:10.1f} "
                  f"{filled[k][0]:8d} {removed:8d}")
        print(f"hit p99 cleaned/kept: {med['cleaned']['p99'] / med['kept']['p99']:.2f} "
              f"(target <= 2)")
        stop_all([cleaned, kept])
        procs[1:] = []

        # (c) kill -9 with many journaled objects, then the time to the first hit.
        many, m_port, m_store = trovan_in("restart")
        rounds = 0
        while (have := journal_counts(m_store)[0]) < args.objects and rounds < 120:
            # Short runs near the end, so that the count stays close to the one asked for.
            unique(m_port, many.pid, f"c{rounds}", 5 if args.objects - have > 100000 else 1)
            rounds += 1
        objects = journal_counts(m_store)[0]
        probe = None
        with open(os.path.join(m_store, "journal"), "rb") as f:
            for line in f:
                fields = line.rstrip(b"\n").split(b"\t")
                if len(fields) >= 5 and fields[0].isdigit() and not int(fields[0]) & 0x1003:
                    probe = fields[1].decode()
                    break
        if not probe:
            sys.exit("no object in the journal")
        status, fields = get_through(m_port, probe)
        if not fields.get("x-cache", "").startswith("HIT"):
            sys.exit(f"no hit for {probe} before the restart: {fields}")
        rss_before = proc_status(many.pid, "RssAnon") / 1024
        many.kill()
        many.wait()
        start = time.monotonic()
        again = subprocess.Popen(many.args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(again)
        listening = None
        first_hit = None
        while time.monotonic() - start < 60:
            try:
                status, fields = get_through(m_port, probe)
            except OSError:
                time.sleep(0.005)
                continue
            if listening is None:
                listening = time.monotonic() - start
            if status == 200 and fields.get("x-cache", "").startswith("HIT"):
                first_hit = time.monotonic() - start
                break
            time.sleep(0.005)
        print(f"[{time.monotonic() - began:.0f} s] (c) restart after kill -9 with {objects} journaled objects: first answer after "
              f"{listening if listening is not None else float('nan'):.2f} s, first HIT after "
              f"{first_hit if first_hit is not None else float('nan'):.2f} s (target <= 2)")
        # (d) with all of them loaded, after a second of hits.
        t_end = time.monotonic() + 1
        while time.monotonic() < t_end:
            get_through(m_port, probe)
        rss_after = proc_status(again.pid, "RssAnon") / 1024
        print(f"[{time.monotonic() - began:.0f} s] (d) RssAnon (MiB, target <= 64): after (a) {rss_a:.1f}; with {objects} objects "
              f"before the kill {rss_before:.1f}, after the restart {rss_after:.1f}")
    finally:
        stop_all(procs[1:][::-1] + [nginx])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("what", nargs="*", default=["throughput"], choices=["throughput", "idle", "slowheaders", "limitgroup", "relayfloor", "filters", "headers", "icap", "stats", "virusscan", "cachehits", "cachestore"])
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3, help="throughput: runs per path, median kept")
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--objects", type=int, default=100000,
                    help="cachestore: journaled objects before the kill -9")
    ap.add_argument("--loglevel", type=int, default=None,
                    help="headers: the proxies' -d log level (default: Trovan's)")
    ap.add_argument("--no-strace", action="store_true",
                    help="throughput: skip counting system calls per request")
    args = ap.parse_args()
    if not os.path.exists(BIN):
        sys.exit(f"no binary at {BIN}: run make build")
    with tempfile.TemporaryDirectory(prefix="trovan-bench-") as d:
        os.chmod(d, 0o755)
        for i, what in enumerate(args.what):
            # every benchmark starts its servers in a directory of its own
            sub = os.path.join(d, f"{i}-{what}")
            os.makedirs(sub)
            os.chmod(sub, 0o755)
            {"throughput": throughput, "idle": idle, "slowheaders": slowheaders,
             "limitgroup": limitgroup,
             "relayfloor": relayfloor, "filters": filters, "headers": headers,
             "icap": icap, "stats": stats, "virusscan": virusscan,
             "cachehits": cachehits, "cachestore": cachestore}[what](args, sub)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    main()
