#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "rns/bytes.h"

namespace RNS {

class HandleAccess;
class Link;
class ResourceState;

// Data carried over a link as a Reticulum resource (RNS/Resource.py): compressed as a whole when
// that is shorter, encrypted once, sent in windowed parts the receiver asks for, and proven once
// as a whole. A handle: copies share one transfer. Wire-compatible with the reference in both
// roles; one segment (up to MAX_EFFICIENT_SIZE bytes) per resource.
class Resource {
 public:
  // as RNS/Resource.py
  static constexpr std::uint8_t NONE = 0x00;
  static constexpr std::uint8_t QUEUED = 0x01;
  static constexpr std::uint8_t ADVERTISED = 0x02;
  static constexpr std::uint8_t TRANSFERRING = 0x03;
  static constexpr std::uint8_t AWAITING_PROOF = 0x04;
  static constexpr std::uint8_t ASSEMBLING = 0x05;
  static constexpr std::uint8_t COMPLETE = 0x06;
  static constexpr std::uint8_t FAILED = 0x07;
  static constexpr std::uint8_t CORRUPT = 0x08;
  static constexpr std::uint8_t REJECTED = 0x09;
  static constexpr std::size_t MAX_EFFICIENT_SIZE = 1024 * 1024 - 1;

  // Runs on the link's callback thread.
  using Callback = std::function<void(Resource)>;

  // Advertises data on an active link at once. `callback` runs when the transfer concludes
  // (COMPLETE once the receiver proved it, else FAILED or REJECTED). Throws InvalidArgumentError
  // for data past MAX_EFFICIENT_SIZE and StateError when the link is not active.
  Resource(ByteView data, const Link& link, Callback callback = {}, bool auto_compress = true);

  // Stops the transfer and tells the other end (a no-op once concluded).
  void cancel();
  // Runs on the link's callback thread as parts move (calls that would queue up are merged into
  // one), as RNS/Resource.py's progress callback.
  void set_progress_callback(Callback callback);

  std::uint8_t status() const;
  bool initiator() const;
  Bytes hash() const;
  double get_progress() const;
  std::size_t get_transfer_size() const;  // bytes on the wire
  std::size_t get_data_size() const;      // bytes once assembled
  std::size_t get_parts() const;
  bool is_compressed() const;
  // What arrived (an incoming resource that is COMPLETE; empty before).
  Bytes data() const;
  Link link() const;

  bool operator==(const Resource& other) const { return state_ == other.state_; }

 private:
  friend class HandleAccess;
  explicit Resource(std::shared_ptr<ResourceState> state) : state_(std::move(state)) {}

  std::shared_ptr<ResourceState> state_;
};

// What a sender offers, as the link's resource callback sees it before accepting.
struct ResourceAdvertisement {
  std::size_t transfer_size = 0;
  std::size_t data_size = 0;
  std::size_t parts = 0;
  Bytes hash;
  bool compressed = false;
  std::optional<Bytes> request_id;

  std::size_t get_transfer_size() const { return transfer_size; }
  std::size_t get_data_size() const { return data_size; }
  std::size_t get_parts() const { return parts; }
  const Bytes& get_hash() const { return hash; }
  bool is_compressed() const { return compressed; }
};

}  // namespace RNS
