/*
 * Destination is a handle over a shared DestinationState. Its names and hashes are computed once
 * at construction and may be read on any thread. Every setting, announce and send goes to the
 * stack's core thread through loop.call, which runs the lambda there and hands back its result, so
 * those lambdas may capture locals by reference. An IN destination is registered with transport
 * when it is made, and removal is posted when its state is destroyed. PLAIN data passes through
 * unchanged, while SINGLE data is encrypted with the identity or a ratchet.
 */
#include "rns/destination.h"

#include <stdexcept>

#include "core/stack.h"
#include "destination_state.h"
#include "destination_ratchets.h"
#include "core/wall_clock.h"
#include "transport/packet_builders.h"
#include "handle_access.h"
#include "rns/destination_names.h"
#include "rns/error.h"
#include "rns/log.h"
#include "rns/packet.h"
#include "rns/reticulum.h"

namespace RNS {

// Members are initialised in declaration order, and the header lists identity, app_name and
// aspects before name, name_hash and hash_bytes, which are derived from them; hash_bytes likewise
// comes before its fixed-size copy, hash.
DestinationState::DestinationState(std::shared_ptr<core::Stack> owner, std::optional<Identity> identity_in,
                                   std::uint8_t direction_in, std::uint8_t type_in, std::string app_name_in,
                                   std::vector<std::string> aspects_in)
    : stack(std::move(owner)),
      identity(std::move(identity_in)),
      direction(direction_in),
      type(type_in),
      app_name(std::move(app_name_in)),
      aspects(std::move(aspects_in)),
      name(expand_name(identity, app_name, aspects)),
      name_hash(RNS::name_hash(app_name, aspects)),
      hash_bytes(destination_hash(name_hash, identity ? std::optional<ByteView>(identity->hash()) : std::nullopt)),
      hash(to_hash16(hash_bytes)),
      queue(core::SerialQueue::create(stack->callbacks)) {}

// The removal is posted rather than called, capturing stack and hash by value because this object
// is gone by the time the task runs; only IN destinations were registered, and a stopped stack has
// no loop to run it.
DestinationState::~DestinationState() {
  if (direction != IN || !stack->running()) return;
  // The last handle may go away on any thread; the registry lives on the core thread.
  stack->loop.post([stack = stack, hash = hash] { stack->transport->forget_destination(hash); });
}

std::string DestinationState::to_string() const { return "<" + name + "/" + hexrep(hash_bytes) + ">"; }

// Returns nullopt for a destination that cannot decrypt: a type other than SINGLE or PLAIN, or a
// SINGLE one whose identity lacks a private key. With ratchets, their keys are tried first, and
// once enforced the identity key is not tried at all.
std::optional<Bytes> DestinationState::decrypt(ByteView data) const {
  if (type == PLAIN) return Bytes(data.begin(), data.end());
  if (type != SINGLE || !identity || !identity->has_private_key()) return std::nullopt;
  if (!ratchets) return identity->decrypt(data);
  return identity->decrypt(data, ratchets->keys(), ratchets->enforced);
}

// as RNS/Destination.py, Destination.encrypt
Bytes DestinationState::encrypt(ByteView plaintext) const {
  if (type == PLAIN) return Bytes(plaintext.begin(), plaintext.end());
  if (type != SINGLE || !identity) throw StateError("Destination " + to_string() + " cannot encrypt");
  // The ratchet is whatever the stack holds for this hash at the current wall-clock time; with
  // none, the packet is encrypted to the identity's own key.
  auto ratchet = stack->ratchets->get(hash, core::wall_clock_now());
  if (!ratchet) return identity->encrypt(plaintext);
  return identity->encrypt(plaintext, ByteView(*ratchet));
}

namespace {

// Every argument check comes before the stack is touched, so a bad combination throws without side
// effects. A SINGLE IN destination given no identity gets a newly generated one, while an OUT one
// must name the identity it encrypts to.
std::shared_ptr<DestinationState> make_state(Reticulum& stack, std::optional<Identity> identity,
                                             std::uint8_t direction, std::uint8_t type, const std::string& app_name,
                                             const std::vector<std::string>& aspects) {
  if (direction != Destination::IN && direction != Destination::OUT) {
    throw InvalidArgumentError("Unknown destination direction");
  }
  if (type != Destination::SINGLE && type != Destination::PLAIN) {
    throw InvalidArgumentError("Only SINGLE and PLAIN destinations are supported");
  }
  if (type == Destination::PLAIN && identity) throw InvalidArgumentError("PLAIN destinations cannot hold an identity");
  if (type == Destination::SINGLE && !identity) {
    if (direction == Destination::OUT) throw InvalidArgumentError("Can't create outbound SINGLE destination without an identity");
    identity.emplace();
  }
  auto core = HandleAccess::stack(stack);
  core->require_running("Destination");
  auto state = std::make_shared<DestinationState>(core, std::move(identity), direction, type, app_name, aspects);
  // Capturing state by reference holds because loop.call returns only after the lambda has run on
  // the core thread.
  if (direction == Destination::IN) core->loop.call([&] { core->transport->register_destination(state); });
  return state;
}

}  // namespace

Destination::Destination(std::optional<Identity> identity, std::uint8_t direction, std::uint8_t type,
                         const std::string& app_name, const std::vector<std::string>& aspects)
    : Destination(Reticulum::instance(), std::move(identity), direction, type, app_name, aspects) {}

Destination::Destination(Reticulum& stack, std::optional<Identity> identity, std::uint8_t direction,
                         std::uint8_t type, const std::string& app_name, const std::vector<std::string>& aspects)
    : state_(make_state(stack, std::move(identity), direction, type, app_name, aspects)) {}

std::string Destination::expand_name(const std::optional<Identity>& identity, const std::string& app_name,
                                     const std::vector<std::string>& aspects) {
  return RNS::expand_name(identity, app_name, aspects);
}

// Gives the same hash a constructed Destination would have, without needing a stack; the
// identity's hash enters only at this step, not in the name hash.
Bytes Destination::hash(const std::optional<Identity>& identity, const std::string& app_name,
                        const std::vector<std::string>& aspects) {
  return destination_hash(name_hash(app_name, aspects),
                          identity ? std::optional<ByteView>(identity->hash()) : std::nullopt);
}

const Bytes& Destination::hash() const { return state_->hash_bytes; }
std::string Destination::hexhash() const { return hexrep(state_->hash_bytes); }
const std::string& Destination::name() const { return state_->name; }
const std::optional<Identity>& Destination::identity() const { return state_->identity; }
std::uint8_t Destination::type() const { return state_->type; }
std::uint8_t Destination::direction() const { return state_->direction; }
std::string Destination::to_string() const { return state_->to_string(); }

void Destination::announce(const std::optional<Bytes>& app_data, bool path_response) {
  if (state_->type != SINGLE) throw StateError("Only SINGLE destination types can be announced");
  if (state_->direction != IN) throw StateError("Only IN destination types can be announced");
  state_->stack->require_running("announce");
  state_->stack->loop.call([&] { state_->stack->transport->announce(*state_, app_data, path_response); });
}

void Destination::announce_on(const std::weak_ptr<Interface>& interface, const std::optional<Bytes>& app_data) {
  if (state_->type != SINGLE || state_->direction != IN) throw StateError("Only SINGLE IN destinations can be announced");
  state_->stack->require_running("announce_on");
  state_->stack->loop.call([&] {
    // The interface may have been dropped, or removed from transport, since the caller got it;
    // either way nothing is announced and no error is raised.
    auto target = interface.lock();
    if (target && state_->stack->transport->has_interface(target.get())) {
      state_->stack->transport->announce(*state_, app_data, false, target.get());
    }
  });
}

void Destination::set_default_app_data(std::optional<Bytes> app_data) {
  state_->stack->loop.call([&] { state_->default_app_data = std::move(app_data); });
}

void Destination::accepts_links(bool accepts) {
  state_->stack->loop.call([&] { state_->accepts_links = accepts; });
}

bool Destination::accepts_links() const {
  return state_->stack->loop.call([&] { return state_->accepts_links; });
}

void Destination::set_link_established_callback(LinkEstablishedCallback callback) {
  state_->stack->loop.call([&] { state_->link_established_callback = std::move(callback); });
}

void Destination::set_packet_callback(PacketCallback callback) {
  state_->stack->loop.call([&] { state_->packet_callback = std::move(callback); });
}

// The ratchet file is loaded or created here on the calling thread, before the core thread sees
// it. A constructor that throws leaves any earlier ratchets in place, and a successful one
// replaces them.
void Destination::enable_ratchets(const std::string& ratchets_path) {
  if (state_->type != SINGLE || state_->direction != IN || !state_->identity || !state_->identity->has_private_key()) {
    throw StateError("Ratchets need an IN SINGLE destination with a private key");
  }
  auto ratchets = std::make_unique<DestinationRatchets>(*state_->identity, ratchets_path);
  state_->stack->loop.call([&] { state_->ratchets = std::move(ratchets); });
  log_lazy(LOG_DEBUG, [&] { return "Ratchets enabled on " + to_string(); });
}

// Returns false, changing nothing, when ratchets were never enabled; nothing here turns
// enforcement off again.
bool Destination::enforce_ratchets() {
  return state_->stack->loop.call([&] {
    if (!state_->ratchets) return false;
    state_->ratchets->enforced = true;
    return true;
  });
}

bool Destination::set_retained_ratchets(std::size_t retained) {
  // Zero is refused before reaching the ratchets, whose rotation keeps retained_ - 1 earlier keys.
  if (retained == 0) return false;
  return state_->stack->loop.call([&] {
    if (!state_->ratchets) return false;
    state_->ratchets->set_retained(*state_->identity, retained);
    return true;
  });
}

bool Destination::set_ratchet_interval(double seconds) {
  // Written as a negated comparison, so NaN, for which every comparison is false, is refused along
  // with zero and negative values.
  if (!(seconds > 0)) return false;
  return state_->stack->loop.call([&] {
    if (!state_->ratchets) return false;
    state_->ratchets->interval = seconds;
    return true;
  });
}

// as RNS.Packet(destination, data).send() for a SINGLE destination, without a receipt
bool Destination::send(ByteView data) {
  if (state_->type != SINGLE || state_->direction != OUT) throw StateError("Only OUT SINGLE destinations send packets");
  // The limit is on the plaintext, checked before encryption prepends the ephemeral key and token
  // framing.
  if (data.size() > Packet::ENCRYPTED_MDU) {
    throw InvalidArgumentError("A packet carries at most " + std::to_string(Packet::ENCRYPTED_MDU) + " bytes");
  }
  state_->stack->require_running("send");
  Packet packet;
  packet.packet_type = Packet::DATA;
  packet.destination_type = DestinationType::SINGLE;
  packet.destination_hash = state_->hash_bytes;
  // Encryption and finalize run on the calling thread; only the hand-off to transport's outbound
  // runs on the core thread, and its result is returned.
  packet.data = state_->encrypt(data);
  packet = transport::finalize(std::move(packet));
  return state_->stack->loop.call([&] { return state_->stack->transport->outbound(packet); });
}

void Destination::set_proof_strategy(std::uint8_t strategy) {
  // Any other byte throws before the core thread is touched.
  if (strategy != PROVE_NONE && strategy != PROVE_APP && strategy != PROVE_ALL) {
    throw InvalidArgumentError("Unsupported proof strategy");
  }
  state_->stack->loop.call([&] { state_->proof_strategy = strategy; });
}

}  // namespace RNS
