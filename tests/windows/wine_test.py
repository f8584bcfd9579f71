#!/usr/bin/env python3
"""The Windows programs under Wine, against a real nginx on loopback.

wine_test.py BUILD [--check-bin DIR] [-k NAME]

BUILD is the Windows build folder (build/windows-release, with launcher/ inside); the test
helpers (hv_test_game.exe, hv_add_root_cert.exe) come from the Windows check's bin folder
(build/windows/bin). Wine runs in a private prefix under BUILD, every program with a time
limit, and the prefix's wineserver is ended when the tests are done. Exit 0 when every
test passed.
"""

import argparse
import contextlib
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile
import zlib
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
# A profile folder with Cyrillic letters, as a Russian player's would be.
PLAYER = "Игрок"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class Wine:
    """A private prefix; programs run with a time limit and a private XDG_RUNTIME_DIR."""

    def __init__(self, root):
        self.prefix = root / "prefix"
        self.runtime = root / "runtime"
        self.runtime.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # no Mono or Gecko installer dialogs in a fresh prefix
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "XDG_RUNTIME_DIR": str(self.runtime),
            # Wine takes this for en-US, a Western-locale system whose legacy code page is
            # 1252, while its own side reads the arguments and file names as UTF-8 (a locale
            # glibc does not have would turn them into ASCII)
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
        })
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def boot(self):
        start = time.monotonic()
        self.run(["wineboot", "-i"], timeout=180)
        print(f"  wine prefix ready in {time.monotonic() - start:.0f} s", flush=True)

    def run(self, args, cwd=None, timeout=120, stdin=None, check_rc=False):
        cmd = [WINE] + [str(a) for a in args]
        try:
            r = subprocess.run(cmd, cwd=cwd, env=self.env, input=stdin, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise Failure(f"timed out after {timeout} s: {' '.join(cmd)}") from e
        if check_rc and r.returncode != 0:
            raise Failure(f"{args[0]} exited {r.returncode}: {r.stderr.decode(errors='replace')}")
        return r

    def drive_c(self):
        return self.prefix / "drive_c"

    def profile(self):
        return self.drive_c() / "users" / PLAYER

    def end(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30, capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=30, capture_output=True)


def q(path):
    """A path as an nginx configuration value: quoted, since a clone's path may hold spaces."""
    return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'


class Nginx:
    """nginx in the foreground on a free loopback port; with `tls`, https with that pair."""

    def __init__(self, root, tls=None):
        self.root = root
        (root / "www").mkdir(parents=True, exist_ok=True)
        (root / "tmp").mkdir(exist_ok=True)
        self.port = free_port()
        listen = f"listen 127.0.0.1:{self.port}"
        tls_lines = ""
        if tls:
            listen += " ssl"
            tls_lines = f"    ssl_certificate {q(tls[0])};\n    ssl_certificate_key {q(tls[1])};\n"
        temps = "".join(f"  {t}_temp_path {q(root / 'tmp')};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = (f"{user}worker_processes 1;\nerror_log {q(root / 'error.log')};\npid {q(root / 'nginx.pid')};\n"
                f"events {{}}\nhttp {{\n  access_log {q(root / 'access.log')};\n{temps}"
                f"  server {{\n    {listen};\n{tls_lines}    root {q(root / 'www')};\n  }}\n}}\n")
        (root / "nginx.conf").write_text(conf)
        self.proc = subprocess.Popen(["nginx", "-p", f"{root}/", "-c", str(root / "nginx.conf"), "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_port(self.port), "nginx did not start: " + (root / "error.log").read_text(errors="replace")
              if (root / "error.log").exists() else "nginx did not start")
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def make_certificates(folder):
    """A test authority and a server certificate for 127.0.0.1 signed by it."""
    folder.mkdir(parents=True, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Halvorn Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext.cnf", "-out", "server.pem")
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
    return folder / "server.pem", folder / "server.key", folder / "ca.der"


class Client:
    """The files of a small classic client and its tree as the patch server serves it."""

    def __init__(self, game_exe):
        self.files = {
            "bin/game.exe": (game_exe.read_bytes(), False),
            "data/text.dat": (b"halvorn " * 40000, True),
            "data/world.pak": (os.urandom(300000), False),
            "System Files/Ünïcode #1.dat": (os.urandom(20000) + "Ünïcode".encode(), False),
        }

    def publish(self, www, version):
        entries = []
        for path, (content, compressed) in self.files.items():
            entry = {"path": path, "size": len(content), "sha256": sha256(content)}
            target = www / "classic" / "files" / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if compressed:
                form = raw_deflate(content)
                entry.update({"compressed_size": len(form), "compressed_sha256": sha256(form)})
                target.with_name(target.name + ".gz").write_bytes(form)
            else:
                target.write_bytes(content)
            entries.append(entry)
        manifest = {"manifest_version": version, "run_path": "bin/game.exe", "files": entries}
        (www / "classic" / "manifest.json").write_text(json.dumps(manifest))


class Launcher:
    """A player's launcher folder (a copy of the build's) with settings.bin for one server."""

    def __init__(self, wine, build, folder, patch_url):
        self.wine = wine
        self.folder = folder
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(build / "launcher", folder)
        r = wine.run([folder / "halvorn-publish.exe", "settings", "encode"], cwd=folder,
                     stdin=json.dumps({"patch_url": patch_url}).encode(), timeout=60)
        check(r.returncode == 0 and r.stdout, f"settings encode failed: {r.stderr.decode(errors='replace')}")
        (folder / "settings.bin").write_bytes(r.stdout)

    def cli(self, *args, timeout=120):
        r = self.wine.run([self.folder / "halvorn-cli.exe", *args], cwd=self.folder, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def config(self):
        return json.loads((self.folder / "config.json").read_text(encoding="utf-8"))


def expect_installed(client, install):
    for path, (content, _) in client.files.items():
        local = install / path
        check(local.is_file(), f"missing after install: {path}")
        check(sha256(local.read_bytes()) == sha256(content), f"wrong SHA-256 after install: {path}")


def install_folder(wine, name):
    """The Windows path and the Linux path of an install folder in the player's profile."""
    return f"C:\\users\\{PLAYER}\\Games\\{name}", wine.profile() / "Games" / name


# ---- tests ------------------------------------------------------------------------------

def test_cli_http_lifecycle(ctx):
    """install, check, repair, play and uninstall over http."""
    nginx = ctx.nginx_http
    client = ctx.client
    client.publish(nginx.root / "www", "v1")
    launcher = Launcher(ctx.wine, ctx.build, ctx.work / "launcher-http", nginx.url)
    win_path, install = install_folder(ctx.wine, "Classic http")
    rc, out, err = launcher.cli("set-install-path", "classic", win_path)
    check(rc == 0, f"set-install-path exited {rc}: {err}")

    rc, out, err = launcher.cli("install", "classic")
    check(rc == 0, f"install exited {rc}: {out}{err}")
    expect_installed(client, install)
    entry = launcher.config()["clients"]["classic"]
    check(entry["version"] == "v1", f"config.json version {entry['version']}")

    rc, out, err = launcher.cli("check", "classic")
    check(rc == 0 and "up to date" in out, f"check: {rc} {out}{err}")

    damaged = bytearray((install / "data/world.pak").read_bytes())
    damaged[1000] ^= 0x55
    (install / "data/world.pak").write_bytes(bytes(damaged))
    rc, out, err = launcher.cli("-v", "repair", "classic")
    check(rc == 0, f"repair exited {rc}: {err}")
    check("reason=hash_mismatch" in err, "repair did not name the damaged file")
    expect_installed(client, install)

    rc, out, err = launcher.cli("play", "classic", timeout=60)
    check(rc == 0 and "classic started" in out, f"play: {rc} {out}{err}")
    marker = install / "bin" / "played.txt"
    end = time.monotonic() + 20
    while not marker.exists() and time.monotonic() < end:
        time.sleep(0.1)
    check(marker.exists(), "the game did not run")
    check(marker.read_text() == "played args=0\n", f"game marker: {marker.read_text()!r}")

    rc, out, err = launcher.cli("uninstall", "classic")
    check(rc == 0, f"uninstall exited {rc}: {err}")
    for path in client.files:
        check(not (install / path).exists(), f"still there after uninstall: {path}")
    check((install / "bin" / "played.txt").exists(), "uninstall removed a file the game wrote")
    check(launcher.config()["clients"]["classic"]["version"] == "0.0.0", "config.json still shows a version")


def test_cli_https_system_trust(ctx):
    """https: refused while the authority is unknown, installed once the store trusts it."""
    nginx = ctx.nginx_https
    ctx.client.publish(nginx.root / "www", "v1")
    launcher = Launcher(ctx.wine, ctx.build, ctx.work / "launcher-https", nginx.url)
    win_path, install = install_folder(ctx.wine, "Classic https")
    rc, _, err = launcher.cli("set-install-path", "classic", win_path)
    check(rc == 0, f"set-install-path exited {rc}: {err}")

    rc, out, err = launcher.cli("-v", "install", "classic")
    check(rc != 0, "install over https succeeded with an untrusted certificate")
    check("curl=SSL peer certificate" in err, f"the refusal was not the certificate check: {err}")
    check(not (install / "data/world.pak").exists(), "files were written from an untrusted server")

    ctx.wine.run([ctx.check_bin / "hv_add_root_cert.exe", ctx.ca_der], timeout=60, check_rc=True)
    rc, out, err = launcher.cli("install", "classic")
    check(rc == 0, f"install with the authority trusted exited {rc}: {out}{err}")
    expect_installed(ctx.client, install)


def test_swapkin_unpacks_in_process(ctx):
    """swapkin unpacks the package itself: a sound one over the folder, a hostile one not at all."""
    cases = [
        # name, zip entries, unpacked and restarted
        ("sound", {"assets/Ünïcode new.txt": b"new", "halvorn-note.txt": b"note"}, True),
        ("climbs out", {"assets/ok.txt": b"ok", "../outside.txt": b"escaped"}, False),
    ]
    for name, entries, accepted in cases:
        base = ctx.work / f"swapkin {name}"
        folder = base / "launcher"
        (folder / "helper").mkdir(parents=True)
        shutil.copy(ctx.build / "launcher" / "helper" / "swapkin.exe", folder / "helper")
        # The "launcher" swapkin restarts is the test game: its marker says it was started.
        shutil.copy(ctx.check_bin / "hv_test_game.exe", folder / "halvorn.exe")
        package = folder / "launcher_update.zip"
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
            for entry, data in entries.items():
                z.writestr(entry, data)
        # A process id that is gone: swapkin goes straight on.
        r = ctx.wine.run([folder / "helper" / "swapkin.exe", "Z:" + str(folder / "halvorn.exe").replace("/", "\\"),
                          "Z:" + str(package).replace("/", "\\"), "4000000"], cwd=folder / "helper", timeout=60)
        log = (folder / "helper" / "swapkin.log").read_text(errors="replace") if (folder / "helper" / "swapkin.log").exists() else ""
        marker = folder / "played.txt"
        if accepted:
            check(r.returncode == 0, f"{name}: swapkin exited {r.returncode}: {log}")
            for entry, data in entries.items():
                check((folder / entry).read_bytes() == data, f"{name}: {entry} not unpacked: {log}")
            check(not package.exists(), f"{name}: the package was not deleted")
            end = time.monotonic() + 20
            while not marker.exists() and time.monotonic() < end:
                time.sleep(0.1)
            check(marker.exists(), f"{name}: the launcher was not restarted: {log}")
        else:
            check(r.returncode != 0, f"{name}: swapkin accepted the package: {log}")
            check(not (base / "outside.txt").exists(), f"{name}: an entry was written outside the folder")
            check(not (folder / "assets").exists(), f"{name}: a refused package was partly unpacked")
            check(package.exists(), f"{name}: a refused package was deleted")
            check(not marker.exists(), f"{name}: the old launcher was restarted")


def test_publish_chunks_verify_prune(ctx):
    """halvorn-publish.exe: a large file with a non-ASCII name cut into the chunk store, an
    insertion stores one or two chunks more, verify and prune pass."""
    src = ctx.work / "publish-src"
    tree = ctx.work / "publish-tree"
    (src / "bin").mkdir(parents=True)
    (src / "bin" / "game.exe").write_bytes(b"MZ")
    big = src / "Spiel Daten" / "größe.pak"
    big.parent.mkdir()
    data = bytearray(os.urandom(3 << 20))
    big.write_bytes(bytes(data))
    tool = ctx.build / "launcher" / "halvorn-publish.exe"

    def publish(version):
        r = ctx.wine.run([tool, "client", "--id", "classic", "--version", version, "--run-path", "bin/game.exe",
                          "--chunk-min", "1000000", src, tree], timeout=120)
        check(r.returncode == 0, f"publish {version}: {r.stderr.decode(errors='replace')}")
        return sorted(p.name for p in (tree / "classic" / "chunks").iterdir())

    first = publish("v1")
    manifest = json.loads((tree / "classic" / "manifest.json").read_text(encoding="utf-8"))
    entry = next(e for e in manifest["files"] if e["path"] == "Spiel Daten/größe.pak")
    check("chunk_list_sha256" in entry, f"the large file has no chunk list: {entry}")
    data[len(data) // 2:len(data) // 2] = os.urandom(1024)
    big.write_bytes(bytes(data))
    second = publish("v2")
    added = set(second) - set(first)
    check(2 <= len(added) <= 3, f"the insertion added {len(added)} store files: {sorted(added)}")
    for args in (["verify", tree], ["prune", "--keep", "1", tree], ["verify", tree]):
        r = ctx.wine.run([tool, *args], timeout=120)
        check(r.returncode == 0, f"{args[0]}: {r.stdout.decode(errors='replace')}{r.stderr.decode(errors='replace')}")


TESTS = [test_cli_http_lifecycle, test_cli_https_system_trust, test_swapkin_unpacks_in_process,
         test_publish_chunks_verify_prune]


class Context:
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=Path)
    ap.add_argument("--check-bin", type=Path, default=Path("build/windows/bin"))
    ap.add_argument("-k", dest="only", help="run only tests whose name contains this")
    a = ap.parse_args()

    ctx = Context()
    ctx.build = a.build.resolve()
    ctx.check_bin = a.check_bin.resolve()
    for f in (ctx.build / "launcher" / "halvorn-cli.exe", ctx.check_bin / "hv_test_game.exe"):
        if not f.exists():
            sys.exit(f"missing {f} (make windows; the Windows check builds the test helpers)")
    root = ctx.build / "wine-tests"
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    ctx.work = root / "work"
    ctx.work.mkdir()
    ctx.wine = Wine(root)
    ctx.client = Client(ctx.check_bin / "hv_test_game.exe")
    cert, key, ctx.ca_der = make_certificates(root / "tls")

    failed = []
    with contextlib.ExitStack() as stack:
        stack.callback(ctx.wine.end)
        ctx.nginx_http = Nginx(root / "nginx-http")
        stack.callback(ctx.nginx_http.stop)
        ctx.nginx_https = Nginx(root / "nginx-https", tls=(cert, key))
        stack.callback(ctx.nginx_https.stop)
        print("wine tests: preparing the prefix", flush=True)
        ctx.wine.boot()
        for test in TESTS:
            if a.only and a.only not in test.__name__:
                continue
            start = time.monotonic()
            try:
                test(ctx)
                print(f"  ok    {test.__name__} ({time.monotonic() - start:.1f} s)", flush=True)
            except Failure as e:
                failed.append(test.__name__)
                print(f"  FAIL  {test.__name__}: {e}", flush=True)
            except Exception:
                failed.append(test.__name__)
                print(f"  FAIL  {test.__name__}:\n{traceback.format_exc()}", flush=True)
    if failed:
        print(f"wine tests: {len(failed)} failed: {' '.join(failed)}")
        return 1
    print("wine tests: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
