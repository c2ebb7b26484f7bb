// Test main: runs a registered child entry when started with --tdb-child NAME,
// the tests otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "platform/Program.h"
#include "tests/support/TestSupport.h"

namespace tdbtest {
std::map<std::string, ChildMain>& ChildRegistry();
}

int main(int argc, char** argv) {
  // Children get their arguments (paths) whole, whatever the ANSI code page.
  const std::vector<std::string> all = plat::ProgramArguments(argc, argv);
  if (all.size() >= 3 && all[1] == "--tdb-child") {
    auto& reg = tdbtest::ChildRegistry();
    auto it = reg.find(all[2]);
    if (it == reg.end()) {
      std::fprintf(stderr, "unknown child entry %s\n", all[2].c_str());
      return 99;
    }
    std::vector<std::string> args(all.begin() + 3, all.end());
    return it->second(args);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
