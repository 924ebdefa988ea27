#pragma once
// Where the build tree of a test binary is, for a binary run by hand as well as under ctest.
#include <string>

namespace zqtest {

// The nearest directory above the running binary that holds CMakeCache.txt; empty when none.
std::string buildTreeAboveBinary();

}  // namespace zqtest
