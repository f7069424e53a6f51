#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "meshlark/reticulum/reticulum.h"

// The local identity of a client or server, kept in a file in the Reticulum stack's own identity
// format (the 64-byte private key, owner-only access).
namespace meshlark {

// ~/.meshlark/identity, shared by client and server on one account.
std::string _default_identity_path();

namespace reticulum {

// The path given, or the default path when it is absent or empty.
std::string identity_path_or_default(const std::optional<std::string>& path);

// The identity stored at `path`; when there is no file there, a new identity is created and
// stored at that path (missing directories are created with owner-only access). A file that
// holds no identity (empty, cut short, too long: likely a file the path was not meant to name)
// is a RuntimeError naming it and saying what to do, and is left as it is: nothing is renamed
// or written. A file that cannot be read is a RuntimeError naming it too. `hold`, when given,
// receives the identity as soon as it is loaded or created, before anything is written. Errors
// of creating directories and writing pass out as RuntimeError.
Identity load_or_create_identity(const std::string& path,
                                 const std::function<void(const Identity&)>& hold = {});

// Whether this process loaded or stored an identity in the file with this device and inode
// number, under whatever name: such a file holds a private key and is never served. The size
// tells it from a later file that was given the inode number of a deleted one.
bool is_identity_file(std::uint64_t device, std::uint64_t inode, std::uint64_t size);

}  // namespace reticulum
}  // namespace meshlark
