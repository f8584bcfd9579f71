#!/usr/bin/env python3
"""The launcher's benchmarks: the real halvorn-cli, halvorn-publish and halvorn against what a
user would otherwise run, on synthetic clients served by nginx on loopback.

    bench/bench.py BUILD_DIR            (make bench: the release build)

Environment:
    BENCH_SCALE   multiplies every size and file count (default 1; 0.1 for a quick run)
    BENCH_RUNS    measured runs per tool after one warm-up (default 5)
    BENCH_ONLY    comma-separated benchmarks to run (install,install4g,repair,check,publish,
                  inflate,resume,window,manifest); default all
    BENCH_DIR     work folder (default BUILD_DIR/bench-work); emptied after each benchmark

Every figure is a median over the measured runs, the tools alternating within each round,
so that the machine's load falls on all of them alike; ratios compare tools of one run.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import zlib

MIB = 1 << 20
GIB = 1 << 30
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
RUNS = max(1, int(os.environ.get("BENCH_RUNS", "5")))
ONLY = [b for b in os.environ.get("BENCH_ONLY", "").split(",") if b]
CORES = os.cpu_count() or 1
TIME_DIR = os.environ.get("TMPDIR", "/tmp")


def say(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def scaled(n):
    return max(1, int(n * SCALE))


# --- measuring --------------------------------------------------------------------------------

class Sample:
    def __init__(self, wall, cpu, rss_kib):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib


def measure(cmd, cwd=None, env=None, shell=False):
    """Runs one command to its end: wall seconds, CPU seconds (user + system, its waited
    children included) and peak resident memory of its largest process. GNU time starts it:
    a child of this (large) python process would inherit python's peak."""
    if shell:
        cmd = ["bash", "-c", cmd]
    report = os.path.join(TIME_DIR, "time.%d" % os.getpid())
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-q", "-f", "%U %S %M", "-o", report] + cmd, cwd=cwd, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        tail = proc.stderr.decode(errors="replace").strip().splitlines()[-15:]
        raise RuntimeError("%s failed (%d):\n  %s" % (" ".join(cmd), proc.returncode, "\n  ".join(tail)))
    with open(report) as f:
        user, system, rss = f.read().split()[-3:]
    return Sample(wall, float(user) + float(system), int(rss))


def alternate(tools, before=None):
    """tools: name -> function returning a Sample. One warm-up round, then RUNS rounds; in each
    round every tool runs once, the order rotating. `before(name)` runs untimed first."""
    names = list(tools)
    samples = {n: [] for n in names}
    for round_no in range(RUNS + 1):
        order = names[round_no % len(names):] + names[:round_no % len(names)]
        for name in order:
            if before:
                before(name)
            s = tools[name]()
            if round_no > 0:
                samples[name].append(s)
    return {n: Median(v) for n, v in samples.items()}


class Median:
    def __init__(self, samples):
        self.wall = statistics.median(s.wall for s in samples)
        self.cpu = statistics.median(s.cpu for s in samples)
        self.rss_kib = statistics.median(s.rss_kib for s in samples)
        self.walls = [s.wall for s in samples]


def sync():
    subprocess.run(["sync"], check=True)


def evict(folder):
    """Drops one folder's files from the page cache (only these, not the machine's)."""
    sync()
    for top, _, files in os.walk(folder):
        for f in files:
            fd = os.open(os.path.join(top, f), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


# --- the table --------------------------------------------------------------------------------

ROWS = []  # (benchmark, tool, wall, throughput text, cpu, peak MiB, ratio text)
GOALS = []  # (goal, value, met)


def row(bench, tool, m, nbytes=None, ratio=""):
    thr = "%.0f MiB/s" % (nbytes / MIB / m.wall) if nbytes else ""
    ROWS.append((bench, tool, "%.2f" % m.wall, thr, "%.2f" % m.cpu, "%.1f" % (m.rss_kib / 1024), ratio))


def goal(text, value, met):
    GOALS.append((text, value, "met" if met else "MISSED"))


def print_table(out):
    head = ("benchmark", "tool", "wall s", "throughput", "CPU s", "peak MiB", "ratio")
    widths = [max(len(str(r[i])) for r in ROWS + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print(line(head), file=out)
    print(line(["-" * w for w in widths]), file=out)
    last = None
    for r in ROWS:
        print(line(r if r[0] != last else ("",) + r[1:]), file=out)
        last = r[0]
    if GOALS:
        print(file=out)
        gw = max(len(g[0]) for g in GOALS)
        for g in GOALS:
            print("%s  %-10s %s" % (g[0].ljust(gw), g[1], g[2]), file=out)


# --- synthetic clients ------------------------------------------------------------------------

class ContentPool:
    """Random bytes and hex text to cut file contents from: fast to write, and no two files
    (or two parts of one file) alike within deflate's window."""

    def __init__(self, size=64 * MIB):
        self.binary = os.urandom(size)
        self.text = os.urandom(size // 2).hex().encode()
        self.rng = random.Random(17)

    def write(self, path, size, text):
        pool = self.text if text else self.binary
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 4 * MIB)
                at = self.rng.randrange(0, len(pool) - n + 1)
                f.write(pool[at:at + n])
                left -= n


def make_client(pool, folder, sizes):
    """Writes the files (sizes: list of byte counts, the first file is the executable) with a
    third of the bytes text-like; returns the paths."""
    rng = random.Random(len(sizes))
    total = sum(sizes)
    order = list(range(len(sizes)))
    rng.shuffle(order)
    text = set()
    text_bytes = 0
    for i in order:
        if text_bytes + sizes[i] <= total / 3 + sizes[i] / 2:
            text.add(i)
            text_bytes += sizes[i]
    paths = []
    for i, size in enumerate(sizes):
        rel = "game.bin" if i == 0 else "data/%02d/file%05d.%s" % (i % 50, i, "txt" if i in text else "pak")
        pool.write(os.path.join(folder, rel), size, i in text)
        paths.append(rel)
    return paths


def install_sizes(total, count):
    """A few large files holding half the bytes, the rest lognormal down to a few bytes."""
    large = [int(total * f) for f in (0.2, 0.15, 0.1, 0.05)]
    rng = random.Random(count)
    weights = [rng.lognormvariate(0, 1.5) for _ in range(count - len(large) - 1)]
    k = (total - sum(large)) / sum(weights)
    return [4096] + large + [max(1, int(w * k)) for w in weights]


def check_sizes(count):
    """95 % of the files under 1 MiB holding SCALE GiB, 5 % between 1 and 2 MiB."""
    small, large = count * 19 // 20, count - count * 19 // 20
    rng = random.Random(5)
    weights = [rng.lognormvariate(0, 1.0) for _ in range(small)]
    k = scaled(GIB) / sum(weights)
    sizes = [min(MIB - 1, max(1, int(w * k))) for w in weights]
    return sizes + [MIB + rng.randrange(MIB) for _ in range(large)]


# --- nginx, the tree and the launcher folder ---------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    """nginx in the foreground on a free loopback port; the access log holds
    "<status> <body bytes sent> <uri>" per answer."""

    def __init__(self, work, root):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(self.dir, "access.log")
        conf = ["user root;"] if os.geteuid() == 0 else []
        conf += ["worker_processes 4;", "error_log %s/error.log;" % self.dir, "pid %s/nginx.pid;" % self.dir,
                 "events { worker_connections 1024; }", "http {",
                 "  log_format sizes '$status $body_bytes_sent $uri';",
                 "  access_log %s sizes;" % self.log, "  sendfile on;", "  tcp_nopush on;",
                 "  default_type application/octet-stream;"]
        conf += ["  %s_temp_path %s/tmp;" % (t, self.dir) for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")]
        conf += ["  server {", "    listen 127.0.0.1:%d;" % self.port, "    root %s;" % root, "    gzip off;",
                 "    max_ranges 1;", "  }", "}"]
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        self.proc = subprocess.Popen(["nginx", "-e", self.dir + "/error.log", "-p", self.dir + "/", "-c",
                                      self.dir + "/nginx.conf", "-g", "daemon off;"])
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.1).close()
                break
            except OSError:
                time.sleep(0.025)
        self.url = "http://127.0.0.1:%d" % self.port

    def bytes_sent(self, prefix="/classic/files/"):
        total = 0
        with open(self.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2].startswith(prefix):
                    total += int(parts[1])
        return total

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        self.proc.wait()


class Site:
    """A launcher folder, a patch tree with one client and nginx serving it."""

    def __init__(self, build, work, client="classic"):
        self.build, self.work, self.client = build, work, client
        self.launcher_dir = os.path.join(build, "launcher")
        self.publish = os.path.join(self.launcher_dir, "halvorn-publish")
        self.tree = os.path.join(work, "tree")
        self.folder = os.path.join(work, "launcher")
        self.install = os.path.join(work, "installed")
        self.nginx = None
        os.makedirs(self.tree, exist_ok=True)
        os.chmod(work, 0o755)
        shutil.copytree(os.path.join(self.launcher_dir, "languages"), os.path.join(self.tree, "languages"))
        os.makedirs(self.folder)
        for name in ("halvorn", "halvorn-cli"):
            shutil.copy2(os.path.join(self.launcher_dir, name), self.folder)
        for name in ("languages", "assets", "helper"):
            shutil.copytree(os.path.join(self.launcher_dir, name), os.path.join(self.folder, name))
        self.cli = os.path.join(self.folder, "halvorn-cli")
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))

    def publish_client(self, source, version="bench1"):
        subprocess.run([self.publish, "client", "--id", self.client, "--version", version, "--run-path", "game.bin",
                        source, self.tree], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def serve(self):
        self.nginx = Nginx(self.work, self.tree)
        settings = json.dumps({"patch_url": self.nginx.url, "patch_mirror_urls": [],
                               "social_urls": {}, "account_url": "https://example.org"})
        with open(os.path.join(self.folder, "settings.bin"), "wb") as f:
            subprocess.run([self.publish, "settings", "encode"], input=settings.encode(), stdout=f, check=True)
        self.run_cli("set-install-path", self.client, self.install)
        self.pristine = open(os.path.join(self.folder, "config.json")).read()

    def run_cli(self, *args):
        return measure([self.cli, *args], cwd=self.folder, env=self.env)

    def forget_install(self):
        """Back to a launcher that never installed the client."""
        shutil.rmtree(self.install, ignore_errors=True)
        shutil.rmtree(os.path.join(self.folder, "file_hash_cache"), ignore_errors=True)
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            f.write(self.pristine)
        sync()

    def set_stored_version(self, version):
        path = os.path.join(self.folder, "config.json")
        config = json.load(open(path))
        config["clients"][self.client]["version"] = version
        json.dump(config, open(path, "w"), indent=2)

    def transfer_forms(self):
        """(url, relative output path, size) of every file of the client as the server has it."""
        files = os.path.join(self.tree, self.client, "files")
        forms = []
        for top, _, names in os.walk(files):
            for n in sorted(names):
                rel = os.path.relpath(os.path.join(top, n), files)
                forms.append(("%s/%s/files/%s?v=bench1" % (self.nginx.url, self.client, rel), rel,
                              os.path.getsize(os.path.join(top, n))))
        return forms

    def close(self):
        if self.nginx:
            self.nginx.stop()
        shutil.rmtree(self.work, ignore_errors=True)


# --- the benchmarks ----------------------------------------------------------------------------

def curl_config(site, out, to_null):
    path = os.path.join(site.work, "curl-null.cfg" if to_null else "curl.cfg")
    with open(path, "w") as f:
        for url, rel, _ in site.transfer_forms():
            f.write('url = "%s"\noutput = "%s"\n' % (url, "/dev/null" if to_null else os.path.join(out, rel)))
    return path


def aria2_list(site, out):
    path = os.path.join(site.work, "aria2.list")
    with open(path, "w") as f:
        for url, rel, _ in site.transfer_forms():
            f.write("%s\n  dir=%s\n  out=%s\n" % (url, out, rel))
    return path


def install_tools(site):
    out = os.path.join(site.work, "fetched")
    curl_disk, curl_null, aria = curl_config(site, out, False), curl_config(site, out, True), aria2_list(site, out)
    curl = ["curl", "--parallel", "--parallel-max", "5", "--create-dirs", "-sSf"]
    tools = {
        "halvorn-cli install": lambda: site.run_cli("install", "classic"),
        "curl to disk": lambda: measure(curl + ["-K", curl_disk]),
        "aria2c -j 5 -x 1": lambda: measure(["aria2c", "-q", "-j", "5", "-x", "1", "-i", aria,
                                             "--allow-overwrite=true", "--auto-file-renaming=false"]),
        "curl to /dev/null": lambda: measure(curl + ["-K", curl_null]),
    }

    def before(_):
        site.forget_install()
        shutil.rmtree(out, ignore_errors=True)
        sync()

    return tools, before


def bench_install(build, work, pool, label, total, count, goals):
    site = Site(build, work)
    try:
        say("%s: writing a %d MiB, %d-file client" % (label, total // MIB, count))
        source = os.path.join(work, "source")
        make_client(pool, source, install_sizes(total, count) if count > 1 else [total])
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        transfer = sum(s for _, _, s in site.transfer_forms())
        tools, before = install_tools(site)
        if count == 1:
            tools = {k: v for k, v in tools.items() if k in ("halvorn-cli install", "curl to disk")}
        say("%s: %d MiB over the wire, %d runs after a warm-up" % (label, transfer // MIB, RUNS))
        m = alternate(tools, before)
        me = m["halvorn-cli install"]
        for name, r in m.items():
            ratio = "" if name == "halvorn-cli install" else "launcher %.2f x" % (r.wall / me.wall)
            row(label, name, r, transfer, ratio)
        if goals:
            vs_curl = m["curl to disk"].wall / me.wall
            goal("%s: install >= 1.5 x curl to disk" % label, "%.2f x" % vs_curl, vs_curl >= 1.5)
            vs_net = m["curl to /dev/null"].wall / me.wall
            goal("%s: install >= 0.6 x network limit" % label, "%.2f x" % vs_net, vs_net >= 0.6)
        goal("%s: launcher peak memory < 32 MiB" % label, "%.1f MiB" % (me.rss_kib / 1024), me.rss_kib < 32 * 1024)
        return site
    except BaseException:
        site.close()
        raise


def run_install(build, work, pool):
    for label, total, count in (("install 1 GiB", scaled(GIB), scaled(1000)),
                                ("install 2 GiB", scaled(2 * GIB), scaled(2000))):
        bench_install(build, work, pool, label, total, count, True).close()


def run_install4g(build, work, pool):
    bench_install(build, work, pool, "install 4 GiB file", scaled(4 * GIB), 1, False).close()


def run_repair(build, work, pool):
    site = Site(build, work)
    try:
        say("repair: writing and installing a %d MiB client" % (scaled(GIB) // MIB))
        source = os.path.join(work, "source")
        make_client(pool, source, install_sizes(scaled(GIB), scaled(1000)))
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        site.forget_install()
        site.run_cli("install", "classic")
        files = os.path.join(work, "installed.list")
        with open(files, "wb") as f:
            for top, _, names in os.walk(site.install):
                for n in names:
                    f.write(os.path.join(top, n).encode() + b"\0")
        size = sum(os.path.getsize(os.path.join(t, n)) for t, _, ns in os.walk(site.install) for n in ns)
        tools = {
            "halvorn-cli repair": lambda: site.run_cli("repair", "classic"),
            "xargs -P 6 openssl sha256": lambda: measure("xargs -0 -P 6 -a %s openssl sha256 >/dev/null" % files,
                                                         shell=True),
            "xargs -P 6 sha256sum": lambda: measure("xargs -0 -P 6 -a %s sha256sum >/dev/null" % files, shell=True),
        }
        for label, before in (("repair cached", None), ("repair cold", lambda _: evict(site.install))):
            say("%s: %d runs after a warm-up" % (label, RUNS))
            m = alternate(tools, before)
            me = m["halvorn-cli repair"]
            for name, r in m.items():
                ratio = "" if name == "halvorn-cli repair" else "launcher %.2f x" % (r.wall / me.wall)
                row(label, name, r, size, ratio)
            vs = m["xargs -P 6 openssl sha256"].wall / me.wall
            goal("%s: repair >= 1.2 x openssl" % label, "%.2f x" % vs, vs >= 1.2)
    finally:
        site.close()


def run_check(build, work, pool):
    site = Site(build, work)
    try:
        count = scaled(20000)
        sizes = check_sizes(count)
        say("check: writing and installing a %d-file client (%d under 1 MiB holding %d MiB, %d of 1 to 2 MiB)" %
            (count, sum(s < MIB for s in sizes), sum(s for s in sizes if s < MIB) // MIB, sum(s >= MIB for s in sizes)))
        source = os.path.join(work, "source")
        make_client(pool, source, sizes)
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        site.forget_install()
        site.run_cli("install", "classic")
        small = os.path.join(work, "small.list")
        with open(small, "wb") as f:
            for top, _, names in os.walk(site.install):
                for n in names:
                    p = os.path.join(top, n)
                    if os.path.getsize(p) < MIB:
                        f.write(p.encode() + b"\0")

        def full_check():
            # A stored version the manifest does not have: every file is looked at.
            site.set_stored_version("bench0")
            return site.run_cli("update", "classic")

        tools = {
            "halvorn-cli update (no shortcut)": full_check,
            "find + xargs -P 6 openssl sha256": lambda: measure(
                "find %s -type f -printf '%%s %%T@\\n' >/dev/null && xargs -0 -P 6 -a %s openssl sha256 >/dev/null"
                % (site.install, small), shell=True),
            "halvorn-cli check (shortcut)": lambda: site.run_cli("check", "classic"),
        }
        say("check: %d runs after a warm-up" % RUNS)
        m = alternate(tools)
        me = m["halvorn-cli update (no shortcut)"]
        base = m["find + xargs -P 6 openssl sha256"]
        for name, r in m.items():
            ratio = "" if r is me else "launcher %.2f x" % (r.wall / me.wall)
            row("check %d files" % count, name, r, None, ratio)
        goal("check: at most 1.2 x its baseline's time", "%.2f x" % (me.wall / base.wall), me.wall <= 1.2 * base.wall)
    finally:
        site.close()


def run_publish(build, work, pool):
    site = Site(build, work)
    try:
        source = os.path.join(work, "source")
        say("publish: writing a %d MiB, %d-file client" % (scaled(2 * GIB) // MIB, scaled(2000)))
        make_client(pool, source, install_sizes(scaled(2 * GIB), scaled(2000)))
        out = os.path.join(work, "published")
        big = os.path.join(work, "big.list")
        with open(big, "wb") as f:
            for top, _, names in os.walk(source):
                for n in names:
                    p = os.path.join(top, n)
                    if os.path.getsize(p) >= 65536:
                        f.write(p.encode() + b"\0")
        size = sum(os.path.getsize(os.path.join(t, n)) for t, _, ns in os.walk(source) for n in ns)
        publish = [site.publish, "client", "--id", "classic", "--version", "bench1", "--run-path", "game.bin",
                   source, out]
        tools = {
            "halvorn-publish client": lambda: measure(publish),
            "openssl sha256 + pigz -p %d" % CORES: lambda: measure(
                "find %s -type f -print0 | xargs -0 -P %d openssl sha256 >/dev/null && "
                "xargs -0 -a %s pigz -p %d -c >/dev/null" % (source, CORES, big, CORES), shell=True),
        }
        say("publish: %d runs after a warm-up" % RUNS)
        m = alternate(tools, lambda _: shutil.rmtree(out, ignore_errors=True))
        me = m["halvorn-publish client"]
        for name, r in m.items():
            row("publish", name, r, size, "" if r is me else "launcher %.2f x" % (r.wall / me.wall))
        vs = m["openssl sha256 + pigz -p %d" % CORES].wall / me.wall
        goal("publish: >= 0.8 x openssl + pigz", "%.2f x" % vs, vs >= 0.8)

        # An unchanged second publish over the tree the last run left.
        measure(publish)
        again = alternate({"halvorn-publish client, unchanged": lambda: measure(publish)})
        r = again["halvorn-publish client, unchanged"]
        row("publish", "halvorn-publish client, unchanged", r, None, "first %.2f x" % (me.wall / r.wall))
        opened = count_source_opens(publish, source)
        files = sum(len(ns) for _, _, ns in os.walk(source))
        goal("publish: unchanged publish reads no contents", "%d/%d read" % (opened, files), opened == 0)
    finally:
        site.close()


def count_source_opens(cmd, source):
    """How many files under `source` a run opens (strace)."""
    trace = os.path.join(os.path.dirname(source), "publish.strace")
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace] + cmd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    opened = set()
    pattern = re.compile(r'openat\([^,]+, "(%s/[^"]+)"' % re.escape(source))
    with open(trace) as f:
        for line in f:
            hit = pattern.search(line)
            if hit and "O_DIRECTORY" not in line:
                opened.add(hit.group(1))
    return len(opened)


def run_inflate(build, work, pool):
    os.makedirs(work)
    try:
        size = scaled(460 * MIB)  # text-like: deflate makes a transfer form of about 256 MiB
        plain = os.path.join(work, "plain.txt")
        pool.write(plain, size, True)
        form = os.path.join(work, "form.gz")
        comp = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
        with open(plain, "rb") as src, open(form, "wb") as dst:
            while chunk := src.read(4 * MIB):
                dst.write(comp.compress(chunk))
            dst.write(comp.flush())
        os.remove(plain)
        target = os.path.join(work, "inflated")
        python = ("import zlib,sys\nd=zlib.decompressobj(-15)\n"
                  "with open(sys.argv[1],'rb') as s, open(sys.argv[2],'wb') as t:\n"
                  "  while c:=s.read(1<<20): t.write(d.decompress(c))\n  t.write(d.flush())\n")
        tools = {
            "launcher inflate": lambda: measure([os.path.join(build, "bench", "halvorn-bench-inflate"), form, target,
                                                 str(size)], cwd=work),  # its launcher.log lands there
            "python zlib wbits -15": lambda: measure([sys.executable, "-c", python, form, target]),
        }

        def before(_):
            if os.path.exists(target):
                os.remove(target)
            sync()

        formsize = os.path.getsize(form)
        say("inflate: a %d MiB transfer form, %d runs after a warm-up" % (formsize // MIB, RUNS))
        m = alternate(tools, before)
        me = m["launcher inflate"]
        for name, r in m.items():
            row("inflate %d MiB" % (formsize // MIB), name, r, formsize,
                "" if r is me else "launcher %.2f x" % (r.wall / me.wall))
        vs = m["python zlib wbits -15"].wall / me.wall
        goal("inflate: >= 0.9 x python zlib", "%.2f x" % vs, vs >= 0.9)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_chunking(build, work, pool):
    """Cutting and hashing one file as the launcher does with its local copy (ChunkFile on the
    download queue's five workers; on eight and on one thread for scale), against cat reading
    it; each run from a cold page cache."""
    os.makedirs(work)
    try:
        size = scaled(2 * GIB)
        path = os.path.join(work, "client.pak")
        pool.write(path, size, False)
        tool = os.path.join(build, "bench", "halvorn-bench-chunking")
        tools = {
            "cut + SHA-256, 5 threads": lambda: measure([tool, "cut", path, "5"]),
            "cut + SHA-256, 8 threads": lambda: measure([tool, "cut", path, "8"]),
            "cut + SHA-256, 1 thread": lambda: measure([tool, "cut", path, "1"]),
            "cat > /dev/null": lambda: measure(["bash", "-c", 'cat "$0" > /dev/null', path]),
        }
        say("chunking: a %d MiB file, cold, %d runs after a warm-up" % (size // MIB, RUNS))
        m = alternate(tools, lambda _: evict(work))
        me = m["cut + SHA-256, 5 threads"]
        for name, r in m.items():
            row("chunking %d MiB cold" % (size // MIB), name, r, size,
                "" if r is me else "chunker %.2f x" % (r.wall / me.wall))
        vs = m["cat > /dev/null"].wall / me.wall
        goal("chunking: >= 0.8 x cold cat", "%.2f x" % vs, vs >= 0.8)
        goal("chunking: peak memory < 32 MiB", "%.1f MiB" % (me.rss_kib / 1024), me.rss_kib < 32 * 1024)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_resume(build, work, pool):
    site = Site(build, work)
    try:
        say("resume: writing a %d MiB, %d-file client" % (scaled(GIB) // MIB, scaled(1000)))
        source = os.path.join(work, "source")
        make_client(pool, source, install_sizes(scaled(GIB), scaled(1000)))
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        transfer = sum(s for _, _, s in site.transfer_forms())
        ratios, cuts = [], []
        for _ in range(RUNS):
            site.forget_install()
            open(site.nginx.log, "w").close()
            proc = subprocess.Popen([site.cli, "install", "classic"], cwd=site.folder, env=site.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while proc.poll() is None and installed_bytes(site.install) < transfer / 2:
                time.sleep(0.01)
            proc.kill()
            proc.wait()
            time.sleep(0.3)  # nginx logs the cut answers when it sees the connections close
            cuts.append(site.nginx.bytes_sent() / transfer)
            site.run_cli("install", "classic")
            ratios.append(site.nginx.bytes_sent() / transfer)
        r = statistics.median(ratios)
        ROWS.append(("resume", "halvorn-cli install, killed at %.0f %%" % (100 * statistics.median(cuts)), "", "",
                     "", "", "fetched %.3f x size" % r))
        goal("resume: fetches at most 1.05 x the client", "%.3f x" % r, r <= 1.05)
    finally:
        site.close()


def installed_bytes(folder):
    total = 0
    for top, _, names in os.walk(folder):
        for n in names:
            try:
                total += os.stat(os.path.join(top, n)).st_size
            except FileNotFoundError:
                pass
    return total


# --- the window -------------------------------------------------------------------------------

class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten",
                                      "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_log(folder, text, timeout=20):
    deadline = time.monotonic() + timeout
    path = os.path.join(folder, "launcher.log")
    while time.monotonic() < deadline:
        try:
            if text in open(path, errors="replace").read():
                return time.monotonic()
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    tail = open(path, errors="replace").read().splitlines()[-12:] if os.path.exists(path) else []
    raise RuntimeError("no %r in %s; its end:\n  %s" % (text, path, "\n  ".join(tail)))


def start_window(site, display, language, frames=None):
    path = os.path.join(site.folder, "config.json")
    config = json.load(open(path))
    config["language"] = language
    json.dump(config, open(path, "w"), indent=2)
    log = os.path.join(site.folder, "launcher.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(site.env, DISPLAY=display)
    if frames:
        # LD_PRELOAD splits at spaces and colons, which a clone's path may hold: preload a copy
        # from beside the frame count.
        counter = os.path.join(os.path.dirname(frames), "libhalvorn-bench-frames.so")
        shutil.copyfile(os.path.join(site.build, "bench", "frames", "libhalvorn-bench-frames.so"), counter)
        env.update(LD_PRELOAD=counter, HALVORN_BENCH_FRAMES=frames)
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(site.folder, "halvorn")], cwd=site.folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, start


def stop_window(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True).stdout.strip()

def write_manifest(path, count, version):
    """A manifest of `count` files (the run path among them) as a large client's, written
    straight, without files behind it: the client it describes is installed and unchanged."""
    rng = random.Random(7)
    with open(path, "w") as f:
        f.write('{"manifest_version":"%s","run_path":"game.bin","files":[\n' % version)
        f.write('{"path":"game.bin","size":8,"sha256":"%s"}' % ("0" * 64))
        for i in range(1, count):
            f.write(',\n{"path":"%02d/%05d","size":%d,"sha256":"%064x"}'
                    % (i % 100, i // 100, rng.randrange(1, 1000000), rng.getrandbits(256)))
        f.write("\n]}\n")
    return os.path.getsize(path)


def run_manifest(build, work, pool):
    """Memory of a check against a manifest near its 64 MiB cap, for a client that is installed
    and unchanged (the version shortcut): halvorn-cli check and install, and the window's two
    checks in one process (halvorn-bench-manifest)."""
    site = Site(build, work)
    try:
        count = scaled(600000)
        site.serve()
        manifest = os.path.join(site.tree, site.client, "manifest.json")
        os.makedirs(os.path.dirname(manifest), exist_ok=True)
        # The idle footprint: the same programs against a one-file manifest.
        small = write_manifest(manifest, 1, "bench1")
        os.makedirs(site.install, exist_ok=True)
        with open(os.path.join(site.install, "game.bin"), "w") as f:
            f.write("bench me")
        config_path = os.path.join(site.folder, "config.json")
        config = json.load(open(config_path))
        config["clients"][site.client].update({"version": "bench1", "run_path": "game.bin", "install_state": 4})
        json.dump(config, open(config_path, "w"), indent=2)
        cache_dir = os.path.join(site.folder, "file_hash_cache")
        os.makedirs(cache_dir, exist_ok=True)
        with open(os.path.join(cache_dir, site.client + ".json"), "w") as f:
            json.dump({"complete": True, "entries": {}, "install_path": os.path.abspath(site.install)}, f)
        driver = os.path.join(build, "bench", "halvorn-bench-manifest")

        def window():
            out = subprocess.run([driver, site.client], cwd=site.folder, env=site.env, check=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode().split()
            return [int(v) for v in out]

        idle_check = site.run_cli("check", site.client)
        idle_install = site.run_cli("install", site.client)
        size = write_manifest(manifest, count, "bench1")
        say("manifest: %d entries, %.1f MiB (the one-file manifest: %d bytes)" % (count, size / MIB, small))
        checks, installs, windows = [], [], []
        for _ in range(RUNS):
            checks.append(site.run_cli("check", site.client))
            installs.append(site.run_cli("install", site.client))
            windows.append(window())
        check = Median(checks)
        install = Median(installs)
        idle_kib, peak_kib, after_kib = (statistics.median(w[i] for w in windows) for i in range(3))
        budget = size / 1024 * 4
        for name, m, idle in (("halvorn-cli check", check, idle_check), ("halvorn-cli install", install, idle_install)):
            row("manifest %d entries" % count, name, m, None,
                "idle %.1f MiB, +%.2f x manifest" % (idle.rss_kib / 1024, (m.rss_kib - idle.rss_kib) * 1024 / size))
            goal("manifest: %s peak <= idle + 4 x manifest" % name, "+%.2f x" % ((m.rss_kib - idle.rss_kib) * 1024 / size),
                 m.rss_kib <= idle.rss_kib + budget)
        ROWS.append(("manifest %d entries" % count, "window's two checks (driver)", "", "", "",
                     "%.1f" % (peak_kib / 1024), "idle %.1f MiB, 1 s after %.1f MiB" % (idle_kib / 1024, after_kib / 1024)))
        goal("manifest: window's checks peak <= idle + 4 x manifest", "+%.2f x" % ((peak_kib - idle_kib) * 1024 / size),
             peak_kib <= idle_kib + budget)
        goal("manifest: window 1 s after its checks within 10 % of idle", "%+.1f %%" % (100.0 * (after_kib - idle_kib) / idle_kib),
             after_kib <= idle_kib * 1.10)
    finally:
        site.close()


def frame_count(path):
    try:
        return int(open(path).read().split()[0])
    except (FileNotFoundError, IndexError, ValueError):
        return 0


# Where the window's right main button (install, for a client not installed) is drawn.
INSTALL_BUTTON = (496 + 8 + 50, 88 + 324 + 20)


def run_window(build, work, pool):
    site = Site(build, work, "interlude")  # the client the window selects on a first start
    x = Xvfb()
    other = None
    try:
        source = os.path.join(work, "source")
        make_client(pool, source, install_sizes(scaled(GIB), scaled(1000)))
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        firsts = {"en": [], "ko": []}
        for round_no in range(RUNS + 1):
            for language in ("en", "ko") if round_no % 2 == 0 else ("ko", "en"):
                proc, start = start_window(site, x.display, language)
                seen = wait_for_log(site.folder, "[INFO] first frame rendered")
                stop_window(proc)
                if round_no > 0:
                    firsts[language].append(seen - start)
        for language, name in (("en", "English"), ("ko", "Korean")):
            t = statistics.median(firsts[language])
            ROWS.append(("window", "first frame, %s" % name, "%.3f" % t, "", "", "", ""))
        en = statistics.median(firsts["en"])
        goal("window: first frame in English < 0.3 s", "%.3f s" % en, en < 0.3)

        # Another window takes the input focus, so the launcher is in the background.
        other = subprocess.Popen(["xev", "-name", "bench-focus"], env=dict(os.environ, DISPLAY=x.display),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        frames = os.path.join(work, "frames")
        site.forget_install()
        proc, _ = start_window(site, x.display, "en", frames)
        try:
            wait_for_log(site.folder, "[INFO] first frame rendered")
            time.sleep(2)  # start-up work (fonts, textures, the first checks) is over
            focus = xdotool(x.display, "search", "--sync", "--name", "bench-focus")
            xdotool(x.display, "windowfocus", "--sync", focus.split()[0])
            time.sleep(0.5)
            cpu0, f0 = cpu_seconds(proc.pid), frame_count(frames)
            time.sleep(10)
            idle, idle_frames = cpu_seconds(proc.pid) - cpu0, frame_count(frames) - f0
            ROWS.append(("window", "idle 10 s, unfocused", "10.00", "%d frames" % idle_frames, "%.2f" % idle, "", ""))
            goal("window: idle CPU 0", "%.2f s" % idle, idle < 0.01)

            # Focused and untouched: nothing changes, so nothing is drawn.
            launcher = xdotool(x.display, "search", "--name", "Halvorn Launcher").split()[0]
            xdotool(x.display, "windowfocus", "--sync", launcher)
            time.sleep(0.5)
            cpu0, f0 = cpu_seconds(proc.pid), frame_count(frames)
            time.sleep(10)
            idle, idle_frames = cpu_seconds(proc.pid) - cpu0, frame_count(frames) - f0
            ROWS.append(("window", "idle 10 s, focused", "10.00", "%d frames" % idle_frames, "%.2f" % idle, "", ""))
            goal("window: focused idle <= 2 % of one core", "%.2f s" % idle, idle <= 0.2)
            goal("window: focused idle <= 3 frames in 10 s", "%d frames" % idle_frames, idle_frames <= 3)

            # The click goes to the focused window.
            xdotool(x.display, "mousemove", "--window", launcher, *map(str, INSTALL_BUTTON))
            time.sleep(0.3)
            xdotool(x.display, "click", "1")
            wait_for_log(site.folder, "updater worker thread started client=interlude")
            xdotool(x.display, "windowfocus", "--sync", focus.split()[0])
            time.sleep(0.5)
            span, t0, cpu0, f0 = 2.0, time.monotonic(), cpu_seconds(proc.pid), frame_count(frames)
            got0 = installed_bytes(site.install)
            time.sleep(span)
            t1, cpu1, f1 = time.monotonic(), cpu_seconds(proc.pid), frame_count(frames)
            got = installed_bytes(site.install) - got0
            ROWS.append(("window", "downloading %.0f s, unfocused" % span, "%.2f" % (t1 - t0),
                         "%.0f frames/s, %.0f MiB/s" % ((f1 - f0) / (t1 - t0), got / MIB / (t1 - t0)),
                         "%.2f" % (cpu1 - cpu0), "", ""))
        finally:
            stop_window(proc)
    finally:
        if other:
            other.terminate()
            other.wait()
        x.stop()
        site.close()


BENCHMARKS = {"install": run_install, "install4g": run_install4g, "repair": run_repair, "check": run_check,
              "publish": run_publish, "inflate": run_inflate, "resume": run_resume, "window": run_window,
              "manifest": run_manifest}


BENCHMARKS["chunking"] = run_chunking


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()[0]
    return "%s, %d cores, %s, load %.1f at the start" % (model, CORES, time.strftime("%Y-%m-%d %H:%M"), load)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    base = os.path.abspath(os.environ.get("BENCH_DIR", os.path.join(build, "bench-work")))
    names = ONLY or list(BENCHMARKS)
    unknown = [n for n in names if n not in BENCHMARKS]
    if unknown:
        sys.exit("unknown benchmark %s (known: %s)" % (", ".join(unknown), ", ".join(BENCHMARKS)))
    header = "%s; BENCH_SCALE=%g, median of %d runs after a warm-up" % (machine(), SCALE, RUNS)
    say(header)
    pool = ContentPool()
    shutil.rmtree(base, ignore_errors=True)
    for name in names:
        BENCHMARKS[name](build, os.path.join(base, name), pool)
        shutil.rmtree(base, ignore_errors=True)
    print(header)
    print_table(sys.stdout)
    report = os.path.join(TIME_DIR, "time.%d" % os.getpid())
    if os.path.exists(report):
        os.remove(report)


if __name__ == "__main__":
    main()
