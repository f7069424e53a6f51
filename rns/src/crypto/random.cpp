#include "rns/crypto/random.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "crypto/openssl.h"
#include "rns/error.h"

namespace RNS::Cryptography {

namespace {

void fill_from_openssl(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    throw InvalidArgumentError("too many random bytes requested at once");
  }
  detail::check(RAND_bytes(out.data(), static_cast<int>(out.size())), "RAND_bytes");
}

// Every link packet needs a fresh IV, and each RAND_bytes call costs a system call and DRBG
// locking, far more than the AES work on a packet. Small requests are therefore served from a
// per-thread block of CSPRNG output; bytes handed out are wiped from the block, and a fork
// discards it so parent and child never share randomness.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Pool {
  static constexpr std::size_t SIZE = 4096;
  std::array<std::uint8_t, SIZE> bytes;
  std::size_t available = 0;  // the unused bytes are the last `available` ones
  std::uint64_t generation = 0;

  ~Pool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  void take(std::span<std::uint8_t> out) {
    std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
    if (generation != current) {
      available = 0;
      generation = current;
    }
    while (!out.empty()) {
      if (available == 0) {
        fill_from_openssl(bytes);
        available = bytes.size();
      }
      std::size_t count = std::min(out.size(), available);
      std::uint8_t* source = bytes.data() + (bytes.size() - available);
      std::memcpy(out.data(), source, count);
      OPENSSL_cleanse(source, count);
      available -= count;
      out = out.subspan(count);
    }
  }
};

constexpr std::size_t kPooledRequestLimit = 256;

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > kPooledRequestLimit) {
    fill_from_openssl(out);
    return;
  }
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  thread_local Pool pool;
  pool.take(out);
}

Bytes random_bytes(std::size_t length) {
  Bytes out(length);
  random_fill(out);
  return out;
}

}  // namespace RNS::Cryptography
