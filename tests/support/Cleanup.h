#pragma once
// What a test program leaves behind when it crashes or is killed: every test program runs
// under a guardian process (TestMain.cpp) that outlives it, adopts whatever it started (it is
// their subreaper) and, once the test program has ended in any way, ends every process still
// below it and removes the directories, network namespaces, users and groups the test named
// here. A test that ends well has removed them itself; the guardian reports what it had to end.
#include <string>
#include <vector>

namespace zqtest {

// Names a directory of the test (under /tmp) for removal should the test not remove it.
void cleanupDirectory(const std::string& path);
// Names a network namespace of the test for removal should the test not delete it.
void cleanupNamespace(const std::string& name);
// Names a user or a group of the test's own making for removal should the test not remove it.
void cleanupUser(const std::string& name);
void cleanupGroup(const std::string& name);

// Every process below pid (pid excluded), children first listed after their parent; zombies
// are left out.
std::vector<int> descendantsOf(int pid);
// A file of /proc whole ("" when it cannot be read: its process may have ended).
std::string readProcFile(const std::string& path);

}  // namespace zqtest
