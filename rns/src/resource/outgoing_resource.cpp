/*
 * Builds and runs the sending end of one single-segment resource transfer, without I/O. The
 * constructor compresses the data when it looks compressible, puts random bytes before it,
 * encrypts, cuts the stream into parts and draws map hashes until no two nearby parts collide,
 * then derives the resource hash and the expected proof. advertise() sets ADVERTISED. on_request()
 * sets TRANSFERRING, then AWAITING_PROOF once every part has gone out at least once. on_proof()
 * sets COMPLETE. poll() acts only past next_deadline(): it repeats the advertisement, asks for a
 * cached proof, or fails.
 */
#include "resource/outgoing_resource.h"

#include <algorithm>
#include <unordered_set>

#include "channel/bz2.h"
#include "channel/compressibility.h"
#include "rns/crypto/hashes.h"
#include "rns/crypto/random.h"
#include "rns/error.h"
#include "rns/link_crypto.h"

namespace RNS::resource {

namespace {

struct MapHashKey {
  std::size_t operator()(const MapHash& hash) const noexcept {
    // Builds the unordered_set key from the first four bytes of the map hash.
    return static_cast<std::size_t>(hash[0]) | static_cast<std::size_t>(hash[1]) << 8 |
           static_cast<std::size_t>(hash[2]) << 16 | static_cast<std::size_t>(hash[3]) << 24;
  }
};

// Map hashes of every part; empty when two parts within a collision guard's distance share one,
// which a receiver could not tell apart (the caller draws a new random hash and tries again).
std::vector<MapHash> map_hashes_without_collision(const std::vector<Bytes>& parts, ByteView random_hash) {
  std::vector<MapHash> hashes;
  hashes.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    MapHash hash = map_hash(parts[i], random_hash);
    // For i greater than COLLISION_GUARD_SIZE, only the COLLISION_GUARD_SIZE hashes just before i
    // are compared; for smaller i, all earlier hashes are.
    const std::size_t guard_start = i > COLLISION_GUARD_SIZE ? i - COLLISION_GUARD_SIZE : 0;
    if (std::find(hashes.begin() + static_cast<std::ptrdiff_t>(guard_start), hashes.end(), hash) != hashes.end()) {
      return {};
    }
    hashes.push_back(hash);
  }
  return hashes;
}

}  // namespace

// as RNS/Resource.py, Resource.__init__ for a single segment without metadata
OutgoingResource::OutgoingResource(ByteView data, const Options& options, const Encrypt& encrypt)
    : options_(options), data_size_(data.size()) {
  if (data.size() > MAX_EFFICIENT_SIZE) throw InvalidArgumentError("resource data exceeds one segment");
  // A zero part size would leave the slicing loop below stuck, because offset would never advance.
  if (options.part_size == 0) throw InvalidArgumentError("resource part size is zero");

  std::optional<Bytes> packed;
  if (options.auto_compress && !Compressibility::looks_incompressible(data)) packed = bz2_compress(data, data.size());
  compressed_ = packed.has_value();
  // RANDOM_HASH_SIZE random bytes lead the plaintext, ahead of either the compressed or the raw
  // data.
  Bytes plaintext = Cryptography::random_bytes(RANDOM_HASH_SIZE);
  if (compressed_) {
    plaintext.insert(plaintext.end(), packed->begin(), packed->end());
  } else {
    plaintext.insert(plaintext.end(), data.begin(), data.end());
  }
  Bytes stream = encrypt(plaintext);
  transfer_size_ = stream.size();

  // Example: a 1000-byte stream with part_size 400 gives parts of 400, 400 and 200 bytes.
  for (std::size_t offset = 0; offset < stream.size(); offset += options.part_size) {
    const std::size_t end = std::min(stream.size(), offset + options.part_size);
    parts_.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(offset), stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // A new random hash changes every map hash, so the loop repeats until
  // map_hashes_without_collision returns one hash per part.
  do {
    random_hash_ = Cryptography::random_bytes(RANDOM_HASH_SIZE);
    map_hashes_ = map_hashes_without_collision(parts_, random_hash_);
  } while (map_hashes_.size() != parts_.size());
  // The resource hash covers the original, uncompressed data and the random hash. The proof the
  // receiver must return covers the data and that resource hash.
  hash_ = Cryptography::sha256_concat({data, random_hash_});
  expected_proof_ = Cryptography::sha256_concat({data, hash_});
  part_sent_.assign(parts_.size(), false);

  advertisement_.transfer_size = transfer_size_;
  advertisement_.data_size = data_size_;
  advertisement_.parts = parts_.size();
  advertisement_.hash = hash_;
  advertisement_.random_hash = random_hash_;
  advertisement_.original_hash = hash_;
  advertisement_.request_id = options.request_id;
  advertisement_.flags = FLAG_ENCRYPTED | (compressed_ ? FLAG_COMPRESSED : 0);
  if (options.request_id) advertisement_.flags |= options.is_response ? FLAG_RESPONSE : FLAG_REQUEST;
  // At most HASHMAP_MAX_LEN map hashes go in the advertisement; the receiver gets the rest through
  // hashmap updates it asks for with last_map_hash.
  const std::size_t advertised = std::min(parts_.size(), HASHMAP_MAX_LEN);
  for (std::size_t i = 0; i < advertised; ++i) {
    advertisement_.hashmap.insert(advertisement_.hashmap.end(), map_hashes_[i].begin(), map_hashes_[i].end());
  }
}

ResourcePackets OutgoingResource::advertise(double now) {
  if (concluded()) return {};
  status_ = Status::ADVERTISED;
  retries_left_ = MAX_ADV_RETRIES;
  advertised_at_ = now;
  last_activity_ = now;
  rtt_.reset();
  return {ResourcePacket{Packet::RESOURCE_ADV, advertisement_.pack()}};
}

// as RNS/Resource.py, Resource.request
ResourcePackets OutgoingResource::on_request(const PartRequest& request, double now) {
  // NONE means the resource was never advertised, so requests are ignored.
  if (concluded() || status_ == Status::NONE) return {};
  // The RTT is measured once, from the advertisement to the first request; advertise() clears it.
  if (!rtt_) rtt_ = now - advertised_at_;
  status_ = Status::TRANSFERRING;
  retries_left_ = MAX_RETRIES;
  last_activity_ = now;

  ResourcePackets out;
  const std::unordered_set<MapHash, MapHashKey> wanted(request.wanted.begin(), request.wanted.end());
  // Only parts from the receiver's lowest unfinished height over COLLISION_GUARD_SIZE parts are
  // searched, the span within which map hashes are known to be unique.
  const std::size_t search_end = std::min(parts_.size(), receiver_min_consecutive_height_ + COLLISION_GUARD_SIZE);
  for (std::size_t i = receiver_min_consecutive_height_; i < search_end && !wanted.empty(); ++i) {
    if (!wanted.contains(map_hashes_[i])) continue;
    out.push_back(ResourcePacket{Packet::RESOURCE, parts_[i]});
    // Counts each part once, so parts sent again do not push sent_parts_ toward AWAITING_PROOF.
    if (!part_sent_[i]) {
      part_sent_[i] = true;
      ++sent_parts_;
    }
    last_part_sent_ = now;
  }
  if (request.last_map_hash) {
    std::size_t part_index = receiver_min_consecutive_height_;
    // part_index ends one past the part whose map hash matches, or at search_end when none
    // matches.
    for (std::size_t i = receiver_min_consecutive_height_; i < search_end; ++i) {
      ++part_index;
      if (map_hashes_[i] == *request.last_map_hash) break;
    }
    // The search start is set WINDOW_MAX + 1 parts behind part_index, floored at 0.
    receiver_min_consecutive_height_ = part_index > 1 + WINDOW_MAX ? part_index - 1 - WINDOW_MAX : 0;
    const std::size_t segment = part_index / HASHMAP_MAX_LEN;
    // The receiver's last known hash must close a whole hashmap segment, and the next segment must
    // exist; otherwise the transfer fails and its cancel is sent. Example: part_index equal to
    // HASHMAP_MAX_LEN sends segment 1, which runs from part HASHMAP_MAX_LEN up to
    // 2×HASHMAP_MAX_LEN or the last part.
    if (part_index % HASHMAP_MAX_LEN != 0 || segment * HASHMAP_MAX_LEN >= parts_.size()) {
      auto failed = fail();
      out.insert(out.end(), failed.begin(), failed.end());
      return out;
    }
    HashmapUpdate update{hash_, segment, {}};
    const std::size_t end = std::min(parts_.size(), (segment + 1) * HASHMAP_MAX_LEN);
    for (std::size_t i = segment * HASHMAP_MAX_LEN; i < end; ++i) {
      update.hashmap.insert(update.hashmap.end(), map_hashes_[i].begin(), map_hashes_[i].end());
    }
    out.push_back(ResourcePacket{Packet::RESOURCE_HMU, pack_hashmap_update(update)});
  }
  if (sent_parts_ == parts_.size()) {
    status_ = Status::AWAITING_PROOF;
    retries_left_ = 3;
  }
  return out;
}

bool OutgoingResource::on_proof(ByteView proof_data) {
  // A proof is the resource hash followed by the expected proof, and only the second half is
  // compared.
  if (concluded() || proof_data.size() != 2 * HASH_LEN) return false;
  if (!std::equal(proof_data.begin() + HASH_LEN, proof_data.end(), expected_proof_.begin())) return false;
  status_ = Status::COMPLETE;
  return true;
}

void OutgoingResource::on_rejected() {
  if (!concluded()) status_ = Status::REJECTED;
}

ResourcePackets OutgoingResource::cancel() {
  if (concluded()) return {};
  return fail();
}

ResourcePackets OutgoingResource::fail() {
  // A resource that was never advertised fails without sending anything; otherwise the receiver is
  // sent an ICL.
  const bool told = status_ != Status::NONE;
  status_ = Status::FAILED;
  if (!told) return {};
  return {ResourcePacket{Packet::RESOURCE_ICL, hash_}};
}

std::optional<double> OutgoingResource::next_deadline() const {
  const double rtt = rtt_.value_or(options_.link_rtt);
  switch (status_) {
    case Status::ADVERTISED:
      // No RTT has been measured while advertised, so the link's RTT is used.
      return advertised_at_ + options_.link_rtt * TRAFFIC_TIMEOUT_FACTOR + PROCESSING_GRACE;
    case Status::TRANSFERRING: {
      // as the reference: every retry the receiver may make, each with its growing delay
      double extra_wait = 0;
      // Adds (retry+1)×PER_RETRY_DELAY for each retry; with three retries that is
      // (1+2+3)×PER_RETRY_DELAY.
      for (std::size_t retry = 0; retry < MAX_RETRIES; ++retry) extra_wait += static_cast<double>(retry + 1) * PER_RETRY_DELAY;
      return last_activity_ + rtt * TRAFFIC_TIMEOUT_FACTOR * MAX_RETRIES + SENDER_GRACE_TIME + extra_wait;
    }
    case Status::AWAITING_PROOF:
      return last_part_sent_ + rtt * PROOF_TIMEOUT_FACTOR + SENDER_GRACE_TIME;
    default:
      return std::nullopt;
  }
}

// as RNS/Resource.py, Resource.__watchdog_job on the sending side
ResourcePackets OutgoingResource::poll(double now) {
  auto deadline = next_deadline();
  if (!deadline || now < *deadline) return {};
  switch (status_) {
    case Status::ADVERTISED:
      if (retries_left_ == 0) return fail();
      --retries_left_;
      advertised_at_ = now;
      last_activity_ = now;
      return {ResourcePacket{Packet::RESOURCE_ADV, advertisement_.pack()}};
    case Status::AWAITING_PROOF:
      if (retries_left_ == 0) return fail();
      --retries_left_;
      last_part_sent_ = now;
      // The receiver keeps its proof and sends it again when asked for it by packet hash.
      return {ResourcePacket{Packet::CACHE_REQUEST, cache_request_payload()}};
    default:
      // Silence past the TRANSFERRING deadline fails the transfer.
      return fail();
  }
}

Bytes OutgoingResource::cache_request_payload() const {
  // Rebuilds the PROOF packet the receiver would have sent, the resource hash followed by
  // expected_proof_, and returns its packet hash, the key under which LinkResources keeps proofs.
  Bytes proof = hash_;
  proof.insert(proof.end(), expected_proof_.begin(), expected_proof_.end());
  return LinkCrypto::link_packet(options_.link_id, Packet::PROOF, Packet::RESOURCE_PRF, std::move(proof)).get_hash();
}

double OutgoingResource::progress() const {
  if (status_ == Status::COMPLETE) return 1.0;
  // Progress counts parts sent at least once, not parts confirmed; only a received proof gives
  // 1.0.
  return parts_.empty() ? 0.0 : static_cast<double>(sent_parts_) / static_cast<double>(parts_.size());
}

}  // namespace RNS::resource
