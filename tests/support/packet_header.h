#pragma once

#include <nlohmann/json.hpp>

#include "rns/bytes.h"

namespace testing_support {

// Checks a raw packet against a vectors "header" object: unpacking it must give every field,
// packing the fields must give the raw bytes back, and the hashable part and hashes must match,
// computed from the raw bytes and from the fields alike.
void expect_header_matches(const RNS::Bytes& raw, const nlohmann::json& header);

}  // namespace testing_support
