#!/usr/bin/env python3
"""Ondalume's file transfer side by side with scp and sha256sum, over loopback.

The same file (1 GiB of random bytes by default) goes to another folder of this machine twice
per round, in alternating order:
  - ours: a headless host (ondalume_peer_probe host) and the technician's session engine
    (ondalume_peer_probe send); the time runs from the request to the host's confirmation that
    the file arrived whole, both SHA-256 digests included, as the product does them;
  - scp: `sha256sum` of the file, `scp` to an OpenSSH server started by this script on a free
    port of 127.0.0.1 (a throw-away host key and user key, default cipher), then `sha256sum` of
    the copy; the time is the three together.
The received copies are checked (size and digest) after the clock stops and removed.

Needs, installed beforehand (this script installs nothing):
    xvfb openssh-server openssh-client coreutils
and the probe built:  cmake --build build/ci --target ondalume_peer_probe
Usage:
    bench/peers/compare_transfer.py [--build build/ci] [--mib 1024] [--rounds 3]
Exit status 77 when a program is missing (the table is not printed then).
"""

import argparse
import hashlib
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from compare_vnc import Processes, free_display, free_port

NEEDED = {
    "Xvfb": "xvfb",
    "sshd": "openssh-server",
    "ssh-keygen": "openssh-client",
    "scp": "openssh-client",
    "sha256sum": "coreutils",
}


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def find_received(home, name):
    for folder, _, files in os.walk(home):
        if name in files:
            return os.path.join(folder, name)
    return None


class SshServer:
    """sshd on a free loopback port, for this user only, with keys made for this run."""

    def __init__(self, procs, workdir):
        self.dir = os.path.join(workdir, "ssh")
        os.makedirs(self.dir, mode=0o700)
        self.host_key = os.path.join(self.dir, "host_key")
        self.user_key = os.path.join(self.dir, "user_key")
        for key in (self.host_key, self.user_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key],
                           check=True)
        authorized = os.path.join(self.dir, "authorized_keys")
        shutil.copy(self.user_key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        self.port = free_port()
        self.user = pwd.getpwuid(os.getuid()).pw_name
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1",
                "Port %d" % self.port,
                "HostKey " + self.host_key,
                "AuthorizedKeysFile " + authorized,
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "UsePAM no",
                "StrictModes no",
                "PidFile none",
                "Subsystem sftp internal-sftp",
                ""]))
        os.makedirs("/run/sshd", exist_ok=True)  # the privilege separation folder
        self.process = procs.start([shutil.which("sshd"), "-D", "-e", "-f", config],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self._answers():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("sshd did not start")
            time.sleep(0.1)

    def _answers(self):
        return subprocess.run(self._ssh("ssh") + ["%s@127.0.0.1" % self.user, "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def _ssh(self, program):
        return [program, "-p" if program == "ssh" else "-P", str(self.port), "-i", self.user_key,
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]

    def send(self, source, target):
        """sha256sum, scp, sha256sum: seconds for the three together."""
        start = time.monotonic()
        subprocess.run(["sha256sum", source], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(self._ssh("scp") + [source, "%s@127.0.0.1:%s" % (self.user, target)],
                       check=True)
        subprocess.run(["sha256sum", target], check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - start


class OurHost:
    def __init__(self, procs, probe, display, home):
        self.probe = probe
        self.home = home
        self.process = procs.start([probe, "host", "--display", display, "--home", home],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("the probe host did not start")
        self.port = int(line[1])

    def send(self, source):
        out = subprocess.run([self.probe, "send", "--port", str(self.port), "--file", source],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.split()
        if len(out) != 2 or out[0] != "seconds":
            raise RuntimeError("the probe did not report a time")
        return float(out[1])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build", "ci"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--folder", default=None, help="where the file and copies go")
    args = parser.parse_args()

    probe = os.path.join(args.build, "bench", "peers", "ondalume_peer_probe")
    missing = sorted({pkg for tool, pkg in NEEDED.items()
                      if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool)})
    if missing or not os.path.exists(probe):
        if missing:
            print("missing Debian packages: " + " ".join(missing), file=sys.stderr)
        if not os.path.exists(probe):
            print("build the probe first: cmake --build %s --target ondalume_peer_probe"
                  % args.build, file=sys.stderr)
        return 77
    os.environ["PATH"] += os.pathsep + "/usr/sbin"

    procs = Processes()
    workdir = tempfile.mkdtemp(prefix="ondalume-transfer-", dir=args.folder)
    display = free_display()
    try:
        procs.start(["Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists("/tmp/.X11-unix/X" + display[1:]):
            if time.monotonic() > deadline:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.05)
        source = os.path.join(workdir, "amostra.bin")
        make_file(source, args.mib)
        expected = sha256_of(source)
        ssh = SshServer(procs, workdir)
        home = os.path.join(workdir, "host-home")
        os.makedirs(home)
        host = OurHost(procs, probe, display, home)

        ours, theirs = [], []
        for round_number in range(args.rounds):
            order = ("ours", "scp") if round_number % 2 == 0 else ("scp", "ours")
            for who in order:
                if who == "ours":
                    ours.append(host.send(source))
                    copy = find_received(home, os.path.basename(source))
                else:
                    copy = os.path.join(workdir, "copia-scp.bin")
                    theirs.append(ssh.send(source, copy))
                if copy is None or os.path.getsize(copy) != args.mib << 20 or \
                        sha256_of(copy) != expected:
                    raise RuntimeError("%s: the copy is missing or differs" % who)
                os.remove(copy)
            print("round %d: ours %.2f s, scp %.2f s" % (round_number + 1, ours[-1], theirs[-1]),
                  file=sys.stderr)

        mine, other = statistics.median(ours), statistics.median(theirs)
        print()
        print("%d MiB over loopback, median of %d rounds, both digests included" %
              (args.mib, args.rounds))
        print("%-28s %10s %12s" % ("", "seconds", "MiB/s"))
        print("%-28s %10.2f %12.1f" % ("ondalume", mine, args.mib / mine))
        print("%-28s %10.2f %12.1f" % ("sha256sum + scp + sha256sum", other, args.mib / other))
        print("throughput ratio, ours / scp: %.2f" % (other / mine))
        return 0
    finally:
        procs.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
