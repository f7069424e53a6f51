/*
 * Keeps each destination's latest ratchet in a mutex-guarded map and, when asked, in one file per
 * destination under storagepath_/ratchets. remember updates memory under the lock and writes the
 * file after releasing it. get answers from memory, or loads an unexpired file into memory. forget
 * and clean_storage drop entries and files. Storage errors in remember and get are logged and not
 * passed to the caller.
 */
#include "ratchet_store.h"

#include <system_error>

#include "rns/log.h"
#include "storage/ratchet_files.h"
#include "storage/stored_file.h"

namespace RNS {

void RatchetStore::remember(const Hash16& destination, ByteView ratchet, double now, bool persist) {
  {
    std::lock_guard lock(mutex_);
    auto& entry = known_[destination];
    // Hearing the same ratchet again changes nothing: its received time is not refreshed and the
    // file is not rewritten.
    if (equal(entry.ratchet, ratchet)) return;
    entry = Entry{Bytes(ratchet.begin(), ratchet.end()), now};
  }
  // The memory entry is already updated, even when persisting is off or the write below fails.
  if (!persist) return;
  try {
    std::filesystem::create_directories(storagepath_ / "ratchets");
    storage::write_stored_file(storage::received_ratchet_path(storagepath_, destination),
                               storage::encode_received_ratchet({Bytes(ratchet.begin(), ratchet.end()), now}));
  } catch (const std::exception& error) {
    log("Could not persist ratchet for " + prettyhexrep(destination) + " to storage: " + error.what(), LOG_ERROR);
  }
}

std::optional<Bytes> RatchetStore::get(const Hash16& destination, double now) {
  {
    std::lock_guard lock(mutex_);
    // A ratchet found in memory is returned without an expiry check; only stored ratchets are
    // checked against RATCHET_EXPIRY.
    if (auto found = known_.find(destination); found != known_.end()) return found->second.ratchet;
  }
  try {
    auto file = storage::read_stored_file(storage::received_ratchet_path(storagepath_, destination));
    if (!file) return std::nullopt;
    auto stored = storage::decode_received_ratchet(*file);
    // For example, a ratchet received at 0 is refused from storage from now = 2592000, thirty days
    // later.
    if (!stored || now >= stored->received + RATCHET_EXPIRY) return std::nullopt;
    std::lock_guard lock(mutex_);
    // try_emplace keeps any entry remember added between the two locks, though the stored ratchet
    // is still returned.
    known_.try_emplace(destination, Entry{stored->ratchet, stored->received});
    return stored->ratchet;
  } catch (const std::exception& error) {
    log("Could not load ratchet for " + prettyhexrep(destination) + " from storage: " + error.what(), LOG_ERROR);
    return std::nullopt;
  }
}

void RatchetStore::forget(const std::vector<Hash16>& destinations, bool remove_files) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& destination : destinations) known_.erase(destination);
  }
  if (!remove_files) return;
  for (const auto& destination : destinations) {
    std::error_code ignored;
    // A missing or undeletable file is ignored through the error code.
    std::filesystem::remove(storage::received_ratchet_path(storagepath_, destination), ignored);
  }
}

void RatchetStore::clean_storage(double now, const std::function<bool(const Hash16&)>& known) {
  std::error_code error;
  std::filesystem::directory_iterator files(storagepath_ / "ratchets", error);
  if (error) return;
  std::size_t removed = 0;
  for (const auto& file : files) {
    const std::string name = file.path().filename().string();
    // A file name must be 32 characters, the hex form of a 16-byte hash; any other name is
    // removed.
    bool stale = name.size() != 32;
    std::optional<Hash16> destination;
    if (!stale) {
      try {
        destination = to_hash16(from_hex(name));
      } catch (const std::exception&) {
        stale = true;
      }
    }
    if (!stale) {
      std::optional<storage::ReceivedRatchet> stored;
      try {
        // An unreadable or undecodable file leaves stored empty, which makes it stale below.
        if (auto content = storage::read_stored_file(file.path())) stored = storage::decode_received_ratchet(*content);
      } catch (const std::exception&) {
      }
      stale = !stored || now > stored->received + RATCHET_EXPIRY || !known(*destination);
    }
    // Failed removals are not counted in the debug message.
    if (stale && std::filesystem::remove(file.path(), error)) ++removed;
  }
  if (removed > 0) log_lazy(LOG_DEBUG, [&] { return "Removed " + std::to_string(removed) + " stale ratchets"; });
}

}  // namespace RNS
