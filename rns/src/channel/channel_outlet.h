#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rns/bytes.h"

namespace RNS {

// Identifies one transmitted CHANNEL packet (one receipt) to the link that sent it. A
// retransmission is a new packet with a new id.
using PacketId = std::uint64_t;

// What a ChannelEngine needs from its link. The link implements it and reports back through
// ChannelEngine::packet_delivered and ChannelEngine::packet_timed_out. Calls into the outlet
// must not re-enter the engine synchronously (the link queues inbound events on its core thread).
class ChannelOutlet {
 public:
  virtual ~ChannelOutlet() = default;

  // The link MDU: the largest envelope one CHANNEL packet carries.
  virtual std::size_t mdu() const = 0;
  // The link's establishment RTT in seconds.
  virtual double rtt() const = 0;
  // Whether new messages may be sent: the link is ACTIVE.
  virtual bool is_usable() const = 0;
  // Encrypts and transmits one CHANNEL packet carrying envelope, with a receipt registered
  // before transmission. nullopt only when the link can no longer carry packets (closed).
  virtual std::optional<PacketId> send(ByteView envelope) = 0;
  // Sets the receipt timeout of a sent packet, in seconds counted from its transmission (as a
  // reference PacketReceipt.set_timeout); when it passes unproven, the link calls
  // ChannelEngine::packet_timed_out. Called again with a larger value to extend it. Checking
  // receipts on the reference's 1 s tick (Transport.receipts_check_interval) keeps
  // retransmissions on fast links at the reference's pace instead of giving up within a second.
  virtual void arm_timeout(PacketId packet, double seconds) = 0;
  // Retries are exhausted: close the link. The engine has already shut itself down.
  virtual void teardown() = 0;
  // Proves a received packet late, by its hash: the envelope it carried was parked beyond the
  // receive ring and is kept now (see ChannelEngine::receive).
  virtual void prove(ByteView packet_hash) = 0;
};

}  // namespace RNS
