#!/usr/bin/env python3
"""How long a network takes to carry traffic again after part of it restarts, on loopback.

Scenarios (each repeated --rounds times, median and worst reported):
  node-<node>-peers-<peers>  a transport node (ours: meshlark-node; the reference's: rnsd) between
                             a server and a client, each with a TCP connection to it, is stopped
                             and started again; measured from the moment it accepts connections
                             again to the end of the first exchange that crosses it. The server
                             announces once, at its start: only the node's tables bring it back.
  http-node-<node>           the same with meshlark-server behind the node and meshlark-client
                             fetching through it (the server also announces as its link returns).
  takeover                   three programs of ours on one machine and no node: the one holding the
                             shared instance exits; measured from its exit to the first answer a
                             proxy gets from a server through the instance's new holder.

Usage:
    python3 bench/restart_times.py [--build build] [--rounds 3]
with RNS_REFERENCE_PATH=/path/to/reference for the scenarios that involve the reference (the
others run without it). Each figure is also printed as "row <scenario> <median> <worst>".
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PEER_SCRIPT = os.path.join(ROOT, "tests", "interop", "rns_peer.py")

# A client on the reference stack that retries, in one process, until one exchange crosses the
# network: what a reference program does when the node it uses comes back.
REFERENCE_PROBE = r"""
import sys, time, threading, RNS
config, destination_hash = sys.argv[1], bytes.fromhex(sys.argv[2])
RNS.Reticulum(config, RNS.LOG_CRITICAL)
while True:
    RNS.Transport.request_path(destination_hash)
    deadline = time.time() + 2
    while not RNS.Transport.has_path(destination_hash) and time.time() < deadline: time.sleep(0.05)
    if not RNS.Transport.has_path(destination_hash): continue
    identity = RNS.Identity.recall(destination_hash)
    destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "test", "peer")
    up = threading.Event()
    link = RNS.Link(destination, established_callback=lambda l: up.set())
    if up.wait(5):
        print("crossed", flush=True)
        link.teardown()
        time.sleep(0.2)
        sys.exit(0)
    RNS.Transport.expire_path(destination_hash)
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(condition, limit, step=0.02):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def write(path, text):
    with open(path, "w") as file:
        file.write(text)


def node_config(directory, port, instance):
    write(os.path.join(directory, "config"),
          f"[reticulum]\n  share_instance = Yes\n  instance_name = {instance}\n  enable_transport = Yes\n"
          f"[logging]\n  loglevel = 2\n[interfaces]\n  [[Node]]\n    type = TCPServerInterface\n"
          f"    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = {port}\n")


def client_config(directory, port):
    write(os.path.join(directory, "config"),
          f"[reticulum]\n  share_instance = No\n[logging]\n  loglevel = 2\n[interfaces]\n  [[Node]]\n"
          f"    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
          f"    target_port = {port}\n")


def shared_config(directory, instance):
    write(os.path.join(directory, "config"),
          f"[reticulum]\n  share_instance = Yes\n  instance_name = {instance}\n[logging]\n  loglevel = 2\n"
          f"[interfaces]\n")


class Processes:
    """Every process a scenario starts, stopped by its pid when the scenario ends."""

    def __init__(self, reference_env):
        self.started = []
        self.reference_env = reference_env

    def start(self, command, reference=False, **options):
        env = dict(os.environ, **(self.reference_env if reference else {}))
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True, **options)
        self.started.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        for process in self.started:
            self.stop(process)


def first_line(process, prefix, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    raise RuntimeError(f"no '{prefix}' line")


def node_command(kind, build, directory):
    if kind == "ours":
        return [os.path.join(build, "tools", "meshlark-node"), "--config", directory], False
    code = f"import sys; sys.argv=['rnsd','--config','{directory}']; from RNS.Utilities.rnsd import main; main()"
    return [sys.executable, "-c", code], True


def node_restart(build, processes, node, peers):
    port = free_port()
    work = tempfile.mkdtemp(prefix="restart-")
    node_dir, served_dir, probe_dir = (os.path.join(work, name) for name in ("node", "served", "probe"))
    for directory in (node_dir, served_dir, probe_dir):
        os.makedirs(directory)
    node_config(node_dir, port, f"restart-{os.getpid()}-{port}")
    client_config(served_dir, port)
    client_config(probe_dir, port)
    command, reference = node_command(node, build, node_dir)
    daemon = processes.start(command, reference=reference)
    if not wait_until(lambda: accepts(port), 30):
        raise RuntimeError("the node did not start")
    if peers == "ours":
        served = processes.start([os.path.join(build, "tests", "rns-peer"), "serve", "--config", served_dir])
    else:
        served = processes.start([sys.executable, PEER_SCRIPT, "serve", "--config", served_dir], reference=True)
    destination = first_line(served, "destination ")

    def crossed(limit):
        if peers == "ours":
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                attempt = subprocess.run([os.path.join(build, "tests", "rns-peer"), "fetch", "--config", probe_dir,
                                          "--destination", destination, "--timeout", "3"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if attempt.returncode == 0:
                    return True
            return False
        probe = processes.start([sys.executable, "-c", REFERENCE_PROBE, probe_dir, destination], reference=True)
        try:
            return probe.wait(limit) == 0
        except subprocess.TimeoutExpired:
            processes.stop(probe)
            return False

    if not crossed(60):
        raise RuntimeError("no exchange before the restart")
    processes.stop(daemon)
    daemon = processes.start(command, reference=reference)
    if not wait_until(lambda: accepts(port), 30):
        raise RuntimeError("the node did not come back")
    back = time.monotonic()
    if not crossed(120):
        return None
    return time.monotonic() - back


def http_restart(build, processes, node):
    port = free_port()
    work = tempfile.mkdtemp(prefix="restart-http-")
    home, node_dir, server_dir, client_dir = (os.path.join(work, name) for name in ("home", "node", "server", "client"))
    for directory in (home, node_dir, server_dir, client_dir):
        os.makedirs(directory)
    node_config(node_dir, port, f"restart-http-{os.getpid()}-{port}")
    client_config(server_dir, port)
    client_config(client_dir, port)
    command, reference = node_command(node, build, node_dir)
    daemon = processes.start(command, reference=reference)
    if not wait_until(lambda: accepts(port), 30):
        raise RuntimeError("the node did not start")
    server = subprocess.Popen([os.path.join(build, "tools", "meshlark-server"), "80", "--config", server_dir],
                              env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    processes.started.append(server)
    destination = None
    for line in server.stderr:
        if line.startswith("Destination hash: "):
            destination = line.split(": ")[1].strip()
            break

    def fetched(limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            attempt = subprocess.run([os.path.join(build, "tools", "meshlark-client"), destination, "80", "GET", "/",
                                      "--config", client_dir, "--timeout", "4"],
                                     env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            if attempt.returncode == 0:
                return True
        return False

    if not fetched(60):
        raise RuntimeError("no answer before the restart")
    processes.stop(daemon)
    daemon = processes.start(command, reference=reference)
    if not wait_until(lambda: accepts(port), 30):
        raise RuntimeError("the node did not come back")
    back = time.monotonic()
    if not fetched(120):
        return None
    return time.monotonic() - back


def takeover(build, processes):
    work = tempfile.mkdtemp(prefix="takeover-")
    home, config = os.path.join(work, "home"), os.path.join(work, "config")
    os.makedirs(home)
    os.makedirs(config)
    shared_config(config, f"takeover-{os.getpid()}-{free_port()}")
    env = dict(os.environ, HOME=home)

    def tool(name, *arguments):
        process = subprocess.Popen([os.path.join(build, "tools", name), *arguments, "--config", config], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        processes.started.append(process)
        return process

    def stderr_line(process, prefix):
        for line in process.stderr:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        raise RuntimeError(f"no '{prefix}' line")

    holder = tool("meshlark-server", "81", "--identity", os.path.join(home, "holder"))
    stderr_line(holder, "Destination hash: ")
    server = tool("meshlark-server", "80")
    site = stderr_line(server, "Destination hash: ") + ".rns"
    proxy = tool("meshlark-proxy", "--listen", "127.0.0.1:0")
    proxy_port = int(stderr_line(proxy, "Proxy listening on 127.0.0.1:"))

    def answered():
        try:
            with socket.create_connection(("127.0.0.1", proxy_port), timeout=5) as connection:
                connection.settimeout(10)
                connection.sendall(f"GET http://{site}/ HTTP/1.1\r\nHost: {site}\r\nConnection: close\r\n\r\n"
                                   .encode())
                return connection.recv(64).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    if not wait_until(answered, 60, step=0.1):
        raise RuntimeError("no answer before the holder exits")
    processes.stop(holder)
    gone = time.monotonic()
    if not wait_until(answered, 60, step=0.05):
        return None
    return time.monotonic() - gone


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    reference_path = os.environ.get("RNS_REFERENCE_PATH")
    reference_env = {"PYTHONPATH": reference_path} if reference_path else {}

    scenarios = [("node-ours-peers-ours", lambda p: node_restart(arguments.build, p, "ours", "ours")),
                 ("http-node-ours", lambda p: http_restart(arguments.build, p, "ours")),
                 ("takeover", lambda p: takeover(arguments.build, p))]
    if reference_path:
        scenarios += [("node-ours-peers-reference", lambda p: node_restart(arguments.build, p, "ours", "reference")),
                      ("node-reference-peers-ours", lambda p: node_restart(arguments.build, p, "reference", "ours")),
                      ("node-reference-peers-reference",
                       lambda p: node_restart(arguments.build, p, "reference", "reference")),
                      ("http-node-reference", lambda p: http_restart(arguments.build, p, "reference"))]
    else:
        print("RNS_REFERENCE_PATH is not set: the scenarios with the reference are skipped")

    for name, run in scenarios:
        times = []
        for _ in range(arguments.rounds):
            processes = Processes(reference_env)
            try:
                times.append(run(processes))
            except RuntimeError as error:
                print(f"{name}: {error}")
                times.append(None)
            finally:
                processes.close()
        crossed = [t for t in times if t is not None]
        if not crossed:
            print(f"{name:32s} never (in {len(times)} rounds)")
            print(f"row {name} never never")
            continue
        median, worst = statistics.median(crossed), max(crossed)
        failed = len(times) - len(crossed)
        print(f"{name:32s} median {median:6.2f} s   worst {worst:6.2f} s" +
              (f"   ({failed} of {len(times)} never)" if failed else ""))
        print(f"row {name} {median:.2f} {worst:.2f}")


if __name__ == "__main__":
    main()
