#!/usr/bin/env python3
"""The launcher's benchmarks: the real halvorn-cli, halvorn-publish and halvorn against what a
user would otherwise run, on synthetic clients served by nginx on loopback.

    bench/bench.py BUILD_DIR            (make bench: the release build)

Environment:
    BENCH_SCALE       multiplies every size and file count (default 1; 0.1 for a quick run)
    BENCH_RUNS        measured runs per tool after one warm-up (default 5)
    BENCH_ONLY        comma-separated benchmarks to run (install,install4g,repair,check,publish,
                      inflate,resume,window,manifest,chunking,delta); default all
    BENCH_DIR         work folder (default BUILD_DIR/bench-work); emptied after each benchmark
    BENCH_LANDED_REF  the git ref of the build the install, check, inflate and resume figures
                      are compared with (default e8b5612; "none" leaves it out); built once with
                      the release preset into build/bench-landed/<commit>/ and reused

Every figure is a median over the measured runs, the tools alternating within each round,
so that the machine's load falls on all of them alike; ratios compare tools of one run.
The result is printed as Markdown (and kept in BUILD_DIR/bench-results.md).
"""
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

MIB = 1 << 20
GIB = 1 << 30
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
RUNS = max(1, int(os.environ.get("BENCH_RUNS", "5")))
ONLY = [b for b in os.environ.get("BENCH_ONLY", "").split(",") if b]
CORES = os.cpu_count() or 1
TIME_DIR = os.environ.get("TMPDIR", "/tmp")
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The build before the install-speed work: the figures of the same run are compared with it.
LANDED_REF = os.environ.get("BENCH_LANDED_REF", "e8b5612")
LANDED_TARGETS = ["halvorn-cli", "halvorn_data", "swapkin", "halvorn-bench-inflate"]
LANDED = None  # the landed build (Landed) once main has built or found it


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
GOALS = []  # (goal, this build's value, the landed build's value, verdict)
LOADS = {}  # benchmark -> [1-minute load average when it started, when its last row came]
block_load = [0.0]  # the load when the running benchmark (or its latest part) started


def load_now():
    return os.getloadavg()[0]


def started(bench=None):
    """Notes the load average as a benchmark starts: the machine is shared."""
    block_load[0] = load_now()
    if bench:
        LOADS[bench] = [block_load[0], None]


def row(bench, tool, m, nbytes=None, ratio=""):
    thr = "%.0f MiB/s" % (nbytes / MIB / m.wall) if nbytes else ""
    add_row(bench, tool, "%.2f" % m.wall, thr, "%.2f" % m.cpu, "%.1f" % (m.rss_kib / 1024), ratio)


def add_row(bench, *cells):
    LOADS.setdefault(bench, [block_load[0], None])[1] = load_now()
    ROWS.append((bench,) + cells)


def goal(text, value, met, landed=""):
    GOALS.append((text, value, landed, "met" if met else "MISSED"))


def markdown_table(head, rows):
    cell = lambda c: str(c).replace("|", "\\|")
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(cell(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def results_markdown(header):
    rows, last = [], None
    for r in ROWS:
        first = r[0] != last
        load = "%.1f → %.1f" % tuple(LOADS[r[0]]) if first else ""
        rows.append(((r[0], load) if first else ("", "")) + r[1:])
        last = r[0]
    text = [header, "", markdown_table(("benchmark", "load", "tool", "wall s", "throughput", "CPU s", "peak MiB",
                                        "ratio"), rows)]
    if GOALS:
        landed = "landed %s" % LANDED.short if LANDED else "landed"
        text += ["", markdown_table(("goal", "this build", landed, "verdict"), GOALS)]
    return "\n".join(text) + "\n"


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


def make_client(pool, folder, sizes, text_share=0.5):
    """Writes the files (sizes: list of byte counts, the first file is the executable) with
    `text_share` of the bytes text-like, the largest file among them (its inflate is the
    longest single piece of an install); returns the paths."""
    rng = random.Random(len(sizes))
    total = sum(sizes)
    order = list(range(1, len(sizes)))
    text, text_bytes = set(), 0
    if text_share and order:
        largest = max(order, key=lambda i: sizes[i])
        order.remove(largest)
        text, text_bytes = {largest}, sizes[largest]
    rng.shuffle(order)
    for i in order:
        if text_bytes + sizes[i] <= total * text_share + sizes[i] / 2:
            text.add(i)
            text_bytes += sizes[i]
    paths = []
    for i, size in enumerate(sizes):
        rel = "game.bin" if i == 0 else "data/%02d/file%05d.%s" % (i % 50, i, "txt" if i in text else "pak")
        pool.write(os.path.join(folder, rel), size, i in text)
        paths.append(rel)
    return paths


def install_sizes(total, count):
    """Four large files holding half the bytes, one of them a quarter of the total; the rest
    lognormal down to a few bytes."""
    large = [int(total * f) for f in (0.25, 0.125, 0.075, 0.05)]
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


def quoted(text):
    """One double-quoted argument of an nginx or curl configuration file (both take a backslash
    or a quote inside quotes escaped with a backslash); a clone's path may hold spaces."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class Nginx:
    """nginx in the foreground on a free loopback port; the access log holds
    "<status> <body bytes sent> <uri>" per answer."""

    def __init__(self, work, root, server_lines=()):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(self.dir, "access.log")
        q = quoted
        conf = ["user root;"] if os.geteuid() == 0 else []
        conf += ["worker_processes 4;", "error_log %s;" % q(self.dir + "/error.log"),
                 "pid %s;" % q(self.dir + "/nginx.pid"), "events { worker_connections 1024; }", "http {",
                 "  log_format sizes '$status $body_bytes_sent $uri';",
                 "  access_log %s sizes;" % q(self.log), "  sendfile on;", "  tcp_nopush on;",
                 "  default_type application/octet-stream;"]
        conf += ["  %s_temp_path %s;" % (t, q(self.dir + "/tmp"))
                 for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")]
        conf += ["  server {", "    listen 127.0.0.1:%d;" % self.port, "    root %s;" % q(root), "    gzip off;",
                 "    max_ranges 1;"] + ["    " + line for line in server_lines] + ["  }", "}"]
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


class Launcher:
    """One build's launcher folder as a player has it: its programs, languages and assets,
    settings.bin and config.json, with data and runtime folders of its own."""

    def __init__(self, build, work, name, install):
        self.name, self.install = name, install
        source = os.path.join(build, "launcher")
        self.folder = os.path.join(work, "launcher" if name == "current" else "launcher-" + name)
        os.makedirs(self.folder)
        for prog in ("halvorn", "halvorn-cli"):  # the landed build leaves the window out
            if os.path.exists(os.path.join(source, prog)):
                shutil.copy2(os.path.join(source, prog), self.folder)
        for sub in ("languages", "assets", "helper"):
            shutil.copytree(os.path.join(source, sub), os.path.join(self.folder, sub))
        self.cli = os.path.join(self.folder, "halvorn-cli")
        # The single-instance lock lives in the runtime folder: a private one, with a path short
        # enough for its socket.
        self.runtime = tempfile.mkdtemp(prefix="halvorn-bench-")
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data-" + name), XDG_RUNTIME_DIR=self.runtime)
        self.pristine = None

    def configure(self, publish, settings, client):
        with open(os.path.join(self.folder, "settings.bin"), "wb") as f:
            subprocess.run([publish, "settings", "encode"], input=settings.encode(), stdout=f, check=True)
        self.run_cli("set-install-path", client, self.install)
        self.pristine = (set(os.listdir(self.folder)), open(os.path.join(self.folder, "config.json")).read())

    def run_cli(self, *args):
        return measure([self.cli, *args], cwd=self.folder, env=self.env)

    def forget_install(self):
        """Back to a launcher that never installed anything: whatever a run left beside the
        programs (hash cache, records, log) goes, config.json is the one set-install-path made."""
        names, config = self.pristine
        for name in set(os.listdir(self.folder)) - names:
            path = os.path.join(self.folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            f.write(config)

    def set_stored_version(self, client, version):
        path = os.path.join(self.folder, "config.json")
        config = json.load(open(path))
        config["clients"][client]["version"] = version
        json.dump(config, open(path, "w"), indent=2)

    def close(self):
        shutil.rmtree(self.runtime, ignore_errors=True)


class Site:
    """A patch tree with one client, nginx serving it, and the current build's launcher folder
    (with `landed`, the landed build's too; both install into the same folder, in turns)."""

    def __init__(self, build, work, client="classic", landed=None):
        self.build, self.work, self.client = build, work, client
        self.publish = os.path.join(build, "launcher", "halvorn-publish")
        self.tree = os.path.join(work, "tree")
        self.install = os.path.join(work, "installed")
        self.nginx = None
        os.makedirs(self.tree, exist_ok=True)
        os.chmod(work, 0o755)
        shutil.copytree(os.path.join(build, "launcher", "languages"), os.path.join(self.tree, "languages"))
        self.current = Launcher(build, work, "current", self.install)
        self.landed = Launcher(landed.build, work, "landed", self.install) if landed else None
        self.launchers = [l for l in (self.current, self.landed) if l]
        self.folder, self.cli, self.env = self.current.folder, self.current.cli, self.current.env

    def publish_client(self, source, version="bench1"):
        subprocess.run([self.publish, "client", "--id", self.client, "--version", version, "--run-path", "game.bin",
                        source, self.tree], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def serve(self, server_lines=()):
        self.nginx = Nginx(self.work, self.tree, server_lines)
        settings = json.dumps({"patch_url": self.nginx.url, "patch_mirror_urls": [],
                               "social_urls": {}, "account_url": "https://example.org"})
        for launcher in self.launchers:
            launcher.configure(self.publish, settings, self.client)

    def run_cli(self, *args):
        return self.current.run_cli(*args)

    def forget_install(self):
        """Back to launchers that never installed the client."""
        shutil.rmtree(self.install, ignore_errors=True)
        for launcher in self.launchers:
            launcher.forget_install()
        sync()

    def set_stored_version(self, version):
        self.current.set_stored_version(self.client, version)

    def manifest(self):
        """path -> (size, sha256 hex) of the published client."""
        with open(os.path.join(self.tree, self.client, "manifest.json")) as f:
            return {e["path"]: (e["size"], e["sha256"]) for e in json.load(f)["files"]}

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
        for launcher in self.launchers:
            launcher.close()
        shutil.rmtree(self.work, ignore_errors=True)


# --- the benchmarks ----------------------------------------------------------------------------

INSTALL = "halvorn-cli install"
DD_STREAMS = 5  # as many writers as the launcher has transfers (kMaxDownloadWorkers)
DD = "dd conv=fdatasync, %d streams" % DD_STREAMS
DD1 = "dd conv=fdatasync, one stream"


def landed_name(tool):
    return "%s, landed %s" % (tool, LANDED.short)


def launcher_tools(site, name, *args):
    """name (and its landed twin) -> the run of `halvorn-cli args` from that build's folder."""
    tools = {name: lambda: site.current.run_cli(*args)}
    if site.landed:
        tools[landed_name(name)] = lambda: site.landed.run_cli(*args)
    return tools


def report(label, m, mine, nbytes=None, sizes=None):
    """The rows of one benchmark. `mine`: the current build's tools, the first the one the
    baselines are held against; each has its landed twin in `m` when the landed build runs.
    A ratio is the other tool's time over the launcher's: above 1 the launcher is faster."""
    first = m[mine[0]]
    old = m.get(landed_name(mine[0])) if LANDED else None
    twins = {landed_name(t) for t in mine} if LANDED else set()
    for name, r in m.items():
        if name in mine:
            twin = m.get(landed_name(name)) if LANDED else None
            ratio = "%.2f x landed" % (twin.wall / r.wall) if twin else ""
        elif name in twins:
            ratio = ""
        else:
            ratio = "launcher %.2f x" % (r.wall / first.wall) + (", landed %.2f x" % (r.wall / old.wall) if old else "")
        row(label, name, r, (sizes or {}).get(name, nbytes), ratio)


def landed_value(m, tool, value):
    """`value(median)` for the landed twin of `tool`, as text; empty without the landed build."""
    return value(m[landed_name(tool)]) if LANDED else ""


def curl_config(site, out, to_null):
    path = os.path.join(site.work, "curl-null.cfg" if to_null else "curl.cfg")
    with open(path, "w") as f:
        for url, rel, _ in site.transfer_forms():
            target = "/dev/null" if to_null else os.path.join(out, rel)
            f.write("url = %s\noutput = %s\n" % (quoted(url), quoted(target)))
    return path


def aria2_list(site, out):
    path = os.path.join(site.work, "aria2.list")
    with open(path, "w") as f:
        for url, rel, _ in site.transfer_forms():
            f.write("%s\n  dir=%s\n  out=%s\n" % (url, out, rel))
    return path


def written_list(site, out):
    """What curl writes into `out`, NUL-separated: the files, then their folders deepest first,
    so that a sync of the list makes its files and their names durable."""
    path = os.path.join(site.work, "written.list")
    rels = [rel for _, rel, _ in site.transfer_forms()]
    folders = {out}
    for rel in rels:
        parent = os.path.dirname(rel)
        while parent:
            folders.add(os.path.join(out, parent))
            parent = os.path.dirname(parent)
    with open(path, "wb") as f:
        for p in [os.path.join(out, rel) for rel in rels] + sorted(folders, key=lambda d: -d.count("/")):
            f.write(p.encode() + b"\0")
    return path


def install_tools(site, pool, installed, full):
    """The launchers and, with `full`, every baseline; `before` returns to an empty install
    folder and, for dd, reads its source into the page cache (untimed)."""
    out = os.path.join(site.work, "fetched")
    curl_disk = curl_config(site, out, False)
    curl = ["curl", "--parallel", "--parallel-max", "5", "--create-dirs", "-sSf"]
    tools = launcher_tools(site, INSTALL, "install", site.client)
    tools["curl to disk"] = lambda: measure(curl + ["-K", curl_disk])
    dd_source, dd_targets = os.path.join(site.work, "dd-source"), os.path.join(site.work, "dd-targets")
    if full:
        curl_null, aria, written = curl_config(site, out, True), aria2_list(site, out), written_list(site, out)
        pool.write(dd_source, installed, False)  # random bytes: a disk may write zeros faster
        tools.update({
            "curl + sync": lambda: measure("%s -K %s && xargs -0 -a %s sync --" % (
                " ".join(curl), shlex.quote(curl_disk), shlex.quote(written)), shell=True),
            "aria2c -j 5 -x 1": lambda: measure(["aria2c", "-q", "-j", "5", "-x", "1", "-i", aria,
                                                 "--allow-overwrite=true", "--auto-file-renaming=false"]),
            "curl to /dev/null": lambda: measure(curl + ["-K", curl_null]),
            DD1: lambda: measure(["dd", "if=" + dd_source, "of=" + os.path.join(dd_targets, "all"), "bs=4M",
                                  "conv=fdatasync", "status=none"]),
            DD: lambda: measure(dd_streams(dd_source, dd_targets, installed, DD_STREAMS), shell=True),
        })

    def before(name):
        site.forget_install()
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(dd_targets, ignore_errors=True)
        os.makedirs(dd_targets)
        sync()
        if name in (DD, DD1):
            with open(dd_source, "rb") as f:
                while f.read(4 * MIB):
                    pass

    return tools, before


def dd_streams(source, folder, total, streams):
    """A shell command writing `total` bytes of `source` durably with `streams` dd processes at
    once, each its share into a file of its own: one dd alone is bound by one core's share of
    the kernel's write path here (its system time is its wall time), not by the disk."""
    share = -(-total // streams)
    runs = ["dd if=%s of=%s bs=4M iflag=skip_bytes,count_bytes skip=%d count=%d conv=fdatasync status=none & "
            "pids+=($!)" % (shlex.quote(source), shlex.quote(os.path.join(folder, str(k))), k * share, share)
            for k in range(streams)]
    return "pids=(); %s; for p in \"${pids[@]}\"; do wait $p || exit 1; done" % "; ".join(runs)


def bench_install(build, work, pool, label, total, count, full):
    site = Site(build, work, landed=LANDED)
    try:
        say("%s: writing a %d MiB, %d-file client" % (label, total // MIB, count))
        source = os.path.join(work, "source")
        make_client(pool, source, install_sizes(total, count) if count > 1 else [total],
                    0.5 if count > 1 else 0)
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        transfer = sum(s for _, _, s in site.transfer_forms())
        installed = sum(size for size, _ in site.manifest().values())
        tools, before = install_tools(site, pool, installed, full)
        say("%s: %d MiB over the wire, %d MiB installed, %d runs after a warm-up" %
            (label, transfer // MIB, installed // MIB, RUNS))
        started(label)
        m = alternate(tools, before)
        me = m[INSTALL]
        report(label, m, [INSTALL], transfer, {DD: installed, DD1: installed})
        if full:
            # The physical limit: the network (the transfers written nowhere) or writing the
            # installed bytes durably, whichever is slower.
            limit = max(m["curl to /dev/null"].wall, m[DD].wall)
            old = m[landed_name(INSTALL)] if LANDED else None
            ratio = "launcher %.2f x" % (limit / me.wall) + (", landed %.2f x" % (limit / old.wall) if old else "")
            add_row(label, "physical limit: the slower of /dev/null and dd, %d streams" % DD_STREAMS, "%.2f" % limit,
                    "", "", "", ratio)
            for base, name, at_least in ((m["curl + sync"].wall, "curl + sync", 1.5), (limit, "physical limit", 0.8)):
                vs = base / me.wall
                goal("%s: install >= %g x %s" % (label, at_least, name), "%.2f x" % vs, vs >= at_least,
                     landed_value(m, INSTALL, lambda r: "%.2f x" % (base / r.wall)))
        goal("%s: launcher peak memory < 32 MiB" % label, "%.1f MiB" % (me.rss_kib / 1024), me.rss_kib < 32 * 1024,
             landed_value(m, INSTALL, lambda r: "%.1f MiB" % (r.rss_kib / 1024)))
        return site
    except BaseException:
        site.close()
        raise


def run_install(build, work, pool):
    for total, count in ((scaled(GIB), scaled(1000)), (scaled(2 * GIB), scaled(2000))):
        bench_install(build, work, pool, "install " + size_text(total), total, count, True).close()


def run_install4g(build, work, pool):
    total = scaled(4 * GIB)
    bench_install(build, work, pool, "install %s file" % size_text(total), total, 1, False).close()


def size_text(n):
    return "%g GiB" % round(n / GIB, 2) if n >= GIB else "%d MiB" % (n // MIB)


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
            "xargs -P 6 openssl sha256": lambda: measure("xargs -0 -P 6 -a %s openssl sha256 >/dev/null"
                                                         % shlex.quote(files), shell=True),
            "xargs -P 6 sha256sum": lambda: measure("xargs -0 -P 6 -a %s sha256sum >/dev/null" % shlex.quote(files),
                                                    shell=True),
        }
        for label, before in (("repair cached", None), ("repair cold", lambda _: evict(site.install))):
            say("%s: %d runs after a warm-up" % (label, RUNS))
            started(label)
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
    site = Site(build, work, landed=LANDED)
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
        # Both builds' folders know the one installed copy (each its own records and hash cache).
        for launcher in site.launchers:
            launcher.run_cli("install", site.client)
        small = os.path.join(work, "small.list")
        with open(small, "wb") as f:
            for top, _, names in os.walk(site.install):
                for n in names:
                    p = os.path.join(top, n)
                    if os.path.getsize(p) < MIB:
                        f.write(p.encode() + b"\0")

        def full_check(launcher):
            # A stored version the manifest does not have: every file is looked at.
            launcher.set_stored_version(site.client, "bench0")
            return launcher.run_cli("update", site.client)

        full, shortcut, baseline = "halvorn-cli update (no shortcut)", "halvorn-cli check (shortcut)", \
            "find + xargs -P 6 openssl sha256"
        tools = {full: lambda: full_check(site.current)}
        if site.landed:
            tools[landed_name(full)] = lambda: full_check(site.landed)
        tools[baseline] = lambda: measure(
            "find %s -type f -printf '%%s %%T@\\n' >/dev/null && xargs -0 -P 6 -a %s openssl sha256 >/dev/null"
            % (shlex.quote(site.install), shlex.quote(small)), shell=True)
        tools.update(launcher_tools(site, shortcut, "check", site.client))
        say("check: %d runs after a warm-up" % RUNS)
        label = "check %d files" % count
        started(label)
        m = alternate(tools)
        report(label, m, [full, shortcut])
        base = m[baseline].wall
        vs = m[full].wall / base
        goal("check: at most 1.5 x its baseline's time", "%.2f x" % vs, vs <= 1.5,
             landed_value(m, full, lambda r: "%.2f x" % (r.wall / base)))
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
                "xargs -0 -a %s pigz -p %d -c >/dev/null" % (shlex.quote(source), CORES, shlex.quote(big), CORES),
                shell=True),
        }
        say("publish: %d runs after a warm-up" % RUNS)
        started("publish")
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

        def inflate(tool_build):
            program = os.path.join(tool_build, "bench", "halvorn-bench-inflate")
            return lambda: measure([program, form, target, str(size)], cwd=work)  # its launcher.log lands there

        me, python_zlib = "launcher inflate", "python zlib wbits -15"
        tools = {me: inflate(build)}
        if LANDED:
            tools[landed_name(me)] = inflate(LANDED.build)
        tools[python_zlib] = lambda: measure([sys.executable, "-c", python, form, target])

        def before(_):
            if os.path.exists(target):
                os.remove(target)
            sync()

        formsize = os.path.getsize(form)
        say("inflate: a %d MiB transfer form, %d runs after a warm-up" % (formsize // MIB, RUNS))
        label = "inflate %d MiB" % (formsize // MIB)
        started(label)
        m = alternate(tools, before)
        report(label, m, [me], formsize)
        base = m[python_zlib].wall
        vs = base / m[me].wall
        goal("inflate: >= 2 x python zlib", "%.2f x" % vs, vs >= 2,
             landed_value(m, me, lambda r: "%.2f x" % (base / r.wall)))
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


# --- delta updates -----------------------------------------------------------------------------

UPDATE = "halvorn-cli update"
ZSYNC = "zsync -i old, per changed file"
SCRATCH = "halvorn-cli install, from scratch"
COLD = ", cold"
# The goals are judged on the first: the old copy in the page cache (as the copy that
# restored it left it). Cold: its files dropped from the cache first.
DELTA_CACHES = ("", COLD)


def random_file(path, size, seed):
    """`size` incompressible bytes with no stretch repeated (AES-CTR of zeros keyed by `seed`):
    an edit's new bytes must not be found elsewhere in the old copy."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    gen = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-pbkdf2", "-pass", "pass:%d" % seed,
                            "-in", "/dev/zero"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        with open(path, "wb") as out:
            left = size
            while left:
                block = gen.stdout.read(min(left, 4 * MIB))
                out.write(block)
                left -= len(block)
    finally:
        gen.kill()
        gen.wait()


def change_bytes(source, rel, count, rng):
    """`count` bytes at a random offset of one file, each of them changed."""
    path = os.path.join(source, rel)
    at = rng.randrange(os.path.getsize(path) - count)
    with open(path, "r+b") as f:
        f.seek(at)
        old = f.read(count)
        f.seek(at)
        f.write(bytes(b ^ 0xFF for b in old))
    return {rel}


def insert_bytes(source, rel, count, rng):
    """`count` new bytes inserted in the middle of one file."""
    path = os.path.join(source, rel)
    half = os.path.getsize(path) // 2
    with open(path, "rb") as src, open(path + ".new", "wb") as dst:
        dst.write(src.read(half))
        dst.write(rng.randbytes(count))
        shutil.copyfileobj(src, dst, 4 * MIB)
    os.replace(path + ".new", path)
    return {rel}


def rewrite_regions(source, rels, count, size, rng):
    """`count` regions of `size` bytes at random offsets of the files taken end to end (a region
    that would cross a file's end is moved back into the file; regions do not overlap), each
    rewritten with new bytes. Returns the files changed."""
    sizes = [(rel, os.path.getsize(os.path.join(source, rel))) for rel in rels]
    total = sum(s for _, s in sizes)
    taken = {}
    while sum(len(v) for v in taken.values()) < count:
        at = rng.randrange(total - size)
        for rel, file_size in sizes:
            if at < file_size:
                break
            at -= file_size
        at = min(at, file_size - size)
        if any(at < other + size and other < at + size for other in taken.get(rel, [])):
            continue
        taken.setdefault(rel, []).append(at)
        with open(os.path.join(source, rel), "r+b") as f:
            f.seek(at)
            f.write(rng.randbytes(size))
    return set(taken)


def delta_cases():
    """(label, goal name, the large files by path, edit(source, rng) -> changed paths, the goal's
    wire bytes, whether the install from scratch is timed too)."""
    big = scaled(256 * MIB)
    single = {"data/archive.pak": big}
    # A 2 GiB client of a few large archives; the 20 regions leave some of them unchanged.
    client = {"data/%s.pak" % name: scaled(n * MIB) for name, n in
              (("world", 768), ("textures", 512), ("sounds", 320), ("models", 192), ("music", 128),
               ("ui", 64), ("fonts", 64))}
    client_size = sum(client.values())
    return [
        ("delta: 4 bytes changed in %s" % size_text(big), "4 bytes changed", single,
         lambda src, rng: change_bytes(src, "data/archive.pak", 4, rng), MIB, False),
        ("delta: 1 KiB inserted in %s" % size_text(big), "1 KiB inserted", single,
         lambda src, rng: insert_bytes(src, "data/archive.pak", 1024, rng), 2 * MIB, False),
        ("delta: 20 x 1 MiB rewritten in %s" % size_text(client_size), "20 regions", client,
         lambda src, rng: rewrite_regions(src, sorted(client), 20, scaled(MIB), rng), client_size * 0.03, True),
    ]


def run_delta(build, work, pool):
    for case in delta_cases():
        bench_delta(build, work, *case)
        shutil.rmtree(work, ignore_errors=True)


def copy_tree(source, target):
    """A copy with the files' times kept (the hash cache knows a file by its size and time)."""
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", source, target], check=True)


def wire_bytes(nginx, zsync):
    """Body bytes and answers in nginx's log: zsync's (control files and ranges) or the
    launcher's (everything else). Waits until the log stops growing: nginx writes a line once an
    answer is sent, which may be just after the client has it."""
    last = None
    while True:
        total = answers = 0
        with open(nginx.log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2].startswith("/zsync/") == zsync:
                    total += int(parts[1])
                    answers += 1
        if (total, answers) == last:
            return total, answers
        last = (total, answers)
        time.sleep(0.05)


def bench_delta(build, work, label, name, files, edit, wire_goal, scratch):
    site = Site(build, work)
    try:
        need = 6 * sum(files.values()) + GIB
        free = shutil.disk_usage(os.path.dirname(work)).free
        if free < need:
            sys.exit("bench: %s needs about %d MiB free in %s, %d MiB are" % (label, need // MIB, work, free // MIB))
        say("%s: writing and installing the old version" % label)
        source = os.path.join(work, "source")
        random_file(os.path.join(source, "game.bin"), 4096, 1)
        for seed, (rel, size) in enumerate(sorted(files.items()), 2):
            random_file(os.path.join(source, rel), size, seed)
        site.publish_client(source, "bench1")
        # zsync asks for many ranges in one request; the launcher's tree keeps nginx's one.
        site.serve(["location /zsync/ { max_ranges 1000; }"])
        site.run_cli("install", site.client)
        old_install, old_folder = os.path.join(work, "old-install"), os.path.join(work, "old-launcher")
        copy_tree(site.install, old_install)
        copy_tree(site.folder, old_folder)

        changed = sorted(edit(source, random.Random(25)))
        unchanged = sorted(set(files) - set(changed)) + ["game.bin"]
        site.publish_client(source, "bench2")
        manifest = site.manifest()
        zsync_dir = os.path.join(site.tree, "zsync")
        for rel in changed:
            served = os.path.join(zsync_dir, rel)
            os.makedirs(os.path.dirname(served), exist_ok=True)
            os.link(os.path.join(source, rel), served)
            subprocess.run(["zsyncmake", "-o", served + ".zsync", "-u", os.path.basename(rel), served], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        control = sum(os.path.getsize(os.path.join(zsync_dir, rel + ".zsync")) for rel in changed)
        client_size = sum(size for size, _ in manifest.values())
        say("%s: %d of %d files changed (%s); %d runs after a warm-up" %
            (label, len(changed), len(manifest), ", ".join(changed), RUNS))

        out = os.path.join(work, "zsync-out")
        zsync_cmd = " && ".join("zsync -q -i %s -o %s %s" % (
            shlex.quote(os.path.join(site.install, rel)), shlex.quote(os.path.join(out, rel)),
            shlex.quote("%s/zsync/%s.zsync" % (site.nginx.url, rel))) for rel in changed)
        written = [os.path.join(out, rel) for rel in changed]
        sync_cmd = ["sync", "--"] + written + sorted({os.path.dirname(p) for p in written})
        wire, synced, checked = {}, {}, set()

        def verify(tool, folder, rels):
            # Once per tool: what it made is the new version.
            if tool in checked:
                return
            checked.add(tool)
            for rel in rels:
                if file_sha256(os.path.join(folder, rel)) != manifest[rel][1]:
                    raise RuntimeError("%s: %s made a wrong %s" % (label, tool, rel))

        def counted(tool, run, from_zsync, folder, rels):
            def go():
                open(site.nginx.log, "w").close()
                s = run()
                wire.setdefault(tool, []).append(wire_bytes(site.nginx, from_zsync))
                verify(tool, folder, rels)
                return s
            return go

        def zsync_then_sync(tool):
            def go():
                s = measure(zsync_cmd, cwd=out, shell=True)
                synced.setdefault(tool, []).append(s.wall + measure(sync_cmd).wall)
                return s
            return go

        tools = {}
        for cache in DELTA_CACHES:
            tools[UPDATE + cache] = counted(UPDATE + cache, lambda: site.run_cli("update", site.client), False,
                                            site.install, changed)
            tools[ZSYNC + cache] = counted(ZSYNC + cache, zsync_then_sync(ZSYNC + cache), True, out, changed)
        if scratch:
            tools[SCRATCH] = counted(SCRATCH, lambda: site.run_cli("install", site.client), False, site.install,
                                     sorted(manifest))

        def before(tool):
            if tool == SCRATCH:
                site.forget_install()
                return
            copy_tree(old_install, site.install)
            copy_tree(old_folder, site.folder)
            shutil.rmtree(out, ignore_errors=True)
            for rel in changed:
                os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
            sync()
            if tool.endswith(COLD):
                evict(site.install)

        started(label)
        m = alternate(tools, before)
        me, z = m[UPDATE], m[ZSYNC]
        me_wire, me_answers = wire[UPDATE][-1]
        z_wire, z_answers = wire[ZSYNC][-1]
        z_sync = statistics.median(synced[ZSYNC][1:])
        for cache in DELTA_CACHES:
            u, zc = m[UPDATE + cache], m[ZSYNC + cache]
            zc_sync = statistics.median(synced[ZSYNC + cache][1:])
            row(label, UPDATE + cache, u, None, "%.2f MiB on the wire in %d answers; %.2f x zsync's bytes, %.2f x "
                "its time" % (wire[UPDATE + cache][-1][0] / MIB, wire[UPDATE + cache][-1][1],
                              wire[UPDATE + cache][-1][0] / wire[ZSYNC + cache][-1][0], u.wall / zc.wall))
            row(label, ZSYNC + cache, zc, None, "%.2f MiB on the wire in %d answers (control files %.2f MiB)" %
                (wire[ZSYNC + cache][-1][0] / MIB, wire[ZSYNC + cache][-1][1], control / MIB))
            add_row(label, "zsync + sync" + cache, "%.2f" % zc_sync, "", "", "", "",
                    "update %.2f x its time" % (u.wall / zc_sync))
        goal("%s: <= %s on the wire" % (name, "3 % of the client" if scratch else size_text(wire_goal)),
             "%.2f MiB" % (me_wire / MIB) + (" (%.2f %%)" % (100.0 * me_wire / client_size) if scratch else ""),
             me_wire <= wire_goal)
        goal("%s: bytes <= 1.25 x zsync's" % name, "%.2f x" % (me_wire / z_wire), me_wire <= 1.25 * z_wire)
        goal("%s: time <= zsync's" % name, "%.2f x (%.2f x zsync + sync)" % (me.wall / z.wall, me.wall / z_sync),
             me.wall <= z.wall)
        goal("%s: update peak memory < 32 MiB" % name, "%.1f MiB" % (me.rss_kib / 1024), me.rss_kib < 32 * 1024)
        if scratch:
            s = m[SCRATCH]
            row(label, SCRATCH, s, None, "%.2f MiB on the wire; update %.2f x its time" % (
                wire[SCRATCH][-1][0] / MIB, me.wall / s.wall))
            goal("%s: update time <= install from scratch" % name, "%.2f x" % (me.wall / s.wall), me.wall <= s.wall)
        delta_reads(site, label, name, before, changed, unchanged, manifest)
    finally:
        site.close()


def delta_reads(site, label, name, before, changed, unchanged, manifest):
    """One more update, untimed, under strace: how often it opens each file of the install for
    reading and how many bytes it reads from each (read, pread and their vector forms, by the
    path strace names for the descriptor)."""
    before(UPDATE)
    old = {rel: os.path.getsize(os.path.join(site.install, rel)) for rel in changed + unchanged}
    trace = os.path.join(site.work, "update.strace")
    subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=openat,read,pread64,readv,preadv,preadv2",
                    "-o", trace, site.cli, "update", site.client], cwd=site.folder, env=site.env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    root = os.path.realpath(site.install) + "/"
    paths = {root + rel: rel for rel in old}
    opens = {rel: 0 for rel in old}
    read = {rel: 0 for rel in old}
    pending = {}  # pid -> the call strace split around another thread's
    call = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")
    for line in open(trace, errors="replace"):
        hit = call.match(line)
        if not hit:
            continue
        pid, resumed, name_, rest = hit.groups()
        if line.rstrip().endswith("<unfinished ...>"):
            pending[pid] = (name_, rest)
            continue
        if resumed:
            name_, head = pending.pop(pid, (resumed, ""))
            rest = head + rest
        result = re.search(r"\)\s+=\s+(-?\d+)(?:<([^>]*)>)?", rest)
        if not result:
            continue
        value, fd_path = int(result.group(1)), result.group(2)
        if name_ == "openat":
            if fd_path in paths and "O_DIRECTORY" not in rest and "O_WRONLY" not in rest and "O_RDWR" not in rest:
                opens[paths[fd_path]] += 1
        else:
            fd = re.match(r"\d+<([^>]*)>", rest)
            if fd and fd.group(1) in paths and value > 0:
                read[paths[fd.group(1)]] += value
    # What the steps need: the check reads a small file once (a large one not at all: the hash
    # cache knows it); the cut reads a changed file once and each 32 MiB segment's overlap
    # into the next again (1 MiB, and up to a chunk and a read block more to end the chunk
    # there); the build reads each piece it keeps once more.
    cut = 1 + (1 + 0.25 + 0.25) / 32
    unchanged_open = max(opens[rel] for rel in unchanged)
    unchanged_read = max(read[rel] / old[rel] for rel in unchanged)
    changed_open = max(opens[rel] for rel in changed)
    changed_read = max(read[rel] / old[rel] for rel in changed)
    changed_ok = all(read[rel] <= old[rel] * cut + min(old[rel], manifest[rel][0]) for rel in changed)
    add_row(label, "update under strace: reads of the install", "", "", "", "",
            "unchanged files (%d): at most %d open(s) each, read at most %.2f x their size; changed (%d): at most %d "
            "open(s), read at most %.2f x their old size" % (len(unchanged), unchanged_open, unchanged_read,
                                                             len(changed), changed_open, changed_read))
    goal("%s: each unchanged file opened at most once and read at most once" % name,
         "%d open(s), %.2f x read" % (unchanged_open, unchanged_read), unchanged_open <= 1 and unchanged_read <= 1)
    goal("%s: each changed file opened once, read by the cut (%.3f x) and once more for the pieces kept" %
         (name, cut), "%d open(s), %.2f x read" % (changed_open, changed_read), changed_open <= 1 and changed_ok)


def run_resume(build, work, pool):
    """Each build's install killed (SIGKILL) once the install folder holds half the transfer
    size, the targets then checked (each missing or whole), and the install run again; nginx's
    access log counts every body byte sent, cut answers too. Bytes, not times: no warm-up."""
    site = Site(build, work, landed=LANDED)
    try:
        say("resume: writing a %d MiB, %d-file client" % (scaled(GIB) // MIB, scaled(1000)))
        source = os.path.join(work, "source")
        make_client(pool, source, install_sizes(scaled(GIB), scaled(1000)))
        site.publish_client(source)
        shutil.rmtree(source)
        site.serve()
        transfer = sum(s for _, _, s in site.transfer_forms())
        manifest = site.manifest()
        names = {site.current: "halvorn-cli install, killed"}
        if site.landed:
            names[site.landed] = landed_name(names[site.current])
        fetched, cuts, torn = ({l: [] for l in site.launchers} for _ in range(3))
        label = "resume"
        started(label)
        for round_no in range(RUNS):
            order = site.launchers[round_no % len(site.launchers):] + site.launchers[:round_no % len(site.launchers)]
            for launcher in order:
                cut, broken, total = killed_install(site, launcher, transfer, manifest)
                cuts[launcher].append(cut)
                torn[launcher].append(broken)
                fetched[launcher].append(total)
        me = statistics.median(fetched[site.current])
        for launcher, name in names.items():
            r = statistics.median(fetched[launcher])
            ratio = "fetched %.3f x size" % r
            if launcher is site.current and site.landed:
                ratio += " (%.3f x landed)" % (r / statistics.median(fetched[site.landed]))
            ratio += "; %d torn targets after %d kills" % (sum(torn[launcher]), RUNS)
            add_row(label, "%s at %.0f %%" % (name, 100 * statistics.median(cuts[launcher])), "", "", "", "", ratio)
        landed = site.landed
        goal("resume: fetches at most 1.05 x the client", "%.3f x" % me, me <= 1.05,
             "%.3f x" % statistics.median(fetched[landed]) if landed else "")
        goal("kill -9 during install: 0 torn targets", "%d" % sum(torn[site.current]), sum(torn[site.current]) == 0,
             "%d" % sum(torn[landed]) if landed else "")
    finally:
        site.close()


def killed_install(site, launcher, transfer, manifest):
    """One install killed at half the transfer size, then run to its end: the share fetched at
    the kill, the torn targets the kill left, and the share fetched by both runs together."""
    site.forget_install()
    open(site.nginx.log, "w").close()
    proc = subprocess.Popen([launcher.cli, "install", site.client], cwd=launcher.folder, env=launcher.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while proc.poll() is None and installed_bytes(site.install) < transfer / 2:
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    time.sleep(0.3)  # nginx logs the cut answers when it sees the connections close
    cut = site.nginx.bytes_sent() / transfer
    broken = torn_targets(site.install, manifest)
    launcher.run_cli("install", site.client)
    return cut, broken, site.nginx.bytes_sent() / transfer


def torn_targets(install, manifest):
    """Files at a manifest path holding anything but that file's bytes: after a kill each target
    is missing or whole (this client has no earlier version)."""
    torn = 0
    for path, (size, digest) in manifest.items():
        target = os.path.join(install, path)
        try:
            if os.path.getsize(target) != size or file_sha256(target) != digest:
                torn += 1
        except FileNotFoundError:
            pass
    return torn


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return h.hexdigest()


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
        add_row("manifest %d entries" % count, "window's two checks (driver)", "", "", "",
                "%.1f" % (peak_kib / 1024), "idle %.1f MiB, 1 s after %.1f MiB" % (idle_kib / 1024, after_kib / 1024))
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
            add_row("window", "first frame, %s" % name, "%.3f" % t, "", "", "", "")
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
            add_row("window", "idle 10 s, unfocused", "10.00", "%d frames" % idle_frames, "%.2f" % idle, "", "")
            goal("window: idle CPU 0", "%.2f s" % idle, idle < 0.01)

            # Focused and untouched: nothing changes, so nothing is drawn.
            launcher = xdotool(x.display, "search", "--name", "Halvorn Launcher").split()[0]
            xdotool(x.display, "windowfocus", "--sync", launcher)
            time.sleep(0.5)
            cpu0, f0 = cpu_seconds(proc.pid), frame_count(frames)
            time.sleep(10)
            idle, idle_frames = cpu_seconds(proc.pid) - cpu0, frame_count(frames) - f0
            add_row("window", "idle 10 s, focused", "10.00", "%d frames" % idle_frames, "%.2f" % idle, "", "")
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
            add_row("window", "downloading %.0f s, unfocused" % span, "%.2f" % (t1 - t0),
                    "%.0f frames/s, %.0f MiB/s" % ((f1 - f0) / (t1 - t0), got / MIB / (t1 - t0)),
                    "%.2f" % (cpu1 - cpu0), "", "")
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
# The benchmarks whose launcher figures are also compared with the landed build.
COMPARED = ("install", "install4g", "check", "inflate", "resume")


# --- the landed build ---------------------------------------------------------------------------

class Landed:
    def __init__(self, build, commit):
        self.build, self.commit, self.short = build, commit, commit[:7]


def git(*args):
    return subprocess.run(["git", "-C", REPO, *args], check=True, capture_output=True, text=True).stdout.strip()


def landed_build(ref):
    """The release build of `ref`, made once into build/bench-landed/<commit>/ from the commit's
    files (git archive: no checkout, no worktree to clean up) and reused while its stamp is there."""
    try:
        commit = git("rev-parse", "--verify", ref + "^{commit}")
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        sys.exit("bench: cannot resolve BENCH_LANDED_REF=%s in %s (%s); BENCH_LANDED_REF=none leaves the landed "
                 "build out" % (ref, REPO, (getattr(e, "stderr", "") or str(e)).strip()))
    root = os.path.join(REPO, "build", "bench-landed", commit)
    build = os.path.join(root, "build")
    stamp = os.path.join(root, "built")
    if os.path.exists(stamp):
        return Landed(build, commit)
    say("building the landed build %s (release preset) into %s" % (commit[:7], root))
    shutil.rmtree(root, ignore_errors=True)
    source = os.path.join(root, "source")
    os.makedirs(source)
    log_path = os.path.join(root, "build.log")
    with open(log_path, "w") as log:
        archive = subprocess.Popen(["git", "-C", REPO, "archive", "--format=tar", commit], stdout=subprocess.PIPE)
        untar = subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, stderr=log)
        archive.stdout.close()
        steps = [["cmake", "-S", source, "--preset", "release", "-B", build],
                 ["cmake", "--build", build, "--target", *LANDED_TARGETS]]
        ok = archive.wait() == 0 and untar.returncode == 0
        for step in steps:
            ok = ok and subprocess.run(step, stdout=log, stderr=subprocess.STDOUT).returncode == 0
    if not ok:
        tail = open(log_path, errors="replace").read().splitlines()[-20:]
        sys.exit("bench: the landed build failed (%s):\n  %s" % (log_path, "\n  ".join(tail)))
    open(stamp, "w").write(commit + "\n")
    return Landed(build, commit)


def source_label():
    """The commit of the sources under test, marked when the tree has changes beyond it or when
    its programs' sources are the landed build's (the harness, the make commands, the scripts
    and the documents aside: they change nothing that is measured)."""
    outside = ["--", ".", ":!bench/bench.py", ":!*.md", ":!Makefile", ":!scripts", ":!.gitignore"]
    try:
        label = git("rev-parse", "--short=7", "HEAD")
        if git("status", "--porcelain", "--untracked-files=no", *outside):
            return label + " with uncommitted changes"
        if LANDED and not git("diff", "--name-only", LANDED.commit, "HEAD", *outside):
            label += " (its programs' sources are the landed build's)"
        return label
    except (subprocess.CalledProcessError, FileNotFoundError):
        return "unknown commit"


BENCHMARKS["chunking"] = run_chunking
BENCHMARKS["delta"] = run_delta


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores" % (model, CORES)


def load_text():
    return "/".join("%.1f" % v for v in os.getloadavg())


def main():
    global LANDED
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    base = os.path.abspath(os.environ.get("BENCH_DIR", os.path.join(build, "bench-work")))
    names = ONLY or list(BENCHMARKS)
    unknown = [n for n in names if n not in BENCHMARKS]
    if unknown:
        sys.exit("unknown benchmark %s (known: %s)" % (", ".join(unknown), ", ".join(BENCHMARKS)))
    if LANDED_REF.lower() != "none" and set(names) & set(COMPARED):
        LANDED = landed_build(LANDED_REF)
    began, load_start = time.strftime("%Y-%m-%d %H:%M"), load_text()
    say("%s; %s, load %s; BENCH_SCALE=%g, %d runs after a warm-up" % (machine(), began, load_start, SCALE, RUNS))
    pool = ContentPool()
    shutil.rmtree(base, ignore_errors=True)
    for name in names:
        started()
        BENCHMARKS[name](build, os.path.join(base, name), pool)
        shutil.rmtree(base, ignore_errors=True)
    header = ("**%s** measured against %s; %s, %s to %s; BENCH_SCALE=%g, median of %d runs after a warm-up, "
              "the tools taking turns; load average (1/5/15 min) %s at the start, %s at the end; the load column "
              "is the 1-minute load as each benchmark started and ended." %
              (source_label(), "the landed build %s" % LANDED.short if LANDED else "no landed build", machine(),
               began, time.strftime("%H:%M"), SCALE, RUNS, load_start, load_text()))
    text = results_markdown(header)
    print(text, end="")
    with open(os.path.join(build, "bench-results.md"), "w") as f:
        f.write(text)
    report = os.path.join(TIME_DIR, "time.%d" % os.getpid())
    if os.path.exists(report):
        os.remove(report)


if __name__ == "__main__":
    main()
