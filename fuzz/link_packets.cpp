// Arbitrary packets addressed to a live link, delivered to the responder's stack as if its peer
// had sent them: decryption failures, bogus proofs, closes, keepalives, channel data. Nothing may
// crash or hang; the link may close (a valid-looking close is allowed to), and is rebuilt then.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/interfaces/memory_interface.h"
#include "rns/link.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "rns/packet.h"
#include "rns/reticulum.h"
#include "rns/transport.h"

namespace {

// Each stack gets a fresh directory from mkdtemp, with no config interfaces, no shared instance,
// not made the default, and no logging; failing to create the directory aborts.
std::unique_ptr<RNS::Reticulum> bare_stack() {
  std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  RNS::Reticulum::Options options;
  options.configdir = pattern;
  options.use_config_interfaces = false;
  options.share_instance = false;
  options.make_default = false;
  options.loglevel = RNS::LOG_NONE;
  return std::make_unique<RNS::Reticulum>(options);
}

struct Harness {
  // Two stacks are joined in memory. The server holds an inbound fuzz/link destination under a new
  // identity; the client waits up to 5 s for a path, then builds its outbound destination from the
  // recalled identity.
  Harness() : server(bare_stack()), client(bare_stack()) {
    auto sides = RNS::connect_in_memory(*server, *client);
    // Kept so fuzzed bytes can be injected on the server's interface as if the client had sent
    // them.
    server_side = sides.first;
    inbound.emplace(*server, RNS::Identity(), RNS::Destination::IN, RNS::Destination::SINGLE, "fuzz", std::vector<std::string>{"link"});
    if (!RNS::Transport::await_path(*client, inbound->hash(), 5)) std::abort();
    outbound.emplace(*client, RNS::Identity::recall(*client, inbound->hash()), RNS::Destination::OUT,
                     RNS::Destination::SINGLE, "fuzz", std::vector<std::string>{"link"});
  }
  // A new link is built when none exists or the last one closed, since fuzzed closes may end it.
  // Setup waits up to 10 s for the established callback, else aborts.
  const RNS::Link& live_link() {
    if (!link || link->status() == RNS::Link::CLOSED) {
      // The callback holds its own copy of the shared pointer, so the promise stays alive as long
      // as the link keeps the callback.
      auto up = std::make_shared<std::promise<void>>();
      link.emplace(*outbound, [up](RNS::Link) { up->set_value(); });
      if (up->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    }
    return *link;
  }
  std::unique_ptr<RNS::Reticulum> server;
  std::unique_ptr<RNS::Reticulum> client;
  std::shared_ptr<RNS::MemoryInterface> server_side;
  std::optional<RNS::Destination> inbound;
  std::optional<RNS::Destination> outbound;
  std::optional<RNS::Link> link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and reused for every input, so links persist across runs until one closes.
  static Harness harness;
  if (size < 2) return 0;
  static constexpr std::uint8_t kContexts[] = {RNS::Packet::NONE,      RNS::Packet::CHANNEL,   RNS::Packet::KEEPALIVE,
                                               RNS::Packet::LINKCLOSE, RNS::Packet::LRRTT,     RNS::Packet::LRPROOF,
                                               RNS::Packet::LINKIDENTIFY, RNS::Packet::REQUEST, RNS::Packet::RESOURCE};
  // The low bit of the first byte picks PROOF or DATA. The second byte picks one of nine contexts;
  // for example, 10 % 9 = 1 gives CHANNEL.
  const std::uint8_t type = data[0] & 0x01 ? RNS::Packet::PROOF : RNS::Packet::DATA;
  const std::uint8_t context = kContexts[data[1] % std::size(kContexts)];
  RNS::Bytes payload(data + 2, data + size);
  const RNS::Link& link = harness.live_link();
  RNS::Packet packet = RNS::LinkCrypto::link_packet(link.link_id(), type, context, std::move(payload));
  RNS::Bytes raw;
  try {
    // Packets that cannot be packed within 8192 bytes throw and are skipped.
    raw = packet.pack(8192);
  } catch (const std::exception&) {
    return 0;
  }
  harness.server_side->inject(raw);
  return 0;
}
