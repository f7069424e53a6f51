#!/usr/bin/env python3
# The counterpart of tests/tools/rns_peer.cpp on the reference Reticulum implementation, for
# interop tests on a developer machine: same command line, same byte stream, same output lines.
# It needs the reference importable (PYTHONPATH); without it, it prints "unavailable" and exits 3.
import argparse
import hashlib
import sys
import threading
import time

try:
    import RNS
except ImportError:
    print("unavailable", flush=True)
    sys.exit(3)

out_lock = threading.Lock()


def say(line):
    with out_lock:
        print(line, flush=True)


def stream_bytes(total, byte_mask=0xFF):
    # The same xorshift64 generator as the C++ peer.
    state = 0x9E3779B97F4A7C15
    mask = (1 << 64) - 1
    out = bytearray(total)
    for i in range(total):
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        out[i] = state & byte_mask
    return bytes(out)


def send_all(writer, total):
    data = stream_bytes(total)
    writer.write(data)
    writer.flush()
    writer.close()
    say(f"sent {len(data)} {hashlib.sha256(data).hexdigest()}")


def resource_bytes(total, compressible):
    # The stream's bytes whole, or cut to their low four bits.
    return stream_bytes(total, 0x0F if compressible else 0xFF)


def digest_line(data):
    return f"{len(data)} {hashlib.sha256(data).hexdigest()}"


class ResourcePeer:
    # Receives resources on a link and sends this peer's two, one after the other.
    def __init__(self):
        self.received = threading.Semaphore(0)

    def listen(self, link):
        link.set_resource_strategy(RNS.Link.ACCEPT_ALL)
        link.set_resource_concluded_callback(self.concluded)

    def concluded(self, resource):
        if resource.status == RNS.Resource.COMPLETE:
            say("received " + digest_line(resource.data.read()))
        else:
            say(f"error incoming resource status {resource.status}")
        self.received.release()

    def send(self, link, size):
        for compressible in (False, True):
            data = resource_bytes(size, compressible)
            done = threading.Event()

            def sent(resource, line=digest_line(data)):
                say("sent " + line if resource.status == RNS.Resource.COMPLETE else f"error resource status {resource.status}")
                done.set()
            RNS.Resource(data, link, callback=sent)
            done.wait()

    def wait(self, count, timeout):
        deadline = time.time() + timeout
        for _ in range(count):
            if not self.received.acquire(timeout=max(0, deadline - time.time())):
                return False
        return True


class Receiver:
    def __init__(self):
        self.lock = threading.Lock()
        self.digest = hashlib.sha256()
        self.count = 0
        self.done = threading.Event()
        self.reader = None

    def on_ready(self, ready):
        # The reference runs ready callbacks concurrently; read under one lock until drained.
        with self.lock:
            if self.done.is_set():
                return
            while True:
                chunk = self.reader.read(65536)
                if chunk is None:
                    return
                if len(chunk) == 0:
                    say(f"received {self.count} {self.digest.hexdigest()}")
                    self.done.set()
                    return
                self.digest.update(chunk)
                self.count += len(chunk)


def serve(args):
    RNS.Reticulum(args.config, args.loglevel)
    identity = RNS.Identity()
    destination = RNS.Destination(identity, RNS.Destination.IN, RNS.Destination.SINGLE, args.app, *args.aspect)
    receivers = []

    def established(link):
        say(f"link {link.mtu}")
        if args.resource:
            peer = ResourcePeer()
            peer.listen(link)
            receivers.append(peer)
            if args.send > 0:
                threading.Thread(target=peer.send, args=(link, args.send), daemon=True).start()
            return
        receiver = Receiver()
        channel = link.get_channel()
        receiver.reader = RNS.Buffer.create_reader(0, channel, receiver.on_ready)
        writer = RNS.Buffer.create_writer(0, channel)
        receivers.append((receiver, writer))
        if args.send > 0:
            threading.Thread(target=send_all, args=(writer, args.send), daemon=True).start()

    destination.set_link_established_callback(established)
    destination.announce()
    say(f"destination {destination.hexhash}")
    while True:
        time.sleep(0.2)


def fetch(args):
    RNS.Reticulum(args.config, args.loglevel)
    destination_hash = bytes.fromhex(args.destination)
    if not RNS.Transport.await_path(destination_hash, timeout=args.timeout):
        say("error no path")
        sys.exit(1)
    identity = RNS.Identity.recall(destination_hash)
    say(f"path {RNS.Transport.hops_to(destination_hash)} {identity.get_public_key().hex() if identity else 'none'}")
    destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, args.app, *args.aspect)
    established = threading.Event()
    link = RNS.Link(destination, established_callback=lambda link: established.set())
    if not established.wait(args.timeout):
        say("error link timeout")
        sys.exit(1)
    say(f"link {link.mtu}")
    if args.resource:
        peer = ResourcePeer()
        peer.listen(link)
        if args.send > 0:
            peer.send(link, args.send)
        finished = peer.wait(2, args.timeout)
        link.teardown()
        time.sleep(0.2)
        sys.exit(0 if finished else 1)
    receiver = Receiver()
    channel = link.get_channel()
    receiver.reader = RNS.Buffer.create_reader(0, channel, receiver.on_ready)
    writer = RNS.Buffer.create_writer(0, channel)
    sender = threading.Thread(target=send_all, args=(writer, args.send), daemon=True)
    sender.start()
    finished = receiver.done.wait(args.timeout)
    sender.join(args.timeout)
    # Let what we sent be delivered before the link goes.
    deadline = time.time() + args.timeout
    while any(envelope.packet.receipt and envelope.packet.receipt.status == RNS.PacketReceipt.SENT
              for envelope in list(channel._tx_ring)) and time.time() < deadline:
        time.sleep(0.05)
    link.teardown()
    time.sleep(0.2)
    sys.exit(0 if finished else 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["serve", "fetch"])
    parser.add_argument("--config")
    parser.add_argument("--app", default="test")
    parser.add_argument("--aspect", action="append")
    parser.add_argument("--destination")
    parser.add_argument("--send", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--resource", action="store_true")
    parser.add_argument("--loglevel", type=int, default=RNS.LOG_WARNING)
    args = parser.parse_args()
    if not args.aspect:
        args.aspect = ["peer"]
    (serve if args.mode == "serve" else fetch)(args)


if __name__ == "__main__":
    main()
