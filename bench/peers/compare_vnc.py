#!/usr/bin/env python3
"""Ondalume's screen stream side by side with TigerVNC's x0vncserver and a Tight/JPEG viewer.

One private Xvfb (1280x800) runs four scenes in turn: an idle desktop, typing in a terminal,
scrolling text and a 640x360 video. For each scene our host (ondalume_peer_probe host, preset
"auto") and x0vncserver serve the same display one after the other, each watched by its viewer
through a byte-counting relay on 127.0.0.1: our probe controller (once as a current build, once
without "regions", as an older build) and a minimal RFB client built into this script that asks
for Tight with JPEG quality 8 and compression level 2, as TigerVNC's viewer does. Bytes are
what the server sent; CPU is the server process's own (user + system).

Then keystroke to picture: a key pressed through XTest in an idle terminal, timed until the
viewer holds the update (our probe decodes and pastes it; the RFB client has read it whole);
median and 90th percentile of --samples presses.

Needs, installed beforehand (this script installs nothing):
    xvfb tigervnc-scraping-server xterm ffmpeg
and the probe built:  cmake --build build/ci --target ondalume_peer_probe
Usage:
    bench/peers/compare_vnc.py [--build build/ci] [--seconds 15] [--samples 20]
Exit status 77 when a program is missing (the table is not printed then).
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

NEEDED = {
    "Xvfb": "xvfb",
    "x0vncserver": "tigervnc-scraping-server",
    "xterm": "xterm",
    "ffmpeg": "ffmpeg",
    "ffplay": "ffmpeg",
}
WIDTH, HEIGHT = 1280, 800
WARM_UP = 2.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free X display number")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Processes:
    """Every program this script starts; all are ended on the way out."""

    def __init__(self):
        self.started = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.started.append(p)
        return p

    def stop(self, p, limit=3.0):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(limit)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def stop_all(self):
        for p in reversed(self.started):
            self.stop(p)


class CountingRelay:
    """Accepts one viewer on a free port and relays it to the server, counting server bytes."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.server_bytes = 0
        self.lock = threading.Lock()
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            viewer, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
        server.settimeout(None)
        for s in (viewer, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sockets = [viewer, server]
        threading.Thread(target=self._pump, args=(server, viewer, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(viewer, server, False), daemon=True).start()

    def _pump(self, source, target, count):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if count:
                    with self.lock:
                        self.server_bytes += len(data)
                target.sendall(data)
        except OSError:
            pass
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def sent(self):
        with self.lock:
            return self.server_bytes

    def close(self):
        self.listener.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass


class Updates:
    """Arrival times (CLOCK_MONOTONIC ns) of picture updates, from any viewer thread."""

    def __init__(self):
        self.times = []
        self.cond = threading.Condition()

    def add(self, ns):
        with self.cond:
            self.times.append(ns)
            self.cond.notify_all()

    def first_after(self, ns, limit):
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                later = [t for t in self.times if t > ns]
                if later:
                    return later[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def last(self):
        with self.cond:
            return self.times[-1] if self.times else 0


# ---- a minimal RFB viewer: Tight + JPEG, parses every byte, decodes nothing ----

def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def compact_length(sock):
    b = recv_exact(sock, 1)[0]
    n = b & 0x7F
    if b & 0x80:
        b = recv_exact(sock, 1)[0]
        n |= (b & 0x7F) << 7
        if b & 0x80:
            n |= recv_exact(sock, 1)[0] << 14
    return n


def skip_tight(sock, w, h):
    control = recv_exact(sock, 1)[0]
    kind = control >> 4
    if kind == 0x08:  # fill: one 3-byte pixel
        recv_exact(sock, 3)
        return
    if kind == 0x09:  # JPEG
        recv_exact(sock, compact_length(sock))
        return
    if kind > 0x09:
        raise RuntimeError("Tight: unknown compression %x" % control)
    filter_id = recv_exact(sock, 1)[0] if control & 0x40 else 0
    if filter_id == 1:  # palette
        colours = recv_exact(sock, 1)[0] + 1
        recv_exact(sock, colours * 3)
        size = ((w + 7) // 8) * h if colours <= 2 else w * h
    else:  # copy or gradient: 3 bytes a pixel
        size = w * h * 3
    if size < 12:
        recv_exact(sock, size)
    else:
        recv_exact(sock, compact_length(sock))


def rfb_viewer(port, updates, stop):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    recv_exact(sock, 12)
    sock.sendall(b"RFB 003.008\n")
    types = recv_exact(sock, recv_exact(sock, 1)[0])
    if 1 not in types:
        raise RuntimeError("the VNC server wants a password")
    sock.sendall(b"\x01")
    if struct.unpack(">I", recv_exact(sock, 4))[0] != 0:
        raise RuntimeError("VNC security failed")
    sock.sendall(b"\x01")  # shared
    w, h = struct.unpack(">HH", recv_exact(sock, 4))
    recv_exact(sock, 16)
    recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])
    pixel_format = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
    sock.sendall(b"\x00\x00\x00\x00" + pixel_format)
    encodings = [7, 1, 0, -24, -254, -224]  # Tight, CopyRect, Raw, quality 8, level 2, LastRect
    sock.sendall(struct.pack(">BxH", 2, len(encodings)) + struct.pack(">%di" % len(encodings), *encodings))
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, w, h))
    sock.settimeout(None)
    try:
        while not stop.is_set():
            kind = recv_exact(sock, 1)[0]
            if kind == 0:
                count = struct.unpack(">xH", recv_exact(sock, 3))[0]
                i = 0
                while count == 0xFFFF or i < count:
                    x, y, rw, rh, enc = struct.unpack(">HHHHi", recv_exact(sock, 12))
                    i += 1
                    if enc == -224:
                        break
                    if enc == 7:
                        skip_tight(sock, rw, rh)
                    elif enc == 1:
                        recv_exact(sock, 4)
                    elif enc == 0:
                        recv_exact(sock, rw * rh * 4)
                    elif enc == -223:
                        pass
                    else:
                        raise RuntimeError("unexpected encoding %d" % enc)
                updates.add(time.monotonic_ns())
                sock.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, w, h))
            elif kind == 1:
                _, n = struct.unpack(">xHH", recv_exact(sock, 5))
                recv_exact(sock, n * 6)
            elif kind == 2:
                pass
            elif kind == 3:
                recv_exact(sock, 3)
                recv_exact(sock, struct.unpack(">I", recv_exact(sock, 4))[0])
            else:
                raise RuntimeError("unexpected RFB message %d" % kind)
    except (EOFError, OSError):
        pass
    finally:
        sock.close()


# ---- the two servers ----

class OurServer:
    name = "ondalume"

    def __init__(self, procs, probe, display, old=False):
        self.procs, self.probe, self.display, self.old = procs, probe, display, old
        if old:
            self.name = "ondalume (older viewer)"

    def start(self, updates):
        self.host = self.procs.start([self.probe, "host", "--display", self.display],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.host.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("the probe host did not start")
        self.relay = CountingRelay(int(line[1]))
        args = [self.probe, "watch", "--port", str(self.relay.port), "--seconds", "3600"]
        if self.old:
            args.append("--old")
        self.watch = self.procs.start(args, stdout=subprocess.PIPE, text=True)

        def read():
            for row in self.watch.stdout:
                parts = row.split()
                if len(parts) == 3:
                    updates.add(int(parts[0]))

        threading.Thread(target=read, daemon=True).start()
        return self.host.pid

    def stop(self):
        self.procs.stop(self.watch)
        self.host.stdin.close()
        self.procs.stop(self.host)
        self.relay.close()


class VncServer:
    name = "x0vncserver"

    def __init__(self, procs, display):
        self.procs, self.display = procs, display

    def start(self, updates):
        port = free_port()
        # The Debian package's x0vncserver is a wrapper script; its server program is
        # X0tigervnc, whose CPU is the one to read.
        program = shutil.which("X0tigervnc") or "x0vncserver"
        self.server = self.procs.start(
            [program, "-display", self.display, "-rfbport", str(port), "-SecurityTypes",
             "None", "-interface", "127.0.0.1", "-AlwaysShared"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("x0vncserver did not start")
                time.sleep(0.05)
        self.relay = CountingRelay(port)
        self.stop_event = threading.Event()
        self.viewer = threading.Thread(target=rfb_viewer,
                                       args=(self.relay.port, updates, self.stop_event),
                                       daemon=True)
        self.viewer.start()
        return self.server.pid

    def stop(self):
        self.stop_event.set()
        self.relay.close()
        self.procs.stop(self.server)
        self.viewer.join(3)


# ---- input through XTest, timed in this process ----

class XTest:
    def __init__(self, display):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
        self.x11, self.xtst = x11, xtst
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)

    def key(self, name):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XSync(self.dpy, 0)


# ---- scenes ----

SCROLL = ("import itertools,sys,time\n"
          "lines=open('/usr/share/common-licenses/GPL-3').read().splitlines() or ['x']\n"
          "for l in itertools.cycle(lines):\n"
          "    print(l, flush=True); time.sleep(1/30)\n")


class Scene:
    def __init__(self, name, procs, display, workdir):
        self.name, self.procs, self.display, self.workdir = name, procs, display, workdir
        self.running = []
        self.typist = None

    def start(self):
        env = dict(os.environ, DISPLAY=self.display, SDL_AUDIODRIVER="dummy")
        term = ["xterm", "-geometry", "160x50+0+0", "-bg", "white", "-fg", "black", "-fn", "fixed"]
        if self.name in ("idle", "typing", "latency"):
            self.running.append(self.procs.start(term + ["-e", "cat"], env=env))
        elif self.name == "scrolling":
            self.running.append(self.procs.start(term + ["-e", "python3", "-c", SCROLL], env=env))
        elif self.name == "video":
            self.running.append(self.procs.start(term + ["-e", "cat"], env=env))
            video = os.path.join(self.workdir, "scene.mp4")
            if not os.path.exists(video):
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=640x360:rate=30", "-t", "60", "-pix_fmt",
                                "yuv420p", video], check=True)
            self.running.append(self.procs.start(
                ["ffplay", "-loglevel", "error", "-loop", "0", "-an", "-noborder", "-left",
                 "300", "-top", "200", video], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        if self.name == "typing":
            self.typist_stop = threading.Event()
            self.typist = threading.Thread(target=self._type, daemon=True)
            self.typist.start()

    def _type(self):
        xtest = XTest(self.display)
        text = "the quick brown fox jumps over the lazy dog "
        i = 0
        while not self.typist_stop.is_set():
            c = text[i % len(text)]
            xtest.key("space" if c == " " else c)
            if i % 60 == 59:
                xtest.key("Return")
            i += 1
            time.sleep(1 / 8)  # eight keys a second

    def stop(self):
        if self.typist:
            self.typist_stop.set()
            self.typist.join()
        for p in self.running:
            self.procs.stop(p)
        time.sleep(0.5)


def measure(server, seconds):
    updates = Updates()
    pid = server.start(updates)
    try:
        time.sleep(WARM_UP)
        b0, c0, t0 = server.relay.sent(), cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        b1, c1, t1 = server.relay.sent(), cpu_seconds(pid), time.monotonic()
    finally:
        server.stop()
    return (b1 - b0) / (t1 - t0), (c1 - c0) / (t1 - t0)


def latency(server, display, samples):
    updates = Updates()
    server.start(updates)
    xtest = XTest(display)
    found = []
    try:
        time.sleep(WARM_UP)
        for i in range(samples):
            # A quiet screen first, so that the next update is the keystroke's.
            while time.monotonic_ns() - updates.last() < 300_000_000:
                time.sleep(0.05)
            pressed = time.monotonic_ns()
            xtest.key("abcdefghij"[i % 10])
            arrived = updates.first_after(pressed, 2.0)
            if arrived is not None:
                found.append((arrived - pressed) / 1e6)
    finally:
        server.stop()
    return found


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build", "ci"))
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--scenes", default="idle,typing,scrolling,video")
    args = parser.parse_args()

    probe = os.path.join(args.build, "bench", "peers", "ondalume_peer_probe")
    missing = sorted({pkg for tool, pkg in NEEDED.items() if shutil.which(tool) is None})
    if missing or not os.path.exists(probe):
        if missing:
            print("missing Debian packages: " + " ".join(missing), file=sys.stderr)
        if not os.path.exists(probe):
            print("build the probe first: cmake --build %s --target ondalume_peer_probe"
                  % args.build, file=sys.stderr)
        return 77

    procs = Processes()
    workdir = tempfile.mkdtemp(prefix="ondalume-peers-")
    display = free_display()
    try:
        procs.start(["Xvfb", display, "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                     "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/.X11-unix/X" + display[1:]):
            if time.monotonic() > deadline:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.05)
        servers = [OurServer(procs, probe, display), OurServer(procs, probe, display, old=True),
                   VncServer(procs, display)]

        # Latency first, on a display that nothing else has touched yet.
        scene = Scene("latency", procs, display, workdir)
        scene.start()
        try:
            lat = {s.name: latency(s, display, args.samples) for s in (servers[0], servers[2])}
        finally:
            scene.stop()
        print("measured latency", file=sys.stderr)

        rows = []
        for name in args.scenes.split(","):
            scene = Scene(name, procs, display, workdir)
            scene.start()
            try:
                results = {s.name: measure(s, args.seconds) for s in servers}
            finally:
                scene.stop()
            rows.append((name, results))
            print("measured %s" % name, file=sys.stderr)

        vnc = servers[2].name
        print()
        print("Xvfb %dx%d, %g s per scene; bytes/s the server sent, CPU of the server process"
              % (WIDTH, HEIGHT, args.seconds))
        print("%-10s %12s %12s %12s %8s %8s | %7s %7s %7s %6s %6s" % (
            "scene", "ours B/s", "older B/s", "vnc B/s", "ratio", "older", "ours%", "older%",
            "vnc%", "ratio", "older"))
        for name, results in rows:
            ours, older, theirs = results["ondalume"], results["ondalume (older viewer)"], results[vnc]

            def ratio(a, b):
                return "%8.2f" % (a / b) if b > 0 else ("     0/0" if a == 0 else "     inf")
            print("%-10s %12.0f %12.0f %12.0f %s %s | %6.1f%% %6.1f%% %6.1f%% %s %s" % (
                name, ours[0], older[0], theirs[0], ratio(ours[0], theirs[0]),
                ratio(older[0], theirs[0]), 100 * ours[1], 100 * older[1], 100 * theirs[1],
                ratio(ours[1], theirs[1])[2:], ratio(older[1], theirs[1])[2:]))
        ours, theirs = lat["ondalume"], lat[vnc]
        if ours and theirs:
            print("keystroke to picture (ms, %d/%d and %d/%d presses seen): median %.1f vs %.1f "
                  "(ratio %.2f), p90 %.1f vs %.1f (ratio %.2f)" % (
                      len(ours), args.samples, len(theirs), args.samples,
                      statistics.median(ours), statistics.median(theirs),
                      statistics.median(ours) / statistics.median(theirs), p90(ours), p90(theirs),
                      p90(ours) / p90(theirs)))
        else:
            print("keystroke to picture: no updates seen (ours %d, vnc %d)" % (len(ours), len(theirs)))
    finally:
        procs.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
