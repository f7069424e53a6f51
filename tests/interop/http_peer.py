#!/usr/bin/env python3
# An HTTP/1.1 server and client on the reference Reticulum implementation, for interop tests and
# benchmarks against meshlark. Wire behaviour as meshlark's: the destination "HTTP" + port,
# buffer stream 0 both ways, one request per link, the server never closes its writer.
# Needs the reference importable (PYTHONPATH); without it, prints "unavailable" and exits 3.
#
#   serve --config DIR --port N            prints "destination <hex>", then "<METHOD> <path> <status>"
#                                          per request and "link closed" when a link ends.
#                                          GET /download/<n> sends n bytes, POST and PUT answer
#                                          "received <count>", anything else "Hello world!".
#   fetch --config DIR --destination HEX --port N [--method M] [--path P] [--body TEXT]
#         [--upload N] [--count K] [--header "NAME: VALUE"]... [--await-close SECONDS]
#                                          K requests, each on a new link; prints "status <code>",
#                                          "header <name>: <value>" lines, "body <text>" (first
#                                          200 bytes), "timing <seconds per request ...>" and
#                                          "elapsed <seconds>" (path, links and requests).
#                                          --await-close: the request stream stays open and the
#                                          client waits that long after the answer for the server
#                                          to end the link; prints "link closed" or "link open".
#   hold --config DIR --destination HEX --port N --count K
#                                          opens K links, prints "held K" and keeps them open.
import argparse
import os
import sys
import threading
import time

# The byte-stream peer beside this file brings the import check and the output lock.
from rns_peer import RNS, say


class Message:
    """One incoming HTTP/1.1 message, parsed as its bytes arrive (content-length or chunked)."""

    def __init__(self):
        self.data = bytearray()
        self.head = None
        self.body = bytearray()
        self.complete = threading.Event()
        self._offset = 0
        self._length = None
        self._chunked = False

    def feed(self, chunk):
        self.data.extend(chunk)
        if self.head is None:
            end = self.data.find(b"\r\n\r\n")
            if end < 0:
                return
            lines = self.data[:end].decode("ascii").split("\r\n")
            self.head = (lines[0], [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]])
            headers = {name.lower(): value for name, value in self.head[1]}
            self._chunked = headers.get("transfer-encoding", "").lower() == "chunked"
            self._length = int(headers.get("content-length", "0"))
            self._offset = end + 4
        if self._chunked:
            self._feed_chunks()
        else:
            take = self.data[self._offset:self._offset + self._length - len(self.body)]
            self.body.extend(take)
            self._offset += len(take)
            if len(self.body) == self._length:
                self.complete.set()
        del self.data[:self._offset]
        self._offset = 0

    def _feed_chunks(self):
        while not self.complete.is_set():
            line_end = self.data.find(b"\r\n", self._offset)
            if line_end < 0:
                return
            size = int(self.data[self._offset:line_end].split(b";")[0], 16)
            if size == 0:
                if self.data.find(b"\r\n", line_end + 2) < 0:
                    return
                self.complete.set()
                return
            if len(self.data) < line_end + 2 + size + 2:
                return
            self.body.extend(self.data[line_end + 2:line_end + 2 + size])
            self._offset = line_end + 2 + size + 2


class StreamIn:
    """Feeds a Message from a buffer reader. The reference runs ready callbacks on threads of
    their own, so reads happen under one lock until the reader is drained."""

    def __init__(self, channel):
        self.lock = threading.Lock()
        self.message = Message()
        self.reader = RNS.Buffer.create_reader(0, channel, self.on_ready)

    def on_ready(self, ready):
        with self.lock:
            while not self.message.complete.is_set():
                chunk = self.reader.read(65536)
                if not chunk:
                    return
                self.message.feed(chunk)


def pattern_bytes(size):
    block = os.urandom(65536)
    return (block * (size // len(block) + 1))[:size]


def respond(link, writer, incoming):
    incoming.message.complete.wait()
    request_line, _ = incoming.message.head
    method, path, _ = request_line.split(" ", 2)
    if method == "GET" and path.startswith("/download/"):
        body = pattern_bytes(int(path.split("/")[2]))
    elif method in ("POST", "PUT"):
        body = f"received {len(incoming.message.body)}".encode()
    else:
        body = b"Hello world!"
    writer.write(f"HTTP/1.1 200 OK\r\ncontent-length: {len(body)}\r\n\r\n".encode() + body)
    writer.flush()
    say(f"{method} {path} 200")


def serve(args):
    RNS.Reticulum(args.config, args.loglevel)
    destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "HTTP", str(args.port))
    links = []

    def established(link):
        channel = link.get_channel()
        incoming = StreamIn(channel)
        writer = RNS.Buffer.create_writer(0, channel)
        links.append((link, incoming, writer))  # the server keeps its writer open
        link.set_link_closed_callback(lambda link: say("link closed"))
        threading.Thread(target=respond, args=(link, writer, incoming), daemon=True).start()

    destination.set_link_established_callback(established)
    destination.announce()
    say(f"destination {destination.hexhash}")
    while True:
        time.sleep(0.2)


def open_link(destination, timeout):
    established = threading.Event()
    link = RNS.Link(destination, established_callback=lambda link: established.set())
    if not established.wait(timeout):
        say("error link timeout")
        sys.exit(1)
    return link


def server_destination(args, destination_hash):
    if not RNS.Transport.await_path(destination_hash, timeout=args.timeout):
        say("error no path")
        sys.exit(1)
    return RNS.Destination(RNS.Identity.recall(destination_hash), RNS.Destination.OUT, RNS.Destination.SINGLE,
                           "HTTP", str(args.port))


def request_once(args, destination_hash, destination, body):
    link = open_link(destination, args.timeout)
    channel = link.get_channel()
    incoming = StreamIn(channel)
    writer = RNS.Buffer.create_writer(0, channel)
    closed = threading.Event()
    link.set_link_closed_callback(lambda link: closed.set())
    extra = "".join(f"{line}\r\n" for line in args.header)
    head = f"{args.method} {args.path} HTTP/1.1\r\nhost: {destination_hash.hex()}\r\n{extra}content-length: {len(body)}\r\n\r\n"
    writer.write(head.encode() + body)
    writer.flush()
    if args.await_close is None:
        writer.close()
    if not incoming.message.complete.wait(args.timeout):
        say("error response timeout")
        sys.exit(1)
    if args.await_close is not None:
        say("link closed" if closed.wait(args.await_close) else "link open")
    link.teardown()
    return incoming.message


def fetch(args):
    RNS.Reticulum(args.config, args.loglevel)
    destination_hash = bytes.fromhex(args.destination)
    began = time.perf_counter()
    destination = server_destination(args, destination_hash)
    body = pattern_bytes(args.upload) if args.upload else (args.body or "").encode()
    timings = []
    message = None
    cpu_start = time.process_time()
    for _ in range(args.count):
        started = time.perf_counter()
        message = request_once(args, destination_hash, destination, body)
        timings.append(time.perf_counter() - started)
    elapsed = time.perf_counter() - began
    status_line, headers = message.head
    say(f"status {status_line.split(' ')[1]}")
    for name, value in headers:
        say(f"header {name}: {value}")
    say(f"body {bytes(message.body[:200]).decode('latin-1')}")
    say(f"size {len(message.body)}")
    say(f"cpu {time.process_time() - cpu_start:.6f}")
    say("timing " + " ".join(f"{seconds:.6f}" for seconds in timings))
    say(f"elapsed {elapsed:.6f}")
    time.sleep(0.2)


def hold(args):
    RNS.Reticulum(args.config, args.loglevel)
    destination = server_destination(args, bytes.fromhex(args.destination))
    links = [open_link(destination, args.timeout) for _ in range(args.count)]
    say(f"held {len(links)}")
    while True:
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["serve", "fetch", "hold"])
    parser.add_argument("--config")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--destination")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--path", default="/")
    parser.add_argument("--body")
    parser.add_argument("--upload", type=int, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--await-close", type=float)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--loglevel", type=int, default=RNS.LOG_WARNING)
    args = parser.parse_args()
    {"serve": serve, "fetch": fetch, "hold": hold}[args.mode](args)


if __name__ == "__main__":
    main()
