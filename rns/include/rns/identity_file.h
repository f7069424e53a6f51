#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "rns/identity.h"

namespace RNS {

// A private key kept in a file (the reference's format: the 64 raw key bytes) that is never
// lost. A file that holds no key (empty, cut short, too long) is renamed aside to
// "<name>.corrupt-YYYYmmddTHHMMSS" and `warn` is told so before a new key is made; a file that
// cannot be read (permissions, a directory) is an error, never a reason to make a new key. A new
// key is stored only where no file appeared meanwhile, so programs starting together agree on
// one key. `hold`, when given, receives the identity as soon as it is loaded or made, before
// anything is written. Throws FileError naming the file when it cannot be read, renamed or
// written.
Identity load_or_create_identity_file(const std::filesystem::path& path,
                                      const std::function<void(const std::string& warning)>& warn,
                                      const std::function<void(const Identity&)>& hold = {});

}  // namespace RNS
