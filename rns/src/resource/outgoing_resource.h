#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "resource/resource_advertisement.h"
#include "resource/resource_wire.h"
#include "rns/bytes.h"

namespace RNS::resource {

// The sending end of one resource transfer, without I/O: data and a clock in, packets out.
// Built whole from its data (compressed when that is shorter, prefixed with four random bytes,
// encrypted once with the link's key, cut into parts), it answers the receiver's part requests
// and hashmap requests, and ends when the receiver's proof matches. Wire behaviour as the
// sending side of RNS/Resource.py; the receiver paces the transfer.
class OutgoingResource {
 public:
  struct Options {
    Bytes link_id;               // names the expected proof packet in cache requests
    std::size_t part_size = 0;   // part_size_for_mtu(link MTU)
    double link_rtt = 0;         // seconds
    bool auto_compress = true;
    std::optional<Bytes> request_id;
    bool is_response = false;
  };
  using Encrypt = std::function<Bytes(ByteView)>;

  // Throws InvalidArgumentError for data past MAX_EFFICIENT_SIZE (larger bodies travel in
  // several resources) or a part size too small to carry anything.
  OutgoingResource(ByteView data, const Options& options, const Encrypt& encrypt);

  // The advertisement to send now; the transfer waits for the first request from here on.
  ResourcePackets advertise(double now);
  // Parts the receiver asked for (and the next hashmap slice when it ran out). A request that
  // breaks the hashmap's sequence fails the transfer and yields its cancel packet.
  ResourcePackets on_request(const PartRequest& request, double now);
  // True when the proof matches: the transfer is COMPLETE.
  bool on_proof(ByteView proof_data);
  // The receiver refused or cancelled the transfer.
  void on_rejected();
  // Gives up: FAILED, and the cancel packet to tell the receiver, unless already concluded.
  ResourcePackets cancel();
  // Time-outs: advertisement re-sends, cache requests for a late proof, giving up.
  ResourcePackets poll(double now);
  // When poll next has something to do; empty once concluded.
  std::optional<double> next_deadline() const;

  Status status() const { return status_; }
  bool concluded() const { return status_ >= Status::COMPLETE; }
  const Bytes& hash() const { return hash_; }
  std::size_t transfer_size() const { return transfer_size_; }
  std::size_t data_size() const { return data_size_; }
  std::size_t part_count() const { return parts_.size(); }
  std::size_t sent_parts() const { return sent_parts_; }
  bool compressed() const { return compressed_; }
  double progress() const;
  const Advertisement& advertisement() const { return advertisement_; }

 private:
  ResourcePackets fail();
  Bytes cache_request_payload() const;

  Options options_;
  Status status_ = Status::NONE;
  Bytes hash_;
  Bytes random_hash_;
  Bytes expected_proof_;
  bool compressed_ = false;
  std::size_t transfer_size_ = 0;
  std::size_t data_size_ = 0;
  std::vector<Bytes> parts_;
  std::vector<MapHash> map_hashes_;
  std::vector<bool> part_sent_;
  std::size_t sent_parts_ = 0;
  // The lowest part the receiver may still ask for, moved on with each hashmap request.
  std::size_t receiver_min_consecutive_height_ = 0;
  Advertisement advertisement_;
  std::size_t retries_left_ = MAX_ADV_RETRIES;
  std::optional<double> rtt_;
  double advertised_at_ = 0;
  double last_activity_ = 0;
  double last_part_sent_ = 0;
};

}  // namespace RNS::resource
