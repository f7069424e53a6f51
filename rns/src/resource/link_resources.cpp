/*
 * Routes the resource packets of one link to the transfer they belong to and sends whatever that
 * transfer answers. Every handler keeps the same order: feed the sans-I/O end, send the packets it
 * returns, then call after_change. after_change publishes status and progress for other threads,
 * posts callbacks, drops concluded transfers from their table and re-arms the one timer for the
 * earliest deadline of any transfer. Transfers are found by hash in outgoing_ or incoming_.
 * Finished incoming transfers leave their proof in kept_proofs_ so a CACHE_REQUEST can be
 * answered. All of this runs on the core loop, and application callbacks are posted to the link's
 * queue.
 */
#include "resource/link_resources.h"

#include <algorithm>
#include <chrono>

#include "core/callback_pool.h"
#include "core/stack.h"
#include "handle_access.h"
#include "link/link_state.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "transport/transport_core.h"

namespace RNS {

namespace {

std::uint8_t status_value(resource::Status status) { return static_cast<std::uint8_t>(status); }

// The length check comes first, so a view that is a prefix of a stored hash never matches.
bool same_hash(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// ResourceState

ResourceState::ResourceState(std::shared_ptr<LinkState> link_state, std::optional<resource::OutgoingResource> out,
                             std::optional<resource::IncomingResource> in, Resource::Callback on_concluded)
    : link(std::move(link_state)),
      initiator(out.has_value()),
      hash(out ? out->hash() : in->hash()),
      transfer_size(out ? out->transfer_size() : in->advertisement().transfer_size),
      data_size(out ? out->data_size() : in->advertisement().data_size),
      parts(out ? out->part_count() : in->part_count()),
      compressed(out ? out->compressed() : in->advertisement().compressed()),
      outgoing(std::move(out)),
      incoming(std::move(in)),
      callback(std::move(on_concluded)) {
  // Callers pass exactly one end, and every field above reads out when it is present, otherwise
  // in. Publishing here lets other threads read the starting status and progress before any packet
  // arrives.
  publish();
}

// Returns a copy taken under the mutex, so a reader never holds a reference into data_ while
// publish may be writing it.
Bytes ResourceState::data() const {
  std::lock_guard lock(data_mutex_);
  return data_;
}

// Progress and data are written before the status store with release order, so a thread whose
// acquire load in status() sees COMPLETE also sees the data copied here.
void ResourceState::publish() {
  const resource::Status status = outgoing ? outgoing->status() : incoming->status();
  progress_.store(outgoing ? outgoing->progress() : incoming->progress(), std::memory_order_relaxed);
  if (incoming && status == resource::Status::COMPLETE) {
    std::lock_guard lock(data_mutex_);
    // The assembled data is copied once; later publishes of a COMPLETE transfer leave it as it is.
    if (data_.empty()) data_ = incoming->data();
  }
  status_.store(status_value(status), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// LinkResources

LinkResources::LinkResources(LinkState& link) : link_(link), timer_(link.stack().loop.context()) {}

LinkResources::~LinkResources() = default;

// RESOURCE parts and CACHE_REQUEST hashes arrive unencrypted and go straight to their handlers.
// Every other context is decrypted here first, and a failed decryption drops the packet.
void LinkResources::receive(const Packet& packet) {
  switch (packet.context) {
    case Packet::RESOURCE:
      on_part(packet.data);
      return;
    case Packet::CACHE_REQUEST:
      on_cache_request(packet.data);
      return;
    default:
      break;
  }
  auto plaintext = link_.decrypt(packet.data);
  if (!plaintext) {
    log_lazy(LOG_DEBUG, [&] { return "Decryption failed for a resource packet on link " + prettyhexrep(link_.link_id()); });
    return;
  }
  switch (packet.context) {
    case Packet::RESOURCE_ADV:
      // This handler takes the whole packet rather than the plaintext and decrypts packet.data
      // again itself.
      on_advertisement(packet);
      break;
    case Packet::RESOURCE_REQ:
      on_request(*plaintext);
      break;
    case Packet::RESOURCE_HMU:
      on_hashmap_update(*plaintext);
      break;
    case Packet::RESOURCE_ICL:
      // The flag selects the table that is searched: ICL comes from the sender of an incoming
      // transfer, and RCL from the receiver of an outgoing one.
      on_cancel(*plaintext, true);
      break;
    case Packet::RESOURCE_RCL:
      on_cancel(*plaintext, false);
      break;
    default:
      break;
  }
}

// Linear scan that returns the first match, or nullptr when there is none.
std::shared_ptr<ResourceState> LinkResources::find(std::vector<std::shared_ptr<ResourceState>>& table,
                                                   ByteView hash) const {
  for (const auto& resource : table) {
    if (same_hash(resource->hash, hash)) return resource;
  }
  return nullptr;
}

// as RNS/Link.py, the RESOURCE_ADV branch of Link.receive
void LinkResources::on_advertisement(const Packet& packet) {
  auto plaintext = link_.decrypt(packet.data);
  if (!plaintext) return;
  resource::Advertisement advertisement;
  try {
    advertisement = resource::Advertisement::unpack(*plaintext);
  } catch (const resource::AdvertisementError& error) {
    log_lazy(LOG_DEBUG, [&] { return "Invalid resource advertisement on link " + prettyhexrep(link_.link_id()) + ": " + error.what(); });
    return;
  }
  if (find(incoming_, advertisement.hash)) return;  // a repeated advertisement of a transfer under way
  switch (strategy) {
    case Link::ACCEPT_ALL:
      accept(advertisement);
      return;
    case Link::ACCEPT_APP: {
      // ACCEPT_APP with no filter set refuses with an RCL instead of ignoring, so the sender
      // learns of it at once.
      if (!filter) {
        refuse(advertisement.hash);
        return;
      }
      ResourceAdvertisement offered{advertisement.transfer_size, advertisement.data_size, advertisement.parts,
                                    advertisement.hash, advertisement.compressed(), advertisement.request_id};
      // The application decides on its callback thread; the answer comes back to the core.
      link_.queue()->post([decide = filter, offered = std::move(offered), advertisement, weak = link_.weak_from_this()] {
        // If the filter throws, the answer stays a refusal.
        bool take = false;
        try {
          take = decide(offered);
        } catch (const std::exception& error) {
          log(std::string("Error in a resource advertisement callback: ") + error.what(), LOG_ERROR);
        }
        // The weak pointer keeps the posted job from holding the link alive while the application
        // decides; a link that is gone gets no answer.
        auto link = weak.lock();
        if (!link) return;
        // The answer goes back to the core loop because accept and refuse touch the tables and
        // send.
        link->stack().loop.post([link, advertisement, take] {
          // Both checks run again because the link may have closed, or a repeated advertisement
          // may have been accepted while the filter was deciding.
          if (link->status() != Link::ACTIVE) return;
          auto& resources = link->resources();
          if (resources.find(resources.incoming_, advertisement.hash)) return;
          if (take) {
            resources.accept(advertisement);
          } else {
            resources.refuse(advertisement.hash);
          }
        });
      });
      return;
    }
    default:
      return;  // ACCEPT_NONE ignores advertisements, as the reference does
  }
}

void LinkResources::accept(const resource::Advertisement& advertisement) {
  // With MAX_INCOMING at 4, a fifth concurrent incoming transfer is refused with an RCL.
  if (incoming_.size() >= MAX_INCOMING) {
    refuse(advertisement.hash);
    return;
  }
  resource::IncomingResource::Options options;
  // The part size comes from the link MTU. A link with no measured RTT passes 0. The window the
  // last good transfer on this link ended with becomes the starting window.
  options.part_size = resource::part_size_for_mtu(link_.mtu());
  options.link_rtt = link_.rtt().value_or(0.0);
  options.initial_window = last_window_;
  std::optional<resource::IncomingResource> incoming;
  try {
    // The constructor throws AdvertisementError for advertisements it cannot take, and those are
    // refused.
    incoming.emplace(advertisement, options);
  } catch (const resource::AdvertisementError& error) {
    log_lazy(LOG_DEBUG, [&] { return std::string("Refused a resource advertisement: ") + error.what(); });
    refuse(advertisement.hash);
    return;
  }
  auto state = std::make_shared<ResourceState>(link_.shared_from_this(), std::nullopt, std::move(incoming), Resource::Callback{});
  // The callback is copied at accept time, so a later change to concluded_callback does not reach
  // this transfer.
  state->callback = concluded_callback;
  incoming_.push_back(state);
  if (started_callback) {
    link_.queue()->post([callback = started_callback, handle = HandleAccess::resource(state)] { callback(handle); });
  }
  // start() returns the first request; after_change then arms the timer for that request's
  // deadline.
  send(state->incoming->start(link_.stack().transport->now()));
  after_change(state);
}

// The refusal carries only the resource hash and goes out through send's default branch.
void LinkResources::refuse(const Bytes& hash) {
  send({resource::ResourcePacket{Packet::RESOURCE_RCL, hash}});
}

void LinkResources::start(const std::shared_ptr<ResourceState>& resource) {
  outgoing_.push_back(resource);
  send(resource->outgoing->advertise(link_.stack().transport->now()));
  after_change(resource);
}

// The end's cancel returns its cancel packet, or nothing if it had already concluded; after_change
// then concludes the transfer and removes it.
void LinkResources::cancel(const std::shared_ptr<ResourceState>& resource) {
  if (resource->outgoing) {
    send(resource->outgoing->cancel());
  } else {
    send(resource->incoming->cancel());
  }
  after_change(resource);
}

// Unparsable requests and requests for unknown hashes are dropped without an answer.
void LinkResources::on_request(ByteView plaintext) {
  auto request = resource::parse_request(plaintext);
  if (!request) return;
  auto resource = find(outgoing_, request->resource_hash);
  if (!resource) return;
  send(resource->outgoing->on_request(*request, link_.stack().transport->now()));
  after_change(resource);
}

void LinkResources::on_hashmap_update(ByteView plaintext) {
  auto update = resource::parse_hashmap_update(plaintext);
  if (!update) return;
  auto resource = find(incoming_, update->resource_hash);
  if (!resource) return;
  send(resource->incoming->on_hashmap_update(*update, link_.stack().transport->now()));
  after_change(resource);
}

// A part carries no resource hash, so it is offered to each incoming transfer in turn until one
// takes it. A transfer counts as having taken it when its received count moved or it concluded.
// Example: with transfers A and B, a part matching only B leaves A's count unchanged, so the loop
// goes on to B.
void LinkResources::on_part(ByteView part) {
  const double now = link_.stack().transport->now();
  // Each transfer checks the part against the map hashes it awaits.
  for (std::size_t i = 0; i < incoming_.size(); ++i) {
    // The loop holds its own reference because after_change may erase the entry from incoming_. A
    // concluded transfer counts as taken, so the loop returns before the indexes shift.
    auto resource = incoming_[i];
    const std::size_t before = resource->incoming->received_parts();
    send(resource->incoming->on_part(part, now));
    // Assembly runs as soon as the last part is in and before after_change, so the COMPLETE or
    // CORRUPT result is what gets published.
    if (resource->incoming->ready_to_assemble()) finish_incoming(resource);
    const bool taken = resource->incoming->received_parts() != before || resource->incoming->concluded();
    after_change(resource);
    if (taken) return;
  }
}

// Assembly decrypts and inflates the whole; it runs on the core, bounded by the transfer's size.
void LinkResources::finish_incoming(const std::shared_ptr<ResourceState>& resource) {
  auto packets = resource->incoming->assemble([this](ByteView stream) { return link_.decrypt(stream); });
  for (const auto& packet : packets) {
    // Each proof is keyed by the hash of the PROOF packet it travels in. That is the hash a sender
    // names in a CACHE_REQUEST (see cache_request_payload).
    if (packet.context != Packet::RESOURCE_PRF) continue;
    Hash32 proof_hash = to_hash32(
        LinkCrypto::link_packet(to_bytes(link_.link_id()), Packet::PROOF, Packet::RESOURCE_PRF, packet.payload).get_hash());
    kept_proofs_.emplace_back(proof_hash, packet.payload);
    // The oldest proof leaves first, so at most KEPT_PROOFS (8) remain.
    if (kept_proofs_.size() > KEPT_PROOFS) kept_proofs_.pop_front();
  }
  if (resource->incoming->status() == resource::Status::CORRUPT) {
    log_lazy(LOG_DEBUG, [&] { return "Resource " + prettyhexrep(resource->hash) + " arrived corrupt, refused"; });
  } else {
    // Only an uncorrupted transfer sets the starting window for the next one on this link.
    last_window_ = resource->incoming->window();
  }
  send(packets);
}

void LinkResources::on_cancel(ByteView plaintext, bool from_sender) {
  // A payload shorter than a hash is ignored, and any bytes past the hash are ignored too.
  if (plaintext.size() < resource::HASH_LEN) return;
  ByteView hash = plaintext.first(resource::HASH_LEN);
  if (from_sender) {
    if (auto resource = find(incoming_, hash)) {
      resource->incoming->on_cancelled();
      after_change(resource);
    }
  } else if (auto resource = find(outgoing_, hash)) {
    resource->outgoing->on_rejected();
    after_change(resource);
  }
}

void LinkResources::receive_proof(const Packet& packet) {
  if (packet.data.size() < resource::HASH_LEN) return;
  // The first HASH_LEN bytes pick the outgoing transfer; on_proof checks the length and content of
  // the rest.
  auto resource = find(outgoing_, ByteView(packet.data).first(resource::HASH_LEN));
  if (!resource) return;
  resource->outgoing->on_proof(packet.data);
  after_change(resource);
}

void LinkResources::on_cache_request(ByteView packet_hash) {
  // Only an exact match of a kept packet hash is answered, with the stored proof unchanged.
  // Without a match nothing is sent, and the sender's own proof retries eventually fail it.
  if (packet_hash.size() != resource::HASH_LEN) return;
  const Hash32 wanted = to_hash32(packet_hash);
  for (const auto& [hash, proof] : kept_proofs_) {
    if (hash == wanted) {
      link_.send_unencrypted(Packet::PROOF, Packet::RESOURCE_PRF, proof);
      return;
    }
  }
}

// Parts and cache requests go out unencrypted as DATA, and proofs unencrypted as PROOF. Parts are
// already slices of the encrypted stream. Advertisements, requests, hashmap updates and cancels go
// through link_.send.
void LinkResources::send(const resource::ResourcePackets& packets) {
  for (const auto& packet : packets) {
    switch (packet.context) {
      case Packet::RESOURCE:
      case Packet::CACHE_REQUEST:
        link_.send_unencrypted(Packet::DATA, packet.context, packet.payload);
        break;
      case Packet::RESOURCE_PRF:
        link_.send_unencrypted(Packet::PROOF, packet.context, packet.payload);
        break;
      default:
        link_.send(packet.context, packet.payload);
        break;
    }
  }
}

void LinkResources::after_change(const std::shared_ptr<ResourceState>& resource) {
  const double before = resource->progress();
  resource->publish();
  // progress_pending allows one queued progress callback at a time. exchange(true) returns the old
  // flag, so a second change before the first callback runs posts nothing, and the queued callback
  // then reads whatever progress is current.
  if (resource->progress_callback && resource->progress() != before && !resource->progress_pending.exchange(true)) {
    link_.queue()->post([callback = resource->progress_callback, resource] {
      resource->progress_pending.store(false);
      callback(HandleAccess::resource(resource));
    });
  }
  const bool concluded = resource->outgoing ? resource->outgoing->concluded() : resource->incoming->concluded();
  // Concluding before schedule removes the transfer from its table, so its deadline no longer
  // counts.
  if (concluded) conclude(resource);
  schedule();
}

void LinkResources::conclude(const std::shared_ptr<ResourceState>& resource) {
  auto& table = resource->outgoing ? outgoing_ : incoming_;
  auto found = std::find(table.begin(), table.end(), resource);
  // A transfer already removed gets no second callback, so concluding twice is harmless.
  if (found == table.end()) return;
  table.erase(found);
  if (resource->callback) {
    link_.queue()->post([callback = resource->callback, handle = HandleAccess::resource(resource)] { callback(handle); });
  }
}

void LinkResources::link_closed() {
  timer_.cancel();
  timer_due_ = 0;
  // Both tables are copied first because conclude erases from them during the loop. The packets
  // returned by the ends' cancel() are discarded.
  auto all = outgoing_;
  all.insert(all.end(), incoming_.begin(), incoming_.end());
  for (const auto& resource : all) {
    // Nothing more can be sent: the transfer just fails.
    if (resource->outgoing) {
      resource->outgoing->cancel();
    } else {
      resource->incoming->cancel();
    }
    resource->publish();
    conclude(resource);
  }
}

// A value of 0 means no deadline, both for earliest and for timer_due_.
void LinkResources::schedule() {
  double earliest = 0;
  for (const auto* table : {&outgoing_, &incoming_}) {
    for (const auto& resource : *table) {
      auto due = resource->outgoing ? resource->outgoing->next_deadline() : resource->incoming->next_deadline();
      if (due && (earliest == 0 || *due < earliest)) earliest = *due;
    }
  }
  if (earliest == 0) {
    if (timer_due_ != 0) timer_.cancel();
    timer_due_ = 0;
    return;
  }
  // An armed timer that fires no later than the earliest deadline is kept; only an earlier
  // deadline re-arms it. Example: armed for 12.0, a new earliest of 10.5 re-arms for 10.5, while
  // 15.0 leaves 12.0 in place and on_timer schedules again after it fires.
  if (timer_due_ != 0 && timer_due_ <= earliest) return;
  timer_due_ = earliest;
  // Deadlines already past give a zero delay, so the timer fires on the next turn of the loop.
  const double delay = std::max(0.0, earliest - link_.stack().transport->now());
  timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay)));
  timer_.async_wait([weak = link_.weak_from_this()](const std::error_code& error) {
    // A cancelled wait completes with an error and does nothing. The weak pointer and status check
    // keep a firing timer away from a freed or closed link.
    if (error) return;
    if (auto link = weak.lock(); link && link->status() != Link::CLOSED) link->resources().on_timer();
  });
}

void LinkResources::on_timer() {
  // Cleared first, so the schedule calls made through after_change below arm the timer again.
  timer_due_ = 0;
  const double now = link_.stack().transport->now();
  auto all = outgoing_;
  all.insert(all.end(), incoming_.begin(), incoming_.end());
  // Every transfer is polled, not only the due one; an end's poll returns nothing before its own
  // deadline. The list is copied because after_change may remove entries.
  for (const auto& resource : all) {
    send(resource->outgoing ? resource->outgoing->poll(now) : resource->incoming->poll(now));
    after_change(resource);
  }
}

}  // namespace RNS
