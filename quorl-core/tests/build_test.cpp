/*
 * Checks that ordered_json dumps keys in insertion order, not sorted.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

TEST(Toolchain, OrderedJsonKeepsInsertionOrder) {
  nlohmann::ordered_json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}
