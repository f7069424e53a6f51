#pragma once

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
// holds no identity (empty, cut short, too long) is kept, renamed aside with a timestamp, and a
// warning goes to standard error before a new identity is made; a file that cannot be read is
// a RuntimeError naming it, never a reason to make a new key. `hold`, when given, receives the
// identity as soon as it is loaded or created, before anything is written. Errors of reading,
// creating directories and writing pass out as RuntimeError.
Identity load_or_create_identity(const std::string& path,
                                 const std::function<void(const Identity&)>& hold = {});

}  // namespace reticulum
}  // namespace meshlark
