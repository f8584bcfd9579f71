#!/usr/bin/env python3
"""The Windows programs under Wine, against a real nginx on loopback.

wine_test.py BUILD [--check-bin DIR] [-k NAME] [--screenshot PNG]

BUILD is the Windows build folder (build/windows-release, with launcher/, launcher_update.zip
and halvorn-setup.exe inside); the test helpers (hv_test_game.exe, hv_add_root_cert.exe)
come from the Windows check's bin folder (build/windows/bin). Wine runs in a private prefix
under BUILD on a private Xvfb display with openbox, every program with a time limit, and
the prefix's programs and wineserver are ended when the tests are done. The window's
picture goes to PNG (default BUILD/screenshot-windows.png). Exit 0 when every test passed.
"""

import argparse
import contextlib
import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import select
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
        (root / "home").mkdir(exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # no Mono or Gecko installer dialogs in a fresh prefix
            # (and no menu entries written into the host's desktop for a shortcut)
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "XDG_RUNTIME_DIR": str(self.runtime),
            # The profile is C:\users\Игрок, as a Russian player's would be; its Desktop and
            # the other shell folders Wine links to HOME, which is private too.
            "USER": PLAYER, "LOGNAME": PLAYER, "HOME": str(root / "home"),
            # Wine takes this for en-US, a Western-locale system whose legacy code page is
            # 1252, while its own side reads the arguments and file names as UTF-8 (a locale
            # glibc does not have would turn them into ASCII)
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
        })
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.started = []  # processes left running (windows); ended with the prefix

    def boot(self):
        start = time.monotonic()
        self.run(["wineboot", "-i"], timeout=180)
        print(f"  wine prefix ready in {time.monotonic() - start:.0f} s", flush=True)

    def run(self, args, cwd=None, timeout=120, stdin=None, check_rc=False):
        cmd = [WINE] + [str(a) for a in args]
        # Output into files, not pipes: Wine hands a program's Unix descriptors to what it
        # starts, so a pipe would stay open as long as a launcher that swapkin restarted.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                r = subprocess.run(cmd, cwd=cwd, env=self.env, input=stdin, stdout=out, stderr=err, timeout=timeout)
            except subprocess.TimeoutExpired as e:
                raise Failure(f"timed out after {timeout} s: {' '.join(cmd)}") from e
            out.seek(0)
            err.seek(0)
            r.stdout, r.stderr = out.read(), err.read()
        if check_rc and r.returncode != 0:
            raise Failure(f"{args[0]} exited {r.returncode}: {r.stderr.decode(errors='replace')}")
        return r

    def drive_c(self):
        return self.prefix / "drive_c"

    def profile(self):
        return self.drive_c() / "users" / PLAYER

    def running(self, program):
        """Process ids of this prefix's processes whose command line names `program`."""
        found = []
        marker = f"WINEPREFIX={self.prefix}".encode()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                cmdline = (entry / "cmdline").read_bytes()
                environ = (entry / "environ").read_bytes()
            except OSError:
                continue
            if program.encode() in cmdline and marker in environ.split(b"\0"):
                found.append(int(entry.name))
        return found

    def end_started(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        self.started.clear()

    def end(self):
        self.end_started()
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30, capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=30, capture_output=True)


class XSession:
    """A private Xvfb on a free display with openbox as its window manager (focus and
    minimising need one), driven with xdotool, xprop and ImageMagick's import."""

    def __init__(self):
        for tool in ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "import"):
            check(shutil.which(tool), f"{tool} is not installed (scripts/deps.sh --group windows)")
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        end = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read_end], [], [], 1)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        check(number.strip(), "Xvfb reported no display")
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_until(lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 10),
              "openbox did not start")

    def run(self, *args):
        r = subprocess.run(list(args), env=self.env, capture_output=True, timeout=30)
        return r.stdout.decode(errors="replace").strip()

    def find_window(self, title, seconds=30):
        """The id of the window titled exactly `title`, "" when none appears in time."""
        end = time.monotonic() + seconds
        while True:
            ids = self.run("xdotool", "search", "--name", f"^{title}$").split()
            if ids or time.monotonic() >= end:
                return ids[0] if ids else ""
            time.sleep(0.1)

    def active_window(self):
        return self.run("xdotool", "getactivewindow")

    def viewable(self, window):
        return "IsViewable" in self.run("xwininfo", "-id", window)

    def click(self, window, x, y):
        self.run("xdotool", "windowactivate", "--sync", window)
        self.run("xdotool", "mousemove", "--window", window, str(x), str(y))
        time.sleep(0.3)
        # Press and release on separate frames: ImGui reads the button once per frame.
        self.run("xdotool", "mousedown", "1")
        time.sleep(0.15)
        self.run("xdotool", "mouseup", "1")
        time.sleep(0.3)

    def grab(self, window, left, top, width, height):
        """The window's pixels in that rectangle as rows of (r, g, b)."""
        r = subprocess.run(["import", "-window", window, "-depth", "8", "-crop", f"{width}x{height}+{left}+{top}", "rgb:-"],
                           env=self.env, capture_output=True, timeout=30)
        data = r.stdout
        if len(data) != width * height * 3:
            return []
        return [[tuple(data[3 * (y * width + x):3 * (y * width + x) + 3]) for x in range(width)] for y in range(height)]

    def screenshot(self, window, path):
        subprocess.run(["import", "-window", window, str(path)], env=self.env, capture_output=True, timeout=30)
        return Path(path).is_file()

    def close_window(self, window):
        """Asks the window manager to close the window, as the caption's close button does
        (_NET_CLOSE_WINDOW: openbox sends the window WM_DELETE_WINDOW)."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        d = x11.XOpenDisplay(self.display.encode())
        if not d:
            return False
        e = ClientMessage()
        e.type = 33  # ClientMessage
        e.window = int(window)
        e.message_type = x11.XInternAtom(d, b"_NET_CLOSE_WINDOW", 0)
        e.format = 32
        e.data[1] = 2  # source: a direct user action
        mask = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
        sent = x11.XSendEvent(d, x11.XDefaultRootWindow(d), 0, mask, ctypes.byref(e))
        x11.XFlush(d)
        x11.XCloseDisplay(d)
        return sent != 0

    def stop(self):
        for p in (self.wm, self.xvfb):
            p.kill()
            p.wait(timeout=10)


def wait_until(done, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.1)
    return bool(done())


def q(path):
    """A path as an nginx configuration value: quoted, since a clone's path may hold spaces."""
    return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'


class Nginx:
    """nginx in the foreground on a free loopback port; with `tls`, https with that pair;
    `extra` goes into the server block (a throttled location, say)."""

    def __init__(self, root, tls=None, extra=""):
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
                f"  server {{\n    {listen};\n{tls_lines}    root {q(root / 'www')};\n{extra}  }}\n}}\n")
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

    def publish(self, www, version, client="classic"):
        entries = []
        for path, (content, compressed) in self.files.items():
            entry = {"path": path, "size": len(content), "sha256": sha256(content)}
            target = www / client / "files" / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if compressed:
                form = raw_deflate(content)
                entry.update({"compressed_size": len(form), "compressed_sha256": sha256(form)})
                target.with_name(target.name + ".gz").write_bytes(form)
            else:
                target.write_bytes(content)
            entries.append(entry)
        manifest = {"manifest_version": version, "run_path": "bin/game.exe", "files": entries}
        (www / client / "manifest.json").write_text(json.dumps(manifest))


class Launcher:
    """A player's launcher folder (a copy of the build's) with settings.bin for one server."""

    def __init__(self, wine, build, folder, patch_url, settings=None):
        self.wine = wine
        self.folder = folder
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(build / "launcher", folder)
        r = wine.run([folder / "halvorn-publish.exe", "settings", "encode"], cwd=folder,
                     stdin=json.dumps(settings or {"patch_url": patch_url}).encode(), timeout=60)
        check(r.returncode == 0 and r.stdout, f"settings encode failed: {r.stderr.decode(errors='replace')}")
        (folder / "settings.bin").write_bytes(r.stdout)

    @classmethod
    def installed(cls, wine, folder):
        """A launcher folder that is already there (an installed one)."""
        launcher = cls.__new__(cls)
        launcher.wine = wine
        launcher.folder = folder
        return launcher

    def cli(self, *args, timeout=120):
        r = self.wine.run([self.folder / "halvorn-cli.exe", *args], cwd=self.folder, timeout=timeout)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def config(self):
        return json.loads((self.folder / "config.json").read_text(encoding="utf-8"))

    def start_window(self):
        """halvorn.exe in its folder; the caller ends it (end_window)."""
        out = open(self.folder.parent / (self.folder.name + "-window.txt"), "ab")
        proc = subprocess.Popen([WINE, self.folder / "halvorn.exe"], cwd=self.folder, env=self.wine.env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.wine.started.append(proc)
        return proc

    def log(self):
        path = self.folder / "launcher.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def wait_log(self, line, seconds=30):
        return wait_until(lambda: line in self.log(), seconds)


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
        # The helper moved its own file aside for the unpacking; a package without a new
        # helper gives it back.
        check((folder / "helper" / "swapkin.exe").is_file(), f"{name}: helper/swapkin.exe is gone: {log}")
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


# ---- the window ---------------------------------------------------------------------------

ROOT = Path(__file__).resolve().parents[2]
WINDOW_TITLE = "Halvorn Launcher"
# The right card's main button (interlude) in window coordinates, as the Linux window test
# has it: 100 x 40 with its top left corner at (504, 412); the card's own padding lies to
# its left.
BUTTON = (504, 412, 100, 40)
BUTTON_CENTRE = (554, 432)
BEHIND_BUTTON = (500, 432)


def screen_colour(name):
    """(r, g, b, a) in 0..1 of a colour in src/ui/screen_colours.h."""
    text = (ROOT / "src" / "ui" / "screen_colours.h").read_text()
    m = re.search(r"\b" + name + r"\{([^}]*)\}", text)
    check(m, f"no colour {name} in screen_colours.h")
    return tuple(float(v.strip().rstrip("f")) for v in m.group(1).split(","))


def blended(colour, behind):
    """A colour with alpha drawn over the pixel behind it, in 8 bits."""
    alpha = int(colour[3] * 255 + 0.5) / 255
    return tuple(round(int(c * 255 + 0.5) * alpha + b * (1 - alpha)) for c, b in zip(colour[:3], behind))


def button_face(x, window):
    """The colour most of the right main button's pixels have, and the colour behind it."""
    left, top, width, height = BUTTON
    rows = x.grab(window, left, top, width, height)
    behind = x.grab(window, BEHIND_BUTTON[0], BEHIND_BUTTON[1], 1, 1)
    if not rows or not behind:
        return None, None
    counts = {}
    for row in rows:
        for pixel in row:
            counts[pixel] = counts.get(pixel, 0) + 1
    return max(counts, key=counts.get), behind[0][0]


def near(a, b, tolerance=4):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def open_window(ctx, launcher):
    proc = launcher.start_window()
    window = ctx.x.find_window(WINDOW_TITLE)
    check(window, f"no window titled {WINDOW_TITLE!r}: {launcher.log()[-1500:]}")
    # Up once its start-up has loaded the last texture.
    check(wait_until(lambda: ctx.x.viewable(window) and "texture: assets/instagram.png" in launcher.log(), 30),
          "the window did not finish starting: " + launcher.log()[-1500:])
    return proc, window


def close_window(ctx, proc, window, seconds):
    """Closes the window as its caption's button would; the exit code, or None when the
    process was still running `seconds` later."""
    check(ctx.x.close_window(window), "the close request could not be sent")
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def test_window_main_screen_and_second_instance(ctx):
    """a fixed 1000 x 600 window titled Halvorn Launcher drawn with Direct3D 11; a second
    halvorn.exe hands over through the named mutex and ends without a log line."""
    settings = {
        "patch_url": ctx.nginx_http.url,
        "social_urls": {"website": "https://example.org", "discord": "https://discord.gg/example",
                        "twitch": "https://twitch.tv/example", "facebook": "https://facebook.com/example",
                        "tiktok": "https://tiktok.com/@example", "youtube": "https://youtube.com/@example",
                        "instagram": "https://instagram.com/example"},
        "account_url": "https://example.org/manage-accounts",
    }
    launcher = Launcher(ctx.wine, ctx.build, ctx.work / "window main", ctx.nginx_http.url, settings)
    # Install folders as a player's would be (and Cyrillic, which the shipped face draws).
    games = f"C:\\users\\{PLAYER}\\Games"
    (launcher.folder / "config.json").write_text(json.dumps({"language": "en", "clients": {
        client: {"install_path": f"{games}\\{title}"}
        for client, title in (("classic", "Classic"), ("interlude", "Interlude"), ("salvation", "Salvation"))}}),
        encoding="utf-8")
    proc, window = open_window(ctx, launcher)
    geometry = ctx.x.run("xdotool", "getwindowgeometry", window)
    check("Geometry: 1000x600" in geometry, f"window geometry: {geometry}")
    name = ctx.x.run("xdotool", "getwindowname", window)
    check(name == WINDOW_TITLE, f"window title {name!r}")
    hints = ctx.x.run("xprop", "-id", window, "WM_NORMAL_HINTS")
    check("minimum size: 1000 by 600" in hints and "maximum size: 1000 by 600" in hints, f"size hints: {hints}")
    log = launcher.log()
    check("[INFO] launcher window created with Win32 + DX11" in log, "not the Win32 + Direct3D 11 window")
    check("[INFO] D3D11 device created" in log, "no Direct3D 11 device")
    time.sleep(1)  # the first frames after the textures
    check(ctx.x.screenshot(window, ctx.screenshot), "the screenshot could not be taken")

    ctx.x.run("xdotool", "windowminimize", "--sync", window)
    check(wait_until(lambda: not ctx.x.viewable(window), 5), "the window did not minimise")
    time.sleep(0.5)
    before = launcher.log()
    log_written = (launcher.folder / "launcher.log").stat().st_mtime_ns
    second = launcher.start_window()
    try:
        code = second.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the second halvorn.exe did not end")
    check(code == 0, f"the second halvorn.exe exited {code}")
    check(wait_until(lambda: ctx.x.viewable(window) and ctx.x.active_window() == window, 5),
          "the first window did not come forward")
    check(launcher.log() == before and (launcher.folder / "launcher.log").stat().st_mtime_ns == log_written,
          "the second halvorn.exe wrote to launcher.log")
    check(proc.poll() is None, "the first launcher ended")

    code = close_window(ctx, proc, window, 15)
    check(code == 0, f"the launcher exited {code} after the close")


def test_window_click_installs_then_plays(ctx):
    """a click on the right card's main button installs interlude; the button then has the
    play state's colours, and the next click starts the game."""
    ctx.client.publish(ctx.nginx_http.root / "www", "v1", client="interlude")
    launcher = Launcher(ctx.wine, ctx.build, ctx.work / "window install", ctx.nginx_http.url)
    proc, window = open_window(ctx, launcher)
    check(launcher.wait_log("skipping startup check for fresh client=interlude state=NOT_INSTALLED"), "no start-up line")
    install_picture = ctx.x.grab(window, *BUTTON)
    ctx.x.click(window, *BUTTON_CENTRE)
    check(launcher.wait_log("updater worker thread started client=interlude mode=full", 10),
          "the click started no run: " + launcher.log()[-1500:])
    check(launcher.wait_log("updater run finished client=interlude status=READY", 90),
          "the run did not finish: " + launcher.log()[-1500:])
    expect_installed(ctx.client, launcher.folder / "Interlude")
    entry = launcher.config()["clients"]["interlude"]
    check(entry["version"] == "v1", f"config.json version {entry['version']}")
    check(entry.get("run_path") == "bin/game.exe", f"config.json run_path {entry.get('run_path')}")

    # Away from the button, which then shows PLAY in the card accent (the hover colour
    # while the mouse is on it).
    ctx.x.run("xdotool", "mousemove", "--window", window, "900", "300")
    accent = screen_colour("kCardAccent")

    def in_play_colour():
        face, behind = button_face(ctx.x, window)
        return face is not None and near(face, blended(accent, behind))

    settled = wait_until(in_play_colour, 5)
    face_now, behind = button_face(ctx.x, window)
    check(settled, f"button face {face_now} over {behind}; the play state's is {blended(accent, behind or (0, 0, 0))}")
    hovered = blended(screen_colour("kCardAccentHovered"), behind)
    check(not near(face_now, hovered), "the button still has the hover colour")
    check(ctx.x.grab(window, *BUTTON) != install_picture, "the button still shows INSTALL")

    time.sleep(1.2)  # the main button's one-second debounce
    ctx.x.click(window, *BUTTON_CENTRE)
    check(launcher.wait_log("[INFO] play clicked client=interlude", 10), "the second click did not play")
    marker = launcher.folder / "Interlude" / "bin" / "played.txt"
    check(wait_until(marker.exists, 20), "the game did not run")
    code = close_window(ctx, proc, window, 15)
    check(code == 0, f"the launcher exited {code} after the close")


def test_window_close_during_download(ctx):
    """closing the window during a slow download stops the run and ends within 6 s."""
    big = os.urandom(4 * 1024 * 1024)
    client = Client(ctx.check_bin / "hv_test_game.exe")
    client.files["data/big.pak"] = (big, False)
    client.publish(ctx.nginx_slow.root / "www", "v1", client="interlude")
    launcher = Launcher(ctx.wine, ctx.build, ctx.work / "window close", ctx.nginx_slow.url)
    proc, window = open_window(ctx, launcher)
    check(launcher.wait_log("skipping startup check for fresh client=interlude"), "no start-up line")
    ctx.x.click(window, *BUTTON_CENTRE)
    check(launcher.wait_log("phase=DownloadQueue", 30), "no download started: " + launcher.log()[-1500:])
    time.sleep(0.5)
    closed_at = time.monotonic()
    code = close_window(ctx, proc, window, 6)
    took = time.monotonic() - closed_at
    check(code is not None, "still running 6 s after the close: " + launcher.log()[-1500:])
    check(code == 0, f"the launcher exited {code}")
    log = launcher.log()
    for line in ("[INFO] launcher close requested; arming forced shutdown watchdog",
                 "[INFO] stopping updater during launcher shutdown client=interlude", "[INFO] launcher shutdown"):
        check(line in log, f"missing from launcher.log: {line}")
    target = launcher.folder / "Interlude" / "data" / "big.pak"
    check(not target.exists() or target.read_bytes() != big, "the throttled download completed anyway")
    print(f"    closed in {took:.1f} s", flush=True)


# ---- self-update ---------------------------------------------------------------------------

def with_version(program, old, new):
    """A program's bytes with its version text changed to another of the same length, in
    the narrow form the code reads and the UTF-16 form of its version information: the
    build of a later version, without building it again."""
    check(len(old) == len(new), "versions of different lengths")
    check(program.count(old.encode()) > 0, f"no version text {old} in the program")
    return program.replace(old.encode(), new.encode()).replace(old.encode("utf-16-le"), new.encode("utf-16-le"))


def next_version(version):
    parts = version.split(".")
    parts[2] = str(int(parts[2]) + 1)
    return ".".join(parts)


def test_self_update_end_to_end(ctx):
    """halvorn-cli.exe self-update fetches the launcher zip signed by halvorn-publish
    launcher; swapkin unpacks it over the launcher folder and the new launcher starts."""
    nginx = Nginx(ctx.work / "nginx-update")
    try:
        self_update(ctx, nginx)
    finally:
        nginx.stop()


def self_update(ctx, nginx):
    www = nginx.root / "www"
    ctx.client.publish(www, "v1")
    keys = ctx.work / "publisher"
    keys.mkdir()
    publish = ctx.build / "launcher" / "halvorn-publish.exe"
    r = ctx.wine.run([publish, "keygen", "--out", keys / "publisher.pem"], cwd=keys, timeout=60)
    public_key = r.stdout.decode().strip().split()[-1] if r.stdout.strip() else ""
    check(r.returncode == 0 and public_key, f"keygen: {r.returncode} {r.stderr.decode(errors='replace')}")
    # A folder name with a space and Cyrillic letters, which the hand-over passes on.
    launcher = Launcher(ctx.wine, ctx.build, ctx.work / "self-update" / "Halvorn Лаунчер", nginx.url,
                        {"patch_url": nginx.url, "update_public_key": public_key})
    win_path, install = install_folder(ctx.wine, "Classic self-update")
    rc, _, err = launcher.cli("set-install-path", "classic", win_path)
    check(rc == 0, f"set-install-path exited {rc}: {err}")
    rc, out, err = launcher.cli("install", "classic")
    check(rc == 0, f"install exited {rc}: {out}{err}")

    rc, out, _ = launcher.cli("--version")
    old = out.split()[-1]
    new = next_version(old)
    package = ctx.work / "publisher" / f"launcher {new}.zip"
    renewed = {}
    with zipfile.ZipFile(ctx.build / "launcher_update.zip") as source, zipfile.ZipFile(package, "w") as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename in ("halvorn.exe", "halvorn-cli.exe"):
                data = renewed[info.filename] = with_version(data, old, new)
            target.writestr(info, data)
    check(len(renewed) == 2, f"the launcher zip lacks a program: {sorted(renewed)}")
    r = ctx.wine.run([publish, "launcher", "--package", package, "--version", new, "--key", keys / "publisher.pem",
                      "Z:" + str(www).replace("/", "\\")], cwd=keys, timeout=120)
    check(r.returncode == 0, f"publish launcher exited {r.returncode}: {r.stderr.decode(errors='replace')}")
    check((www / "launcher" / "version.json").is_file(), "no launcher/version.json was published")

    rc, out, err = launcher.cli("self-update", timeout=180)
    check(rc == 0 and "launcher handed over" in out, f"self-update: {rc} {out}{err}")
    folder = launcher.folder
    # swapkin runs in the launcher's folder and logs there.
    swapkin_log = folder / "swapkin.log"
    read_swapkin_log = lambda: swapkin_log.read_text(errors="replace") if swapkin_log.exists() else ""
    check(wait_until(lambda: "[INFO] swapkin helper done" in read_swapkin_log(), 90),
          "swapkin did not finish: " + read_swapkin_log())
    for name, data in renewed.items():
        check((folder / name).read_bytes() == data, f"{name} is not the package's")
    # Its own program, which a running process cannot overwrite on Windows, too.
    with zipfile.ZipFile(package) as z:
        check((folder / "helper" / "swapkin.exe").read_bytes() == z.read("helper/swapkin.exe"),
              "helper/swapkin.exe is not the package's")
    check(not (folder / "launcher_update.zip").exists(), "the package was not deleted")
    # The started window is the new build: its start-up check reports the new version.
    window = ctx.x.find_window(WINDOW_TITLE, 60)
    check(window, "no launcher window after the hand-over: " + launcher.log()[-1500:])
    check(ctx.wine.running("halvorn.exe"), "the window's process is not seen")
    check(launcher.wait_log(f"[INFO] launcher version local={new} remote={new}", 60),
          "the started launcher is not the new build: " + launcher.log()[-1500:])
    check(launcher.wait_log("[INFO] launcher already up to date", 30), "the new launcher did not call itself current")
    rc, out, _ = launcher.cli("--version")
    check(out.strip() == f"halvorn-cli {new}", f"halvorn-cli --version after the update: {out!r}")
    check(ctx.x.close_window(window), "the close request could not be sent")
    check(wait_until(lambda: not ctx.wine.running("halvorn.exe"), 15), "the new launcher did not end")


# ---- the installer ---------------------------------------------------------------------------

UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvorn"


def registry_values(wine, key):
    """The values under a registry key as {name: data}, {} when there is no such key."""
    r = wine.run(["reg", "query", key], timeout=60)
    values = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values if r.returncode == 0 else {}


def deployment_setup(ctx, settings_bin, version):
    """The build's installer script made again with a deployment's settings.bin, as
    make windows SETTINGS=path makes it."""
    out = ctx.work / "halvorn-setup-deployment.exe"
    r = subprocess.run(["makensis", "-V2", f"-DLAUNCHER_DIR={ctx.build / 'launcher'}", f"-DVERSION={version}",
                        f"-DOUTFILE={out}", f"-DSETTINGS={settings_bin}",
                        str(ROOT / "cmake" / "windows" / "halvorn-setup.nsi")], capture_output=True, timeout=300)
    check(r.returncode == 0, "makensis: " + r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))
    return out


def test_setup_installs_and_uninstalls(ctx):
    """halvorn-setup.exe /S installs per user into the profile; an install over it keeps
    config.json and the clients, and waits for a running launcher; the installed launcher
    starts; the silent uninstall removes the launcher's files and keeps the player's."""
    wine = ctx.wine
    setup = ctx.build / "halvorn-setup.exe"
    check(setup.is_file(), f"no {setup} (make windows builds it)")
    folder = wine.profile() / "AppData" / "Local" / "Programs" / "Halvorn"
    win_folder = f"C:\\users\\{PLAYER}\\AppData\\Local\\Programs\\Halvorn"
    shortcuts = [wine.profile() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
                 "Halvorn Launcher.lnk", wine.profile() / "Desktop" / "Halvorn Launcher.lnk"]

    r = wine.run([setup, "/S"], timeout=300)
    check(r.returncode == 0, f"setup /S exited {r.returncode}")
    built = ctx.build / "launcher"
    for path in sorted(p for p in built.rglob("*") if p.is_file()):
        rel = path.relative_to(built)
        check((folder / rel).is_file() and (folder / rel).read_bytes() == path.read_bytes(), f"not installed: {rel}")
    check((folder / "uninstall.exe").is_file(), "no uninstall.exe")
    check(not (folder / "settings.bin").exists(), "the demo build installed a settings.bin")
    for link in shortcuts:
        check(link.is_file(), f"no shortcut {link}")
    key = registry_values(wine, UNINSTALL_KEY)
    check(key.get("DisplayName") == "Halvorn Launcher", f"uninstall key: {key}")
    check(key.get("UninstallString", "").endswith('\\uninstall.exe"'), f"uninstall key: {key}")
    check(key.get("QuietUninstallString", "").endswith('\\uninstall.exe" /S'), f"uninstall key: {key}")

    # The deployment's installer over the demo install, then a client and the player's
    # config.json beside the programs.
    settings = ctx.work / "deployment settings.bin"
    r = wine.run([built / "halvorn-publish.exe", "settings", "encode"],
                 stdin=json.dumps({"patch_url": ctx.nginx_http.url}).encode(), timeout=60)
    check(r.returncode == 0 and r.stdout, "settings encode failed")
    settings.write_bytes(r.stdout)
    version = wine.run([built / "halvorn-cli.exe", "--version"], timeout=60).stdout.decode().split()[-1]
    deployment = deployment_setup(ctx, settings, version)
    r = wine.run([deployment, "/S"], timeout=300)
    check(r.returncode == 0, f"the deployment's setup /S exited {r.returncode}")
    check((folder / "settings.bin").read_bytes() == settings.read_bytes(), "the deployment's settings.bin is not installed")
    installed = Launcher.installed(wine, folder)
    ctx.client.publish(ctx.nginx_http.root / "www", "v1")
    rc, out, err = installed.cli("install", "classic")
    check(rc == 0, f"install from the installed launcher exited {rc}: {out}{err}")
    client_path = installed.config()["clients"]["classic"]["install_path"]
    check(client_path.lower().startswith(win_folder.lower() + "\\"), f"the client went to {client_path}")
    client = folder / client_path[len(win_folder) + 1:].replace("\\", "/")
    expect_installed(ctx.client, client)

    # The installed launcher starts; while it runs, setup stops (a silent one with 2).
    proc, window = open_window(ctx, installed)
    (folder / "licenses" / "dejavu-fonts.txt").unlink()
    r = wine.run([deployment, "/S"], timeout=120)
    check(r.returncode == 2, f"setup with the launcher running exited {r.returncode}")
    check(not (folder / "licenses" / "dejavu-fonts.txt").exists(), "setup installed while the launcher ran")
    code = close_window(ctx, proc, window, 15)
    check(code == 0, f"the installed launcher exited {code}")

    config = (folder / "config.json").read_bytes()
    r = wine.run([deployment, "/S"], timeout=300)
    check(r.returncode == 0, f"setup over the install exited {r.returncode}")
    check((folder / "licenses" / "dejavu-fonts.txt").is_file(), "the install over it did not install")
    check((folder / "config.json").read_bytes() == config, "the install over it changed config.json")
    expect_installed(ctx.client, client)

    # The uninstaller runs from a copy of itself, so its end is seen in the folder.
    r = wine.run([folder / "uninstall.exe", "/S"], timeout=120)
    check(r.returncode == 0, f"uninstall /S exited {r.returncode}")
    check(wait_until(lambda: not (folder / "uninstall.exe").exists(), 60), "the uninstaller did not finish")
    left = sorted(str(p.relative_to(folder)) for p in folder.iterdir())
    client_top = client.relative_to(folder).parts[0]
    check(left == sorted(["config.json", "file_hash_cache", client_top]), f"left after uninstall: {left}")
    check((folder / "config.json").read_bytes() == config, "the uninstaller changed config.json")
    expect_installed(ctx.client, client)
    for link in shortcuts:
        check(not link.exists(), f"shortcut left: {link}")
    check(registry_values(wine, UNINSTALL_KEY) == {}, "the uninstall key is still there")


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
         test_publish_chunks_verify_prune, test_window_main_screen_and_second_instance,
         test_window_click_installs_then_plays, test_window_close_during_download, test_self_update_end_to_end,
         test_setup_installs_and_uninstalls]


class Context:
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=Path)
    ap.add_argument("--check-bin", type=Path, default=Path("build/windows/bin"))
    ap.add_argument("-k", dest="only", help="run only tests whose name contains this")
    ap.add_argument("--screenshot", type=Path, help="where the window's picture goes (default: BUILD/screenshot-windows.png)")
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
    ctx.screenshot = (a.screenshot or ctx.build / "screenshot-windows.png").resolve()

    failed = []
    with contextlib.ExitStack() as stack:
        # Every program sees the private display; the prefix's desktop is made on it.
        ctx.x = XSession()
        stack.callback(ctx.x.stop)
        ctx.wine.env["DISPLAY"] = ctx.x.display
        stack.callback(ctx.wine.end)
        ctx.nginx_http = Nginx(root / "nginx-http")
        stack.callback(ctx.nginx_http.stop)
        ctx.nginx_https = Nginx(root / "nginx-https", tls=(cert, key))
        stack.callback(ctx.nginx_https.stop)
        # 100 KiB/s per transfer: a download that is still running when the window closes.
        ctx.nginx_slow = Nginx(root / "nginx-slow", extra="    limit_rate 100k;\n")
        stack.callback(ctx.nginx_slow.stop)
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
            # A window a failed test left open would hold the session's mutex.
            ctx.wine.end_started()
    if failed:
        print(f"wine tests: {len(failed)} failed: {' '.join(failed)}")
        return 1
    print("wine tests: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
