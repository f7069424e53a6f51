#!/usr/bin/env python3
# The figures of bench/rns_links.cpp measured on the reference implementation, for comparison
# on a developer machine: link establishments per second and one-way buffer throughput between
# two processes over loopback TCP, and between two local clients of the reference's daemon.
# Needs the reference importable (PYTHONPATH); prints "skipped" and exits 0 without it.
import os
import subprocess
import sys
import tempfile
import threading
import time

try:
    import RNS
except ImportError:
    print("skipped: the reference implementation (RNS) cannot be imported")
    sys.exit(0)

TCP_SERVER = """[reticulum]
  share_instance = No
[logging]
  loglevel = 1
[interfaces]
  [[TCP Server]]
    type = TCPServerInterface
    enabled = yes
    listen_ip = 127.0.0.1
    listen_port = {port}
"""
TCP_CLIENT = TCP_SERVER.replace("TCP Server", "TCP Client").replace("TCPServerInterface", "TCPClientInterface") \
    .replace("listen_ip", "target_host").replace("listen_port", "target_port")
SHARED = """[reticulum]
  share_instance = Yes
  instance_name = {name}
[logging]
  loglevel = 1
[interfaces]
"""


def serve(configdir):
    RNS.Reticulum(configdir, RNS.LOG_ERROR)
    destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "bench", "reference")
    state = {"bytes": 0}

    def established(link):
        channel = link.get_channel()
        holder = {}

        def ready(count):
            data = holder["reader"].read(count)
            while data:
                state["bytes"] += len(data)
                data = holder["reader"].read(65536)
        holder["reader"] = RNS.Buffer.create_reader(0, channel, ready)

    destination.set_link_established_callback(established)
    destination.announce()
    print(destination.hexhash, flush=True)
    while True:
        time.sleep(1)


def measure(configdir, destination_hex, count, size):
    RNS.Reticulum(configdir, RNS.LOG_ERROR)
    destination_hash = bytes.fromhex(destination_hex)
    if not RNS.Transport.await_path(destination_hash, timeout=20):
        raise SystemExit("no path")
    identity = RNS.Identity.recall(destination_hash)
    destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "bench", "reference")

    def open_link():
        up = threading.Event()
        link = RNS.Link(destination, established_callback=lambda l: up.set())
        if not up.wait(30):
            raise SystemExit("link did not come up")
        return link

    start = time.time()
    for _ in range(count):
        open_link().teardown()
    establish_rate = count / (time.time() - start)

    link = open_link()
    writer = RNS.Buffer.create_writer(0, link.get_channel())
    data = os.urandom(size)
    start = time.time()
    writer.write(data)
    writer.flush()
    # Done once the channel has nothing unproven left.
    while any(e.packet.receipt and e.packet.receipt.status == RNS.PacketReceipt.SENT for e in list(link.get_channel()._tx_ring)):
        time.sleep(0.01)
    throughput = size / (time.time() - start) / 1e6
    print(f"{establish_rate:.1f} {throughput:.3f}", flush=True)


def run(label, server_config, client_config, count, size):
    server = subprocess.Popen([sys.executable, __file__, "serve", server_config], stdout=subprocess.PIPE, text=True)
    try:
        destination = server.stdout.readline().strip()
        client = subprocess.run([sys.executable, __file__, "measure", client_config, destination, str(count), str(size)],
                                capture_output=True, text=True, timeout=900)
        rate, throughput = client.stdout.split()
        print(f"{label:44s} {float(rate):8.1f} links/s   {float(throughput):8.3f} MB/s one way")
    finally:
        server.terminate()
        server.wait(10)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        return serve(sys.argv[2])
    if len(sys.argv) > 1 and sys.argv[1] == "measure":
        return measure(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    count, size = 50, 1 << 20
    with tempfile.TemporaryDirectory() as server_dir, tempfile.TemporaryDirectory() as client_dir:
        port = 46000 + os.getpid() % 1000
        open(os.path.join(server_dir, "config"), "w").write(TCP_SERVER.format(port=port))
        open(os.path.join(client_dir, "config"), "w").write(TCP_CLIENT.format(port=port))
        run("reference, over loopback TCP", server_dir, client_dir, count, size)
    with tempfile.TemporaryDirectory() as shared_dir:
        open(os.path.join(shared_dir, "config"), "w").write(SHARED.format(name=f"refbench{os.getpid()}"))
        daemon = subprocess.Popen([sys.executable, "-c", "import sys; sys.argv=['rnsd','--config',sys.argv[1]]; "
                                   "from RNS.Utilities.rnsd import main; main()", shared_dir])
        time.sleep(3)
        try:
            run("reference, local clients via rnsd", shared_dir, shared_dir, count, size)
        finally:
            daemon.terminate()
            daemon.wait(10)


if __name__ == "__main__":
    main()
