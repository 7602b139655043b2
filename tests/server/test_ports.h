// Ports for the server tests, which run in parallel processes and each start engines of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quillark {

// A port range of its own for each test of the suite: `base` plus 40 per test before this one.
inline std::uint16_t port_for_this_test(int base) {
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  int index = 0;
  for (int i = 0; i < suite->total_test_count(); ++i) {
    if (suite->GetTestInfo(i)->name() == name) index = i;
  }
  return static_cast<std::uint16_t>(base + 40 * index);
}

}  // namespace quillark
