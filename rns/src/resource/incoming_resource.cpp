#include "resource/incoming_resource.h"

#include <algorithm>
#include <cmath>

#include "channel/bz2.h"
#include "rns/crypto/hashes.h"
#include "rns/crypto/token.h"

namespace RNS::resource {

namespace {

// Bytes a link handshake moves (request, proof, RTT packet): with the link's round trip, a first
// guess of its rate until parts have been timed, as the reference's establishment cost.
constexpr double HANDSHAKE_BYTES = 300.0;
// Smoothing of the pacing measurements.
constexpr double EWMA_GAIN = 0.25;
// Margin over the expected arrival before parts on their way count as lost.
constexpr double SILENCE_FACTOR = 2.0;
constexpr double FIRST_SILENCE_FACTOR = 4.0;

double smoothed(const std::optional<double>& previous, double sample) {
  return previous ? *previous + EWMA_GAIN * (sample - *previous) : sample;
}

}  // namespace

IncomingResource::IncomingResource(const Advertisement& advertisement, const Options& options)
    : advertisement_(advertisement), options_(options) {
  if (options.part_size == 0) throw AdvertisementError("resource part size is zero");
  if (advertisement.split() || advertisement.total_segments != 1) {
    throw AdvertisementError("resources split into segments are not taken");
  }
  if (!advertisement.encrypted()) throw AdvertisementError("unencrypted resources are not taken");
  if (advertisement.data_size > options.max_data_size) throw AdvertisementError("resource is larger than accepted");
  // The sender compresses only when that is shorter, so the transfer is at most the encrypted
  // data with its random prefix.
  if (advertisement.transfer_size == 0 ||
      advertisement.transfer_size > Cryptography::Token::token_length(options.max_data_size + RANDOM_HASH_SIZE)) {
    throw AdvertisementError("resource transfer size is invalid");
  }
  const std::size_t count = (advertisement.transfer_size + options.part_size - 1) / options.part_size;
  if (advertisement.parts != count) throw AdvertisementError("resource part count does not match its size");
  if (advertisement.hashmap.empty()) throw AdvertisementError("resource advertisement carries no hashmap");
  parts_.resize(count);
  received_.assign(count, false);
  is_in_flight_.assign(count, false);
  hashmap_.resize(count);
  const std::size_t advertised = std::min(count, advertisement.hashmap.size() / MAPHASH_LEN);
  for (std::size_t i = 0; i < advertised; ++i) {
    MapHash hash;
    std::copy_n(advertisement.hashmap.begin() + static_cast<std::ptrdiff_t>(i * MAPHASH_LEN), MAPHASH_LEN, hash.begin());
    hashmap_[i] = hash;
  }
  hashmap_height_ = advertised;
  if (options.initial_window) window_ = std::clamp(*options.initial_window, WINDOW_MIN, window_max_);
}

ResourcePackets IncomingResource::start(double now) {
  last_activity_ = now;
  return request_next(now);
}

std::size_t IncomingResource::scan_span() const {
  // Kept within WINDOW_MAX + 1 parts of the first missing one: the sender looks for requested
  // parts from a point it moves to WINDOW_MAX + 1 parts before the end of the hashmap slice it
  // last sent, so this receiver never asks for a part behind it.
  return std::min(2 * window_, WINDOW_MAX + 1);
}

// Parts still on their way when the next request should leave: as many as arrive while a
// request brings its first part, at most half the window.
std::size_t IncomingResource::low_water() const {
  if (!part_interval_ || !request_rtt_ || *part_interval_ <= 0) return 0;
  const auto covering = static_cast<std::size_t>(std::ceil(*request_rtt_ / *part_interval_));
  return std::min(covering, window_ / 2);
}

// as RNS/Resource.py, Resource.request_next, asking only for parts not already on their way
ResourcePackets IncomingResource::request_next(double now) {
  if (status_ != Status::TRANSFERRING || waiting_for_hmu_) return {};
  PartRequest request;
  request.resource_hash = advertisement_.hash;
  std::vector<std::size_t> wanted;
  bool exhausted = false;
  const std::size_t end = std::min(parts_.size(), consecutive_ + scan_span());
  for (std::size_t i = consecutive_; i < end && in_flight_.size() + wanted.size() < window_; ++i) {
    if (received_[i] || is_in_flight_[i]) continue;
    if (!hashmap_[i]) {
      exhausted = true;
      break;
    }
    wanted.push_back(i);
  }
  if (wanted.empty() && !exhausted) return {};
  if (exhausted) {
    request.last_map_hash = hashmap_[hashmap_height_ - 1];
    waiting_for_hmu_ = true;
  }
  if (in_flight_.empty()) rtt_probe_sent_ = now;
  for (std::size_t index : wanted) {
    request.wanted.push_back(*hashmap_[index]);
    in_flight_.push_back(InFlight{index, now});
    is_in_flight_[index] = true;
  }
  last_activity_ = now;
  return {ResourcePacket{Packet::RESOURCE_REQ, pack_request(request)}};
}

ResourcePackets IncomingResource::on_part(ByteView part, double now) {
  if (status_ != Status::TRANSFERRING) return {};
  const MapHash hash = map_hash(part, advertisement_.random_hash);
  const std::size_t end = std::min(parts_.size(), consecutive_ + scan_span());
  std::optional<std::size_t> index;
  for (std::size_t i = consecutive_; i < end; ++i) {
    if (!received_[i] && hashmap_[i] == hash) {
      index = i;
      break;
    }
  }
  if (!index) return {};
  take_part(*index, part, now);
  if (received_count_ == parts_.size()) {
    status_ = Status::ASSEMBLING;
    in_flight_.clear();
    return {};
  }
  if (in_flight_.size() <= low_water()) return request_next(now);
  return {};
}

void IncomingResource::take_part(std::size_t index, ByteView part, double now) {
  retries_left_ = MAX_RETRIES;
  auto position = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const InFlight& f) { return f.index == index; });
  if (position != in_flight_.end()) {
    // Parts are sent in the order they were asked for; those asked for before this one and
    // still missing were lost on the way.
    const auto lost = static_cast<std::size_t>(position - in_flight_.begin());
    const bool back_to_back = last_part_at_ > 0 && position->requested_at <= last_part_at_;
    if (back_to_back && lost == 0) part_interval_ = smoothed(part_interval_, now - last_part_at_);
    if (rtt_probe_sent_ && lost == 0) {
      request_rtt_ = smoothed(request_rtt_, now - *rtt_probe_sent_);
      rtt_probe_sent_.reset();
    }
    for (auto it = in_flight_.begin(); it != position; ++it) is_in_flight_[it->index] = false;
    in_flight_.erase(in_flight_.begin(), position + 1);
    is_in_flight_[index] = false;
    if (lost > 0) note_lost();
  }
  parts_[index].assign(part.begin(), part.end());
  received_[index] = true;
  ++received_count_;
  while (consecutive_ < parts_.size() && received_[consecutive_]) ++consecutive_;
  last_part_at_ = now;
  last_activity_ = now;
  if (part_interval_ && *part_interval_ > 0 && static_cast<double>(part.size()) / *part_interval_ > RATE_FAST &&
      fast_rate_rounds_ < FAST_RATE_THRESHOLD && ++fast_rate_rounds_ == FAST_RATE_THRESHOLD) {
    window_max_ = WINDOW_MAX_FAST;
  }
  if (++parts_since_growth_ >= window_) grow_window();
}

// as the reference's window growth after a round without loss
void IncomingResource::grow_window() {
  parts_since_growth_ = 0;
  if (window_ < window_max_) {
    ++window_;
    if (window_ - window_min_ > WINDOW_FLEXIBILITY - 1) ++window_min_;
  }
}

// as the reference's window shrinking on a time-out
void IncomingResource::note_lost() {
  parts_since_growth_ = 0;
  if (window_ > window_min_) {
    --window_;
    if (window_max_ > window_min_) {
      --window_max_;
      if (window_max_ - window_ > WINDOW_FLEXIBILITY - 1) --window_max_;
    }
  }
}

ResourcePackets IncomingResource::on_hashmap_update(const HashmapUpdate& update, double now) {
  if (status_ != Status::TRANSFERRING || !waiting_for_hmu_) return {};
  const std::size_t hashes = update.hashmap.size() / MAPHASH_LEN;
  if (hashes == 0 || update.hashmap.size() % MAPHASH_LEN != 0 || hashes > HASHMAP_MAX_LEN ||
      update.segment > parts_.size() / HASHMAP_MAX_LEN) {
    return cancel();
  }
  const std::size_t start = update.segment * HASHMAP_MAX_LEN;
  for (std::size_t i = 0; i < hashes && start + i < parts_.size(); ++i) {
    MapHash hash;
    std::copy_n(update.hashmap.begin() + static_cast<std::ptrdiff_t>(i * MAPHASH_LEN), MAPHASH_LEN, hash.begin());
    if (!hashmap_[start + i]) ++hashmap_height_;
    hashmap_[start + i] = hash;
  }
  retries_left_ = MAX_RETRIES;
  waiting_for_hmu_ = false;
  last_activity_ = now;
  return request_next(now);
}

// as RNS/Resource.py, Resource.assemble and Resource.prove
ResourcePackets IncomingResource::assemble(const Decrypt& decrypt) {
  if (status_ != Status::ASSEMBLING) return {};
  Bytes stream;
  stream.reserve(advertisement_.transfer_size);
  for (auto& part : parts_) {
    stream.insert(stream.end(), part.begin(), part.end());
    Bytes().swap(part);
  }
  auto plaintext = decrypt(stream);
  Bytes data;
  bool whole = plaintext && plaintext->size() >= RANDOM_HASH_SIZE;
  if (whole) {
    ByteView body = ByteView(*plaintext).subspan(RANDOM_HASH_SIZE);
    if (advertisement_.compressed()) {
      whole = bz2_decompress(body, options_.max_data_size, data);
    } else {
      data.assign(body.begin(), body.end());
    }
  }
  if (whole) whole = Cryptography::sha256_concat({data, advertisement_.random_hash}) == advertisement_.hash;
  if (whole && advertisement_.has_metadata()) {
    // Three bytes of length, then the packed metadata, then the data.
    whole = data.size() >= 3;
    const std::size_t length = whole ? (std::size_t{data[0]} << 16 | std::size_t{data[1]} << 8 | data[2]) : 0;
    whole = whole && data.size() >= 3 + length;
    if (whole) {
      metadata_ = Bytes(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    }
  }
  if (!whole) {
    status_ = Status::CORRUPT;
    return {ResourcePacket{Packet::RESOURCE_RCL, advertisement_.hash}};
  }
  Bytes proof = advertisement_.hash;
  Bytes digest = Cryptography::sha256_concat({data, advertisement_.hash});
  proof.insert(proof.end(), digest.begin(), digest.end());
  if (metadata_) data.erase(data.begin(), data.begin() + 3 + static_cast<std::ptrdiff_t>(metadata_->size()));
  data_ = std::move(data);
  status_ = Status::COMPLETE;
  return {ResourcePacket{Packet::RESOURCE_PRF, std::move(proof)}};
}

void IncomingResource::on_cancelled() {
  if (!concluded()) status_ = Status::FAILED;
}

ResourcePackets IncomingResource::cancel() {
  if (concluded()) return {};
  status_ = Status::FAILED;
  return {ResourcePacket{Packet::RESOURCE_RCL, advertisement_.hash}};
}

double IncomingResource::silence_limit() const {
  const double retry_delay = static_cast<double>(MAX_RETRIES - retries_left_) * PER_RETRY_DELAY + RETRY_GRACE_TIME;
  const auto awaited = static_cast<double>(std::max<std::size_t>(in_flight_.size(), 1));
  if (part_interval_ && request_rtt_) {
    return SILENCE_FACTOR * (awaited * *part_interval_ + *request_rtt_) + retry_delay;
  }
  // Nothing timed yet: guess the rate from the link's handshake.
  const double rtt = std::max(options_.link_rtt, 0.001);
  const double part_time = static_cast<double>(options_.part_size) / (HANDSHAKE_BYTES / rtt);
  return FIRST_SILENCE_FACTOR * (rtt + awaited * part_time) + retry_delay;
}

std::optional<double> IncomingResource::next_deadline() const {
  if (status_ != Status::TRANSFERRING) return std::nullopt;
  return last_activity_ + silence_limit();
}

// as RNS/Resource.py, Resource.__watchdog_job on the receiving side
ResourcePackets IncomingResource::poll(double now) {
  auto deadline = next_deadline();
  if (!deadline || now < *deadline) return {};
  if (retries_left_ == 0) return cancel();
  --retries_left_;
  if (!in_flight_.empty()) note_lost();
  for (const auto& flight : in_flight_) is_in_flight_[flight.index] = false;
  in_flight_.clear();
  rtt_probe_sent_.reset();
  waiting_for_hmu_ = false;
  auto out = request_next(now);
  last_activity_ = now;
  return out;
}

double IncomingResource::progress() const {
  if (status_ == Status::COMPLETE) return 1.0;
  return parts_.empty() ? 0.0 : static_cast<double>(received_count_) / static_cast<double>(parts_.size());
}

}  // namespace RNS::resource
