#pragma once

#include <string>

#include "rns/identity.h"

namespace testing_support {

// Identity "A", "B", "C", "T" or "Z" of identity.json, with its private key.
RNS::Identity vector_identity(const std::string& letter);

}  // namespace testing_support
