#include "interfaces/frame_queue.h"

#include <algorithm>

namespace RNS {

namespace {

std::vector<Bytes>& spare_chunks() {
  thread_local std::vector<Bytes> spares;
  return spares;
}

Bytes borrow_chunk(std::size_t room) {
  auto& spares = spare_chunks();
  auto fits = std::find_if(spares.begin(), spares.end(), [&](const Bytes& chunk) { return chunk.capacity() >= room; });
  if (fits == spares.end()) {
    Bytes chunk;
    chunk.reserve(std::max(room, FrameQueue::CHUNK_BYTES));
    return chunk;
  }
  Bytes chunk = std::move(*fits);
  spares.erase(fits);
  return chunk;
}

void return_chunk(Bytes& chunk) {
  auto& spares = spare_chunks();
  if (chunk.capacity() <= FrameQueue::LARGEST_SPARE_CHUNK && spares.size() < FrameQueue::SPARE_CHUNKS) {
    chunk.clear();
    spares.push_back(std::move(chunk));
  }
  chunk = Bytes();
}

void return_chunks(std::vector<Bytes>& chunks) {
  for (auto& chunk : chunks) return_chunk(chunk);
  chunks.clear();
}

}  // namespace

// Chunks of a write still under way are not lent again: the socket may yet read them.
FrameQueue::~FrameQueue() { drop_waiting(); }

std::size_t FrameQueue::push(ByteView packet, Framer framer) {
  // Room for the worst case, so a frame never reallocates its chunk: a flag or two around it,
  // a command byte, and every byte escaped.
  const std::size_t worst = 2 * packet.size() + 3;
  if (waiting_.empty() || waiting_.back().capacity() - waiting_.back().size() < worst) {
    waiting_.push_back(borrow_chunk(worst));
  }
  Bytes& chunk = waiting_.back();
  const std::size_t before = chunk.size();
  framer(chunk, packet);
  const std::size_t length = chunk.size() - before;
  queued_bytes_ += length;
  return length;
}

const std::vector<Bytes>& FrameQueue::start_write() {
  std::swap(writing_, waiting_);
  return writing_;
}

void FrameQueue::finish_write() {
  for (const auto& chunk : writing_) queued_bytes_ -= std::min(queued_bytes_, chunk.size());
  return_chunks(writing_);
}

void FrameQueue::drop_waiting() {
  for (const auto& chunk : waiting_) queued_bytes_ -= std::min(queued_bytes_, chunk.size());
  return_chunks(waiting_);
}

}  // namespace RNS
