/*
 * Reads "private_key_hex" from case "identity_<letter>" of identity.json. An unknown letter throws
 * from case_named.
 */
#include "support/vector_identities.h"

#include "support/vectors.h"

namespace testing_support {

RNS::Identity vector_identity(const std::string& letter) {
  return RNS::Identity::from_bytes(hex_field(case_named("identity.json", "identity_" + letter), "private_key_hex"));
}

}  // namespace testing_support
