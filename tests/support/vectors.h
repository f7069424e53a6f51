#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "rns/bytes.h"

namespace testing_support {

// Directory of the reference stack's wire vectors: $RNS_VECTORS_DIR, else the build's default.
std::string vectors_dir();

// One vectors file ("crypto.json", ...), parsed.
const nlohmann::json& load_vectors(const std::string& file);

// All cases of a file whose "kind" is the given one.
std::vector<nlohmann::json> cases_of_kind(const std::string& file, const std::string& kind);

// The case of that name; fails the test when it is missing.
const nlohmann::json& case_named(const std::string& file, const std::string& name);

// A "_hex" field as bytes (null gives an empty byte string; use is_null() to tell them apart).
RNS::Bytes hex_field(const nlohmann::json& object, const std::string& field);

}  // namespace testing_support
