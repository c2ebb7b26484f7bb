// Test main: runs a registered child entry when started with --tdb-child NAME,
// the tests otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/support/TestSupport.h"

namespace tdbtest {
std::map<std::string, ChildMain>& ChildRegistry();
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--tdb-child") {
    auto& reg = tdbtest::ChildRegistry();
    auto it = reg.find(argv[2]);
    if (it == reg.end()) {
      std::fprintf(stderr, "unknown child entry %s\n", argv[2]);
      return 99;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
