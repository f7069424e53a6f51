#!/usr/bin/env python3
"""The HTTP exchanges bench_http_exchange measures, on the reference stack (RNS): a server and a
client written on it (tests/interop/http_peer.py), each its own process.

Figures: sequential exchanges per second with a new link each and the CPU both processes spend on
them, a 10 MiB download over loopback TCP (with the server's CPU per MiB) and through a shared
instance, and what open idle links cost the server (threads, RSS). Each figure is also printed as
"row <key> <value>" for bench_http_exchange, which runs this script when RNS_REFERENCE_PATH is set.

Run with the reference on hand:
    RNS_REFERENCE_PATH=/path/to/reference python3 bench/reference/http_reference.py
Skips (exit 0) when RNS_REFERENCE_PATH is not set.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop", "http_peer.py")
MEBIBYTE = 1 << 20


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_config(directory, reticulum, interface=""):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "config"), "w") as config:
        config.write(f"[reticulum]\n{reticulum}[logging]\n  loglevel = 2\n[interfaces]\n{interface}")


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def process_cpu(pid):
    """User and system CPU seconds of a whole process, every thread."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def row(key, value, text):
    print(text)
    print(f"row {key} {value:.6f}", flush=True)


def attempt(what, measure):
    """Runs one measurement; a failure is reported and the others still run."""
    try:
        measure()
    except Exception as error:  # a peer that timed out or ended early
        print(f"skipped {what}: {error}", flush=True)


class Peer:
    def __init__(self, environment, *arguments):
        self.process = subprocess.Popen([sys.executable, PEER, *arguments], stdout=subprocess.PIPE, text=True,
                                        env=environment)

    def line(self, prefix):
        for line in self.process.stdout:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
            if line.startswith("error"):
                raise RuntimeError(line)
        raise RuntimeError(f"the peer ended before printing {prefix!r}")

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Setup:
    """A server peer and the arguments a client peer needs to reach it."""

    def __init__(self, environment, work, shared):
        port = free_port()
        server_dir, self.client_dir = os.path.join(work, f"server-{port}"), os.path.join(work, f"client-{port}")
        if shared:
            instance = f"  share_instance = Yes\n  instance_name = meshlark-reference-{port}\n"
            write_config(server_dir, instance)
            write_config(self.client_dir, instance)
        else:
            standalone = "  share_instance = No\n"
            write_config(server_dir, standalone, "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                                 f"    listen_ip = 127.0.0.1\n    listen_port = {port}\n")
            write_config(self.client_dir, standalone, "  [[TCP Client]]\n    type = TCPClientInterface\n"
                                                      f"    enabled = yes\n    target_host = 127.0.0.1\n"
                                                      f"    target_port = {port}\n")
        self.environment = environment
        self.server = Peer(environment, "serve", "--config", server_dir, "--port", "80")
        self.destination = self.server.line("destination ")

    def client_arguments(self):
        return ["--config", self.client_dir, "--destination", self.destination, "--port", "80", "--timeout", "900"]

    def fetch(self, *extra):
        """Runs one client peer; returns its timings, its CPU and the server's CPU over its run."""
        server_cpu = process_cpu(self.server.process.pid)
        client = Peer(self.environment, "fetch", *self.client_arguments(), *extra)
        cpu = float(client.line("cpu "))
        timings = [float(value) for value in client.line("timing ").split()]
        server_cpu = process_cpu(self.server.process.pid) - server_cpu
        client.process.wait()
        return timings, cpu, server_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0, help="about how long the sequential exchanges run")
    parser.add_argument("--size", type=int, default=10 << 20)
    parser.add_argument("--links", type=int, default=1000)
    args = parser.parse_args()
    reference = os.environ.get("RNS_REFERENCE_PATH")
    if not reference:
        print("skipped: RNS_REFERENCE_PATH is not set")
        return 0
    environment = dict(os.environ, PYTHONPATH=reference)
    with tempfile.TemporaryDirectory() as work:
        setup = Setup(environment, work, shared=False)

        def sequential():
            setup.fetch("--count", "5")  # paths and identities in place
            count = max(10, int(args.seconds * 80))
            latencies, client_cpu, server_cpu = setup.fetch("--count", str(count))
            row("sequential", len(latencies) / sum(latencies),
                f"sequential exchanges, new link each: {len(latencies) / sum(latencies):.1f}/s, "
                f"median {statistics.median(latencies) * 1000:.2f} ms")
            # The client's figure counts its exchanges only; the server's spans the client's start too.
            row("cpu_per_exchange", (client_cpu + server_cpu) / count * 1000,
                f"CPU per exchange: {(client_cpu + server_cpu) / count * 1000:.2f} ms")

        def download():
            (seconds,), _, server_cpu = setup.fetch("--path", f"/download/{args.size}")
            row("download_tcp", args.size / seconds / 1e6, f"download over TCP: {args.size / seconds / 1e6:.3f} MB/s")
            row("download_tcp_server_cpu", server_cpu * 1000 / (args.size / MEBIBYTE),
                f"server CPU per MiB: {server_cpu * 1000 / (args.size / MEBIBYTE):.1f} ms")

        def upload():
            (seconds,), _, _ = setup.fetch("--method", "POST", "--upload", str(args.size))
            row("upload_tcp", args.size / seconds / 1e6, f"upload over TCP: {args.size / seconds / 1e6:.3f} MB/s")

        try:
            attempt("sequential exchanges", sequential)
            attempt("download over TCP", download)
            attempt("upload over TCP", upload)
        finally:
            setup.server.stop()

        setup = Setup(environment, work, shared=True)

        def shared_download():
            (seconds,), _, _ = setup.fetch("--path", f"/download/{args.size}")
            row("download_shared", args.size / seconds / 1e6,
                f"download through a shared instance: {args.size / seconds / 1e6:.3f} MB/s")

        try:
            attempt("download through a shared instance", shared_download)
        finally:
            setup.server.stop()

        # A fresh server, so that its memory is that of the open links alone.
        setup = Setup(environment, work, shared=False)

        def idle_links():
            setup.fetch()
            time.sleep(0.5)
            pid = setup.server.process.pid
            before = status_field(pid, "VmRSS")
            holder = Peer(environment, "hold", *setup.client_arguments()[:-2], "--count", str(args.links),
                          "--timeout", "900")
            try:
                holder.line("held ")
                time.sleep(1)
                after = status_field(pid, "VmRSS")
                threads = status_field(pid, "Threads")
                row("idle_threads", threads, f"{args.links} idle links: server threads {threads}")
                row("idle_rss", after / 1024, f"{args.links} idle links: server RSS {after / 1024:.1f} MiB")
                row("idle_per_link", (after - before) / args.links,
                    f"memory per idle link: {(after - before) / args.links:.1f} KiB")
            finally:
                holder.stop()

        try:
            attempt("idle links", idle_links)
        finally:
            setup.server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
