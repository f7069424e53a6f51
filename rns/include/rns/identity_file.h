#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "rns/identity.h"

namespace RNS {

// A private key kept in a file (the reference's format: the 64 raw key bytes) that is never
// lost. Where there is no file a new key is made and stored, only where no file appeared
// meanwhile, so programs starting together agree on one key; it is written whole to a temporary
// file first, so a key file of ours is never empty or cut short. A file that cannot be read
// (permissions, a directory) is an error, never a reason to make a new key. `hold`, when given,
// receives the identity as soon as it is loaded or made, before anything is written. Throws
// FileError naming the file when it cannot be read or written.
//
// A file someone named that holds no key (empty, cut short, too long: perhaps a file the path
// was never meant to name) is a FileError saying so and what to do; nothing is renamed or written.
Identity load_or_create_identity_file(const std::filesystem::path& path,
                                      const std::function<void(const Identity&)>& hold = {});

// The same for a key in the stack's own storage, which nothing but the stack writes: a file there
// that holds no key is renamed aside to "<name>.corrupt-YYYYmmddTHHMMSS", `warn` is told so, and
// a new key is made, as the reference makes one.
Identity load_or_create_storage_identity(const std::filesystem::path& path,
                                         const std::function<void(const std::string& warning)>& warn);

// Whether this process took a private key from, or stored one in, the file with this device and
// inode number (whatever its name), so that it is never served. A file of a size other than a
// key's is none: the system gives a deleted key file's inode number to new files.
bool is_loaded_key_file(std::uint64_t device, std::uint64_t inode, std::uint64_t size);

}  // namespace RNS
