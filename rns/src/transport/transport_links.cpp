#include "core/stack.h"
#include "destination_state.h"
#include "link/link_state.h"
#include "proof.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "transport/packet_builders.h"
#include "transport/transport_core.h"

namespace RNS::transport {

void TransportCore::register_link(const std::shared_ptr<LinkState>& link) { links_[link->link_id()] = link; }

void TransportCore::forget_link(const Hash16& link_id) { links_.erase(link_id); }

void TransportCore::link_request_failed(const Hash16& destination) {
  if (settings_.transport_enabled || stopped_) return;
  expire_path(destination);
  // Behind a shared instance the instance looks for the path itself.
  if (is_connected_to_shared_instance()) return;
  auto last = path_requests_.find(destination);
  if (last == path_requests_.end() || now() - last->second > PATH_REQUEST_MI) {
    log_lazy(LOG_PATHING, [&] {
      return "Trying to rediscover path for " + prettyhexrep(destination) + " since an attempted link was never established";
    });
    request_path(destination);
  }
}

// Link traffic that needs nothing but its link is read where it arrived, without a parsed
// Packet: DATA to a link on a context the duplicate filter never looks at (channel, keepalive,
// resource parts), in a plain header from an interface without an access code. A packet of one
// of our links is hashed (its proof names it) and handed to the link; one of a link this node
// carries goes on to the link's other side unhashed and, when its hop count stays, as it came.
// Either way the outcome is the one the general path gives it (for these contexts the packet
// hash list is never read, so it is not written either). False: the general path takes it.
bool TransportCore::inbound_link_traffic(ByteView raw, Interface& from) {
  constexpr std::size_t kContextAt = Packet::HEADER_MINSIZE - 1;
  if (from.ifac || raw.size() < Packet::HEADER_MINSIZE || raw[1] >= Packet::PATHFINDER_M) return false;
  const std::uint8_t flags = raw[0];
  // Bits 7-6 clear: no access code, no transport id.
  if ((flags & 0xC0) != 0 || (flags & 0x03) != Packet::DATA || ((flags >> 2) & 0x03) != DestinationType::LINK) {
    return false;
  }
  if (!never_filtered(raw[kContextAt])) return false;
  const Hash16 link_id = to_hash16(raw.subspan(2, Packet::ADDRESS_LENGTH));
  const std::uint8_t hops = hops_on_arrival(raw[1], from);

  if (auto link = links_.find(link_id); link != links_.end()) {
    // Heard on another interface than its own: the general path's rules apply.
    if (link->second->attached_interface() != &from) return false;
    const Hash32 hash = packet_hash(raw);
    link->second->receive(ReceivedLinkPacket{Packet::DATA, raw[kContextAt], hops, raw.subspan(Packet::HEADER_MINSIZE), hash});
    return true;
  }
  auto carried = link_table_.find(link_id);
  if (carried == link_table_.end()) return false;
  LinkTableEntry& entry = carried->second;
  Interface* onward = link_table_next_interface(entry, from, hops);
  if (onward != nullptr) {
    if (hops == raw[1]) {
      transmit(*onward, raw);
    } else {
      relay_buffer_.assign(raw.begin(), raw.end());
      relay_buffer_[1] = hops;
      transmit(*onward, relay_buffer_);
    }
    entry.timestamp = now();
  }
  return true;
}

std::shared_ptr<LinkState> TransportCore::find_link(const Hash16& link_id) const {
  auto found = links_.find(link_id);
  return found == links_.end() ? nullptr : found->second;
}

// A forwarded link request never proposes more than both hops carry: its MTU signalling is
// lowered, or stripped when the next hop cannot take part (as RNS/Transport.py, Transport.inbound).
bool TransportCore::clamp_link_request_mtu(Bytes& forwarded, const Packet& request, const Interface* previous_hop,
                                           const Interface& next_hop) const {
  if (request.data.size() != LinkCrypto::ECPUBSIZE + LinkCrypto::LINK_MTU_SIZE) return true;
  auto signalled = LinkCrypto::decode_signalling(ByteView(request.data).subspan(LinkCrypto::ECPUBSIZE));
  if (!next_hop.HW_MTU || !(next_hop.AUTOCONFIGURE_MTU || next_hop.FIXED_MTU)) {
    forwarded.resize(forwarded.size() - LinkCrypto::LINK_MTU_SIZE);
    return true;
  }
  std::size_t next_mtu = *next_hop.HW_MTU;
  std::size_t previous_mtu = previous_hop && previous_hop->HW_MTU ? *previous_hop->HW_MTU : signalled.mtu;
  if (next_mtu < signalled.mtu || previous_mtu < signalled.mtu) {
    try {
      Bytes clamped = LinkCrypto::signalling_bytes(
          {static_cast<std::uint32_t>(std::min(next_mtu, previous_mtu)), signalled.mode});
      std::copy(clamped.begin(), clamped.end(), forwarded.end() - LinkCrypto::LINK_MTU_SIZE);
    } catch (const std::exception& error) {
      log_lazy(LOG_DEBUG, [&] { return std::string("Dropping link request packet: ") + error.what(); });
      return false;
    }
  }
  return true;
}

// as RNS/Transport.py, Transport.inbound, link requests for local destinations
void TransportCore::handle_link_request(Packet& packet, Interface& from) {
  if (packet.transport_id && !equal(*packet.transport_id, identity_hash_)) return;
  auto destination = find_destination(to_hash16(packet.destination_hash));
  if (!destination || destination->type != packet.destination_type) return;
  if (!destination->accepts_links) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped link request for " + destination->to_string() + ", it accepts no links"; });
    return;
  }
  // The initiator named the link after its request without the MTU signalling; dropping the
  // signalling below (an interface without a hardware MTU, such as one whose bitrate is that of
  // a radio) must not change the name, or the proof answers a link the initiator never opened.
  const Hash16 link_id = to_hash16(LinkCrypto::link_id_from_lr_packet(packet));
  if (packet.data.size() == LinkCrypto::ECPUBSIZE + LinkCrypto::LINK_MTU_SIZE) {
    auto signalled = LinkCrypto::decode_signalling(ByteView(packet.data).subspan(LinkCrypto::ECPUBSIZE));
    if (!from.HW_MTU) {
      packet.data.resize(LinkCrypto::ECPUBSIZE);
    } else {
      std::size_t interface_mtu = (from.AUTOCONFIGURE_MTU || from.FIXED_MTU) ? *from.HW_MTU : Packet::MTU;
      if (interface_mtu < signalled.mtu) {
        try {
          Bytes clamped =
              LinkCrypto::signalling_bytes({static_cast<std::uint32_t>(interface_mtu), signalled.mode});
          std::copy(clamped.begin(), clamped.end(), packet.data.end() - LinkCrypto::LINK_MTU_SIZE);
        } catch (const std::exception&) {
          return;
        }
      }
    }
  }
  LinkState::accept_request(destination, packet, from, link_id);
}

// as RNS/Transport.py, Transport.inbound, data for local destinations and links
void TransportCore::handle_data(const Packet& packet, Interface& from) {
  const Hash16 destination_hash = to_hash16(packet.destination_hash);
  if (packet.destination_type == DestinationType::LINK) {
    auto link = find_link(destination_hash);
    if (!link) return;
    if (link->attached_interface() != &from) {
      // The link may yet hear this packet on its own interface; let the filter pass it then.
      packet_hashlist_.remove(to_hash32(packet.packet_hash));
      return;
    }
    link->receive(ReceivedLinkPacket::of(packet));
    return;
  }
  if (destination_hash == path_request_hash()) {
    handle_path_request(packet.data, from);
    return;
  }
  if (destination_hash == tunnel_synthesize_hash()) {
    handle_tunnel_synthesis(packet.data, from);
    return;
  }

  auto destination = find_destination(destination_hash);
  if (!destination || destination->type != packet.destination_type) return;
  std::optional<Bytes> plaintext = destination->decrypt(packet.data);
  if (!plaintext) {
    log_lazy(LOG_DEBUG, [&] { return "Could not decrypt a packet for " + destination->to_string(); });
    return;
  }
  if (destination->packet_callback) {
    destination->queue->post([callback = destination->packet_callback, data = std::move(*plaintext), packet] {
      callback(data, packet);
    });
  }
  if (destination->proof_strategy == DestinationState::PROVE_ALL && destination->identity) {
    Bytes proof = PacketProof::build(packet.packet_hash, destination->identity->sig_prv(), !settings_.use_implicit_proof);
    outbound(finalize(PacketProof::packet_for(packet.packet_hash, std::move(proof))), &from);
  }
}

// as RNS/Transport.py, Transport.inbound, proofs
void TransportCore::handle_proof(const Packet& packet, Interface& from, bool from_local_client,
                                 bool for_local_client_link, bool proof_for_local_client) {
  const Hash16 destination_hash = to_hash16(packet.destination_hash);
  if (packet.context == Packet::LRPROOF) {
    auto carried = link_table_.find(destination_hash);
    if ((settings_.transport_enabled || for_local_client_link || from_local_client) && carried != link_table_.end()) {
      LinkTableEntry& entry = carried->second;
      if (packet.hops != entry.remaining_hops || &from != entry.next_hop_interface) {
        log_lazy(LOG_DEBUG, [&] { return "Link request proof with unexpected hops or interface, not transporting it"; });
        return;
      }
      auto identity = stack_.known_destinations.recall(entry.destination_hash);
      if (!identity || !LinkCrypto::validate_lrproof(packet.data, packet.destination_hash, identity->sig_pub())) {
        log_lazy(LOG_DEBUG, [&] {
          return "Invalid link request proof in transport for link " + prettyhexrep(destination_hash) + ", dropping proof.";
        });
        return;
      }
      entry.validated = true;
      transmit(*entry.received_on, with_hops(packet.raw, packet.hops));
      return;
    }
    auto link = find_link(destination_hash);
    if (link && link->is_initiator() && link->status() == Link::PENDING && packet.hops == link->expected_hops()) {
      remember_packet_hash(to_hash32(packet.packet_hash));
      link->validate_proof(packet);
    }
    return;
  }

  if (settings_.transport_enabled || from_local_client || proof_for_local_client) {
    if (auto reverse = reverse_table_.find(destination_hash); reverse != reverse_table_.end()) {
      ReverseEntry entry = reverse->second;
      reverse_table_.erase(reverse);
      if (&from == entry.outbound) transmit(*entry.received_on, with_hops(packet.raw, packet.hops));
    }
  }
  if (packet.destination_type == DestinationType::LINK) {
    if (auto link = find_link(destination_hash)) link->receive_proof(packet);
  }
}

}  // namespace RNS::transport
