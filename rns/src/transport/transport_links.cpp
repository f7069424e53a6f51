#include "core/stack.h"
#include "destination_state.h"
#include "link/link_state.h"
#include "rns/link_crypto.h"
#include "rns/log.h"
#include "transport/transport_core.h"

namespace RNS::transport {

void TransportCore::register_link(const std::shared_ptr<LinkState>& link) { links_[link->link_id()] = link; }

void TransportCore::forget_link(const Hash16& link_id) { links_.erase(link_id); }

std::shared_ptr<LinkState> TransportCore::find_link(const Hash16& link_id) const {
  auto found = links_.find(link_id);
  return found == links_.end() ? nullptr : found->second;
}

// Clamps (or strips) the MTU signalling of a forwarded link request so the link never proposes
// more than both hops carry; as RNS/Transport.py, Transport.inbound, link request forwarding.
bool TransportCore::clamp_link_request_mtu(Bytes& forwarded, const Packet& packet, const Interface* previous_hop,
                                           const Interface& next_hop) {
  auto signalled = link_signalling_from_request(packet.data);
  if (!signalled) return true;
  if (!next_hop.HW_MTU || !(next_hop.AUTOCONFIGURE_MTU || next_hop.FIXED_MTU)) {
    forwarded.resize(forwarded.size() - LINK_MTU_SIZE);
    return true;
  }
  std::size_t path_mtu = signalled->mtu;
  std::size_t previous_mtu = previous_hop && previous_hop->HW_MTU ? *previous_hop->HW_MTU : path_mtu;
  if (*next_hop.HW_MTU < path_mtu || previous_mtu < path_mtu) {
    Bytes clamped = signalling_bytes(std::min(*next_hop.HW_MTU, previous_mtu), signalled->mode);
    std::copy(clamped.begin(), clamped.end(), forwarded.end() - LINK_MTU_SIZE);
  }
  return true;
}

// as RNS/Transport.py, Transport.inbound, link requests to local destinations
void TransportCore::handle_link_request(Packet& packet, Interface& from) {
  if (packet.transport_id && *packet.transport_id != identity_.hash16()) return;
  auto destination = find_destination(packet.destination_hash);
  if (!destination || destination->type != packet.destination_type) return;
  if (!destination->accepts_links) {
    log_lazy(LOG_DEBUG, [&] { return "Dropped link request for " + destination->to_string() + ", it accepts no links"; });
    return;
  }
  if (auto signalled = link_signalling_from_request(packet.data)) {
    std::size_t interface_mtu = (from.AUTOCONFIGURE_MTU || from.FIXED_MTU) && from.HW_MTU ? *from.HW_MTU : Packet::MTU;
    if (!from.HW_MTU) {
      packet.data.resize(packet.data.size() - LINK_MTU_SIZE);
    } else if (interface_mtu < signalled->mtu) {
      Bytes clamped = signalling_bytes(interface_mtu, signalled->mode);
      std::copy(clamped.begin(), clamped.end(), packet.data.end() - LINK_MTU_SIZE);
    }
  }
  LinkState::accept_request(stack_, destination, packet, from);
}

// as RNS/Transport.py, Transport.inbound, data for local destinations and links
void TransportCore::handle_data(const Packet& packet, Interface& from) {
  if (packet.destination_type == Packet::LINK) {
    auto link = find_link(packet.destination_hash);
    if (!link) return;
    if (link->attached_interface() != &from) {
      // The link may still hear this packet on its own interface; let the filter pass it then.
      packet_hashlist_.remove(packet.packet_hash);
      return;
    }
    link->receive(packet);
    return;
  }
  if (packet.destination_hash == path_request_hash()) {
    handle_path_request(packet.data, from);
    return;
  }
  if (is_control_destination(packet.destination_hash)) return;  // tunnels are not used here

  auto destination = find_destination(packet.destination_hash);
  if (!destination || destination->type != packet.destination_type) return;
  std::optional<Bytes> plaintext = destination->decrypt(packet.data);
  if (!plaintext) {
    log_lazy(LOG_DEBUG, [&] { return "Could not decrypt packet for " + destination->to_string(); });
    return;
  }
  if (destination->packet_callback) {
    destination->queue->post([callback = destination->packet_callback, data = std::move(*plaintext), packet] {
      callback(data, packet);
    });
  }
  if (destination->proof_strategy == DestinationState::PROVE_ALL && destination->identity) {
    Bytes signature = destination->identity->sign(packet.packet_hash);
    Bytes proof_data = settings_.use_implicit_proof ? signature : concat(packet.packet_hash, signature);
    outbound(Packet::single_proof(packet.truncated_hash(), std::move(proof_data)), &from);
  }
}

// as RNS/Transport.py, Transport.inbound, proofs
void TransportCore::handle_proof(const Packet& packet, Interface& from, bool from_local_client,
                                 bool for_local_client_link, bool proof_for_local_client, bool) {
  if (packet.context == Packet::LRPROOF) {
    auto carried = link_table_.find(packet.destination_hash);
    if ((settings_.transport_enabled || for_local_client_link || from_local_client) && carried != link_table_.end()) {
      LinkTableEntry& entry = carried->second;
      if (packet.hops != entry.remaining_hops || &from != entry.next_hop_interface) {
        log_lazy(LOG_DEBUG, [&] { return "Link request proof arrived with unexpected hops or interface, not transporting it"; });
        return;
      }
      auto identity = stack_.known_destinations.recall(entry.destination_hash);
      if (!identity || !validate_link_proof_signature(*identity, packet.destination_hash, packet.data)) {
        log_lazy(LOG_DEBUG, [&] {
          return "Invalid link request proof in transport for link " + prettyhexrep(packet.destination_hash) +
                 ", dropping proof.";
        });
        return;
      }
      entry.validated = true;
      transmit(*entry.received_on, Packet::with_hops(packet.raw, packet.hops));
      return;
    }
    auto link = find_link(packet.destination_hash);
    if (link && link->is_initiator() && link->status() == Link::PENDING && packet.hops == link->expected_hops()) {
      if (!is_connected_to_shared_instance()) packet_hashlist_.add(packet.packet_hash);
      link->validate_proof(packet);
    }
    return;
  }

  if ((settings_.transport_enabled || from_local_client || proof_for_local_client)) {
    if (auto reverse = reverse_table_.find(packet.destination_hash); reverse != reverse_table_.end()) {
      ReverseEntry entry = reverse->second;
      reverse_table_.erase(reverse);
      if (&from == entry.outbound) transmit(*entry.received_on, Packet::with_hops(packet.raw, packet.hops));
    }
  }
  if (packet.destination_type == Packet::LINK) {
    if (auto link = find_link(packet.destination_hash)) link->receive_proof(packet);
  }
}

}  // namespace RNS::transport
