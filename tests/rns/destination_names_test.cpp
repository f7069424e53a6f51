/*
 * Checks destination naming and hashing against destination.json. For each case, expand_name with
 * and without an identity, name_hash and both overloads of destination_hash must match the vector.
 * A case's identity is rebuilt from the public key of the matching identity.json case. The second
 * test expects every rejected app name and aspects pair to throw invalid_argument from all three
 * functions.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rns/destination_names.h"
#include "support/vectors.h"

using namespace RNS;
using testing_support::case_named;
using testing_support::cases_of_kind;
using testing_support::hex_field;

TEST(DestinationNameVectors, NamesAndHashes) {
  for (const auto& c : cases_of_kind("destination.json", "destination")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto app_name = c.at("app_name").get<std::string>();
    auto aspects = c.at("aspects").get<std::vector<std::string>>();
    std::optional<Identity> identity;
    if (!c.at("identity").is_null()) {
      // The case stores only a short name; the owner is looked up in identity.json under that name
      // prefixed with "identity_".
      const auto& owner =
          case_named("identity.json", "identity_" + c.at("identity").get<std::string>());
      identity = Identity::from_public_key(hex_field(owner, "public_key_hex"));
      EXPECT_EQ(identity->hash(), hex_field(c, "identity_hash_hex"));
    }
    EXPECT_EQ(expand_name(std::nullopt, app_name, aspects),
              c.at("name_without_identity").get<std::string>());
    EXPECT_EQ(expand_name(identity, app_name, aspects), c.at("full_name").get<std::string>());
    Bytes hash = name_hash(app_name, aspects);
    EXPECT_EQ(hash, hex_field(c, "name_hash_hex"));
    Bytes expected = hex_field(c, "destination_hash_hex");
    // The hash overload takes the identity hash as an optional view, left empty when the case has
    // no identity. It must agree with the overload that starts from names.
    std::optional<ByteView> identity_hash;
    if (identity) identity_hash = identity->hash();
    EXPECT_EQ(destination_hash(hash, identity_hash), expected);
    EXPECT_EQ(destination_hash(identity, app_name, aspects), expected);
  }
}

TEST(DestinationNameVectors, DotsRejected) {
  for (const auto& c : cases_of_kind("destination.json", "destination_name_reject")) {
    for (const auto& rejected : c.at("rejected")) {
      auto app_name = rejected.at("app_name").get<std::string>();
      auto aspects = rejected.at("aspects").get<std::vector<std::string>>();
      EXPECT_THROW(name_hash(app_name, aspects), std::invalid_argument) << rejected.dump();
      EXPECT_THROW(expand_name(Identity(), app_name, aspects), std::invalid_argument);
      EXPECT_THROW(destination_hash(std::nullopt, app_name, aspects), std::invalid_argument);
    }
  }
}
