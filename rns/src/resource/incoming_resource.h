#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "resource/resource_advertisement.h"
#include "resource/resource_wire.h"
#include "rns/bytes.h"

namespace RNS::resource {

// The receiving end of one resource transfer, without I/O: parts and a clock in, requests and
// the proof out. The receiver paces a transfer. Like the reference it asks for a window of parts
// that grows while parts arrive whole and shrinks on loss, within the sender's search scope
// and hashmap rules; unlike it, it asks for the next parts before the last ones are in, as soon
// as the parts still on their way take no longer than a request needs to bring new ones, so on
// a slow link the sender never waits a round trip between windows. A part that is overtaken by
// a later one is taken as lost and asked for again at once; silence past the expected arrival
// of what is on its way asks again for all of it, up to MAX_RETRIES times.
class IncomingResource {
 public:
  struct Options {
    std::size_t part_size = 0;  // part_size_for_mtu(link MTU)
    double link_rtt = 0;        // seconds
    // The largest assembled size accepted: bounds the parts held and the decompression.
    std::size_t max_data_size = MAX_EFFICIENT_SIZE;
    // The window the last transfer on this link ended with, to start from.
    std::optional<std::size_t> initial_window;
  };
  using Decrypt = std::function<std::optional<Bytes>(ByteView)>;

  // Throws AdvertisementError for an advertisement this receiver cannot take: split across
  // segments, unencrypted, larger than max_data_size, or a part count that does not match.
  IncomingResource(const Advertisement& advertisement, const Options& options);

  // The first request.
  ResourcePackets start(double now);
  // A RESOURCE packet's payload. Parts that match no awaited map hash are ignored.
  ResourcePackets on_part(ByteView part, double now);
  ResourcePackets on_hashmap_update(const HashmapUpdate& update, double now);
  // Every part is in: assemble() may run.
  bool ready_to_assemble() const { return status_ == Status::ASSEMBLING; }
  // Decrypts, decompresses and checks the whole: COMPLETE with the proof to send, or CORRUPT
  // with the receiver's cancel to send.
  ResourcePackets assemble(const Decrypt& decrypt);
  // The sender gave up.
  void on_cancelled();
  ResourcePackets cancel();
  ResourcePackets poll(double now);
  std::optional<double> next_deadline() const;

  Status status() const { return status_; }
  bool concluded() const { return status_ >= Status::COMPLETE; }
  const Advertisement& advertisement() const { return advertisement_; }
  const Bytes& hash() const { return advertisement_.hash; }
  std::size_t part_count() const { return parts_.size(); }
  std::size_t received_parts() const { return received_count_; }
  double progress() const;
  std::size_t window() const { return window_; }
  // The assembled data and, when the sender attached any, its packed metadata (COMPLETE only).
  const Bytes& data() const { return data_; }
  const std::optional<Bytes>& metadata() const { return metadata_; }

 private:
  struct InFlight {
    std::size_t index;
    double requested_at;
  };

  ResourcePackets request_next(double now);
  void take_part(std::size_t index, ByteView part, double now);
  void note_lost();
  void grow_window();
  std::size_t low_water() const;
  std::size_t scan_span() const;
  double silence_limit() const;

  Advertisement advertisement_;
  Options options_;
  Status status_ = Status::TRANSFERRING;
  std::vector<Bytes> parts_;
  std::vector<bool> received_;
  std::vector<std::optional<MapHash>> hashmap_;
  std::size_t hashmap_height_ = 0;
  std::size_t received_count_ = 0;
  std::size_t consecutive_ = 0;  // parts [0, consecutive_) are all in
  std::deque<InFlight> in_flight_;
  std::vector<bool> is_in_flight_;
  bool waiting_for_hmu_ = false;

  std::size_t window_ = WINDOW;
  std::size_t window_max_ = WINDOW_MAX_SLOW;
  std::size_t window_min_ = WINDOW_MIN;
  std::size_t parts_since_growth_ = 0;
  std::size_t fast_rate_rounds_ = 0;
  std::size_t retries_left_ = MAX_RETRIES;

  // Measured pacing: time between parts arriving back to back, and from a request sent with
  // nothing on its way to its first part.
  std::optional<double> part_interval_;
  std::optional<double> request_rtt_;
  std::optional<double> rtt_probe_sent_;
  double last_part_at_ = 0;
  double last_activity_ = 0;

  Bytes data_;
  std::optional<Bytes> metadata_;
};

}  // namespace RNS::resource
