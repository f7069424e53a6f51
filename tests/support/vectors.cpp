/*
 * Loads JSON vector files from a directory chosen at run time and caches each parsed file for the
 * life of the process. The case lookups scan a file's "cases" array by kind or by name, and
 * hex_field turns one field of a case into bytes.
 */
#include "support/vectors.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace testing_support {

std::string vectors_dir() {
  // An empty RNS_VECTORS_DIR counts as unset.
  if (const char* dir = std::getenv("RNS_VECTORS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return MESHLARK_VECTORS_DIR;
}

const nlohmann::json& load_vectors(const std::string& file) {
  // The mutex guards the cache across test threads. Returned references stay valid, because map
  // entries never move on insert and are never erased.
  static std::mutex mutex;
  static std::map<std::string, nlohmann::json> loaded;
  std::lock_guard lock(mutex);
  auto found = loaded.find(file);
  if (found != loaded.end()) return found->second;
  std::string path = vectors_dir() + "/" + file;
  std::ifstream input(path);
  if (!input) throw std::runtime_error("cannot open vectors file " + path);
  // Malformed JSON throws from parse before anything is cached, so the next call tries again.
  return loaded.emplace(file, nlohmann::json::parse(input)).first->second;
}

std::vector<nlohmann::json> cases_of_kind(const std::string& file, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& item : load_vectors(file).at("cases")) {
    if (item.at("kind") == kind) out.push_back(item);
  }
  // An empty result throws, so a misspelt kind fails the test instead of checking nothing.
  if (out.empty()) throw std::runtime_error("no case of kind " + kind + " in " + file);
  return out;
}

const nlohmann::json& case_named(const std::string& file, const std::string& name) {
  for (const auto& item : load_vectors(file).at("cases")) {
    if (item.at("name") == name) return item;
  }
  throw std::runtime_error("no case named " + name + " in " + file);
}

RNS::Bytes hex_field(const nlohmann::json& object, const std::string& field) {
  const auto& value = object.at(field);
  // A null field gives empty bytes; a missing field throws from at.
  if (value.is_null()) return {};
  return RNS::from_hex(value.get<std::string>());
}

}  // namespace testing_support
