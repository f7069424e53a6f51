#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rns/bytes.h"
#include "rns/identity.h"

namespace RNS {

// Destination names and hashes, as RNS/Destination.py (expand_name, hash). App names and
// aspects may not contain "."; every function here throws std::invalid_argument for one that
// does.

// "app.aspect1.aspect2", with "." and the identity's hexhash appended when an identity is given
// (for display only: that form is never hashed).
std::string expand_name(const std::optional<Identity>& identity, const std::string& app_name,
                        const std::vector<std::string>& aspects);

// SHA-256 of the UTF-8 name without identity, cut to 10 bytes.
Bytes name_hash(const std::string& app_name, const std::vector<std::string>& aspects);

// SHA-256(name hash || identity hash)[:16] for destinations with an identity (SINGLE, GROUP),
// SHA-256(name hash)[:16] without one (PLAIN).
Bytes destination_hash(ByteView name_hash, std::optional<ByteView> identity_hash);

// Both steps at once.
Bytes destination_hash(const std::optional<Identity>& identity, const std::string& app_name,
                       const std::vector<std::string>& aspects);

}  // namespace RNS
