// Throughput of the stack's pure core, to compare with the reference implementation
// (bench/reference/rns_core_reference.py measures the same three operations there).
#include <benchmark/benchmark.h>

#include "rns/announce.h"
#include "rns/crypto/ed25519.h"
#include "rns/crypto/hashes.h"
#include "rns/crypto/random.h"
#include "rns/crypto/token.h"
#include "rns/destination_names.h"
#include "rns/identity.h"
#include "rns/link_crypto.h"
#include "rns/packet.h"

namespace {

// Unpacking a received announce and validating it, as transport does for each one heard.
void BM_AnnounceValidate(benchmark::State& state) {
  RNS::Identity identity;
  RNS::Bytes name = RNS::name_hash("bench", {"announce"});
  RNS::Bytes destination = RNS::destination_hash(identity, "bench", {"announce"});
  RNS::Bytes app_data = RNS::to_bytes("benchmark app data");
  RNS::Bytes raw = RNS::Announce::build_packet(identity, destination, name, RNS::Announce::make_random_hash(),
                                               std::nullopt, RNS::ByteView(app_data))
                       .pack();
  for (auto _ : state) {
    auto packet = RNS::Packet::unpack(raw);
    auto result = RNS::Announce::validate(*packet);
    if (!result.valid()) state.SkipWithError("announce did not validate");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnounceValidate);

// Packing a 100-byte DATA packet to a PLAIN destination and unpacking it again, each side
// hashing the packet as the reference's pack() and unpack() do.
void BM_PacketPackUnpack(benchmark::State& state) {
  RNS::Packet packet;
  packet.destination_type = RNS::DestinationType::PLAIN;
  packet.destination_hash = RNS::destination_hash(std::nullopt, "bench", {"packets"});
  packet.data = RNS::Cryptography::random_bytes(100);
  for (auto _ : state) {
    RNS::Bytes raw = packet.pack();
    benchmark::DoNotOptimize(packet.get_hash());
    auto parsed = RNS::Packet::unpack(raw);
    benchmark::DoNotOptimize(parsed->get_hash());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPackUnpack);

// The same without hashing: ours hashes only when asked, the reference on every pack and unpack.
void BM_PacketPackUnpackWithoutHash(benchmark::State& state) {
  RNS::Packet packet;
  packet.destination_type = RNS::DestinationType::PLAIN;
  packet.destination_hash = RNS::destination_hash(std::nullopt, "bench", {"packets"});
  packet.data = RNS::Cryptography::random_bytes(100);
  for (auto _ : state) {
    auto parsed = RNS::Packet::unpack(packet.pack());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketPackUnpackWithoutHash);

// Encrypting and decrypting a 500-byte plaintext with a link-style 64-byte key.
void BM_TokenRoundTrip500(benchmark::State& state) {
  RNS::Cryptography::Token token(RNS::Cryptography::random_bytes(64));
  RNS::Bytes plaintext = RNS::Cryptography::random_bytes(500);
  for (auto _ : state) {
    auto decrypted = token.decrypt(token.encrypt(plaintext));
    benchmark::DoNotOptimize(decrypted);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plaintext.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenRoundTrip500);

// The curve work of a link: each end makes ephemeral keys, derives the link key from them, and
// signs or checks one proof per packet it receives or sends.
void BM_LinkEphemeralKeys(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(RNS::Cryptography::X25519PrivateKey::generate());
    benchmark::DoNotOptimize(RNS::Cryptography::Ed25519PrivateKey::generate());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkEphemeralKeys);

void BM_LinkKeyDerivation(benchmark::State& state) {
  auto own = RNS::Cryptography::X25519PrivateKey::generate();
  auto peer = RNS::Cryptography::X25519PrivateKey::generate().public_key();
  RNS::Bytes link_id = RNS::Cryptography::random_bytes(16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RNS::LinkCrypto::derive_key(own, peer, link_id, RNS::LinkCrypto::MODE_AES256_CBC));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkKeyDerivation);

void BM_PacketProofSign(benchmark::State& state) {
  auto key = RNS::Cryptography::Ed25519PrivateKey::generate();
  RNS::Bytes packet_hash = RNS::Cryptography::random_bytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(RNS::LinkCrypto::packet_proof_data(packet_hash, key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketProofSign);

void BM_PacketProofValidate(benchmark::State& state) {
  auto key = RNS::Cryptography::Ed25519PrivateKey::generate();
  RNS::Bytes packet_hash = RNS::Cryptography::random_bytes(32);
  RNS::Bytes proof = RNS::LinkCrypto::packet_proof_data(packet_hash, key);
  for (auto _ : state) {
    if (!RNS::LinkCrypto::validate_packet_proof(proof, packet_hash, key.public_key())) {
      state.SkipWithError("proof did not validate");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketProofValidate);

void BM_HmacSha256(benchmark::State& state) {
  RNS::Bytes key = RNS::Cryptography::random_bytes(32);
  RNS::Bytes data = RNS::Cryptography::random_bytes(64);
  for (auto _ : state) benchmark::DoNotOptimize(RNS::Cryptography::hmac_sha256(key, data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacSha256);

}  // namespace

BENCHMARK_MAIN();
