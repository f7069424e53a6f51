#!/usr/bin/env python3
"""Rates of the reference stack (RNS) for the operations bench_rns_core measures.

Run with the reference on the path, e.g. PYTHONPATH=/path/to/reference python3 this_file.py.
Skips (exit 0) when RNS cannot be imported.
"""
import os
import sys
import time


def rate(operation, seconds=2.0):
    """Calls operation repeatedly for about `seconds`; returns calls per second."""
    calls = 0
    batch = 1
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            operation()
        calls += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls / elapsed
        batch = min(batch * 2, 1024)


def main():
    try:
        import RNS
        from RNS.Cryptography.Token import Token
    except Exception as error:  # any import failure means: no reference here
        print(f"skipped: the reference stack cannot be imported ({error})")
        return 0
    RNS.loglevel = RNS.LOG_CRITICAL

    # A signed announce, laid out by hand so no Reticulum instance is needed.
    identity = RNS.Identity()
    name_hash = RNS.Identity.full_hash(b"bench.announce")[:10]
    destination_hash = RNS.Identity.full_hash(name_hash + identity.hash)[:16]
    random_hash = RNS.Identity.get_random_hash()[:5] + int(time.time()).to_bytes(5, "big")
    app_data = b"benchmark app data"
    public_key = identity.get_public_key()
    signature = identity.sign(destination_hash + public_key + name_hash + random_hash + app_data)
    announce_raw = bytes([0x01, 0x00]) + destination_hash + bytes([0x00]) + \
        public_key + name_hash + random_hash + signature + app_data

    def validate_announce():
        packet = RNS.Packet(None, announce_raw)
        packet.unpack()
        if not RNS.Identity.validate_announce(packet):
            raise RuntimeError("announce did not validate")

    destination = RNS.Destination(None, RNS.Destination.OUT, RNS.Destination.PLAIN, "bench", "packets")
    payload = os.urandom(100)

    def pack_unpack():
        packet = RNS.Packet(destination, payload)
        packet.pack()
        parsed = RNS.Packet(None, packet.raw)
        parsed.unpack()

    token = Token(os.urandom(64))
    plaintext = os.urandom(500)

    def token_round_trip():
        token.decrypt(token.encrypt(plaintext))

    announces = rate(validate_announce)
    packets = rate(pack_unpack)
    tokens = rate(token_round_trip)
    print(f"announces validated per second:        {announces:12.0f}")
    print(f"packets packed+unpacked per second:    {packets:12.0f}")
    print(f"Token encrypt+decrypt, 500-byte MB/s:  {tokens * 500 / 1e6:12.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
