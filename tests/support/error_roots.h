#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// What the failing operation throws, as read through the library's error root `Root`, once a
// std::exception handler has seen the same text: a root that brought a second std::exception
// base would make that handler miss it.
template <typename Root>
std::string failure_through_root(const std::function<void()>& operation) {
  std::string seen_as_std = "not seen as a std::exception";
  try {
    try {
      operation();
    } catch (const std::exception& error) {
      seen_as_std = error.what();
      throw;
    }
  } catch (const Root& error) {
    EXPECT_EQ(seen_as_std, error.what());
    return error.what();
  }
  return "no failure";
}

// Whether the operation throws a `Family`.
template <typename Family>
bool throws_a(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Family&) {
    return true;
  } catch (...) {
  }
  return false;
}

// A failing operation, the text it fails with, and whether the failure is of the expected family.
struct RootedFailure {
  std::string failure;
  std::function<void()> operation;
  std::function<bool(const std::function<void()>&)> of_family;
};

template <typename Root>
void expect_rooted_failures(const std::vector<RootedFailure>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(failure_through_root<Root>(c.operation), c.failure);
    EXPECT_TRUE(c.of_family(c.operation)) << c.failure;
  }
}

}  // namespace testing_support
