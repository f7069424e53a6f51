#!/usr/bin/env python3
"""The HTTP exchanges bench_http_exchange measures, on the reference stack (RNS): a server and a
client written on it (tests/interop/http_peer.py), each its own process, over loopback TCP.

Figures: sequential requests per second with a new link each (median and p99 latency), download
and upload throughput of one large body, and the server's peak memory (VmHWM) with 100 links open.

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


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write_config(directory, interface):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "config"), "w") as config:
        config.write("[reticulum]\n  share_instance = No\n[logging]\n  loglevel = 2\n[interfaces]\n" + interface)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=100)
    parser.add_argument("--size", type=int, default=10 << 20)
    parser.add_argument("--links", type=int, default=100)
    args = parser.parse_args()
    reference = os.environ.get("RNS_REFERENCE_PATH")
    if not reference:
        print("skipped: RNS_REFERENCE_PATH is not set")
        return 0
    environment = dict(os.environ, PYTHONPATH=reference)
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        server_dir, client_dir = os.path.join(work, "server"), os.path.join(work, "client")
        write_config(server_dir, "  [[TCP Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                 f"    listen_ip = 127.0.0.1\n    listen_port = {port}\n")
        write_config(client_dir, "  [[TCP Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                 f"    target_host = 127.0.0.1\n    target_port = {port}\n")
        server = Peer(environment, "serve", "--config", server_dir, "--port", "80")
        try:
            destination = server.line("destination ")
            common = ["--config", client_dir, "--destination", destination, "--port", "80", "--timeout", "600"]

            def fetch(*extra):
                client = Peer(environment, "fetch", *common, *extra)
                timings = [float(value) for value in client.line("timing ").split()]
                client.process.wait()
                return timings

            latencies = fetch("--count", str(args.requests))
            print(f"sequential requests, new link each: {len(latencies) / sum(latencies):.1f} requests/s, "
                  f"median {statistics.median(latencies) * 1000:.2f} ms, "
                  f"p99 {sorted(latencies)[min(len(latencies) - 1, int(0.99 * len(latencies)))] * 1000:.2f} ms")
            megabytes = args.size / 1e6
            (download,) = fetch("--path", f"/download/{args.size}")
            print(f"download of {args.size} bytes: {megabytes / download:.3f} MB/s ({download:.1f} s)")
            (upload,) = fetch("--method", "POST", "--upload", str(args.size))
            print(f"upload of {args.size} bytes: {megabytes / upload:.3f} MB/s ({upload:.1f} s)")
        finally:
            server.stop()

        # A fresh server, so that its high-water mark is that of open links alone.
        server = Peer(environment, "serve", "--config", server_dir, "--port", "80")
        try:
            destination = server.line("destination ")
            time.sleep(0.5)
            idle = status_kib(server.process.pid, "VmHWM")
            holder = Peer(environment, "hold", "--config", client_dir, "--destination", destination, "--port", "80",
                          "--count", str(args.links), "--timeout", "120")
            holder.line("held ")
            time.sleep(1)
            print(f"server peak memory: idle {idle / 1024:.1f} MiB, with {args.links} open links "
                  f"{status_kib(server.process.pid, 'VmHWM') / 1024:.1f} MiB "
                  f"(VmRSS {status_kib(server.process.pid, 'VmRSS') / 1024:.1f} MiB)")
            holder.stop()
        finally:
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
