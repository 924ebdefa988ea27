/*
 * Rereads a small configuration forty times while four threads keep looking up a class stanza and
 * a keyword. Readers only count faults, and the main thread compares the count with zero once they
 * have been joined. The directory is removed at the very end, after the last load.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"

namespace {

// Readers that look stanzas and keywords up without the "Configuration" lock see either the
// old or the new configuration while another thread rereads, never a mixture or freed data.
TEST(ConfigThreads, LookupsDuringRereads) {
  char tmpl[] = "/tmp/zq_config_threads_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto write = [&](int gen) {
    std::ofstream(dir + "/Zorq_config") << "GEN = " << gen << "\nADMIN_FILE = admin\n";
    std::ofstream(dir + "/admin") << "c: type = class\n\tpriority = " << gen << "\n";
  };
  ZqConfigSources src;
  const std::string path = dir + "/Zorq_config";
  src.config_file = path.c_str();
  src.host = "h";
  write(0);
  ASSERT_EQ(ZqConfig::load("test", &src), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        ZqStanza* c = ZqConfig::find_stanza("c", ZQ_STANZA_CLASS);
        // The written priorities run from 0 to 40, so -1 can only be the fallback for a value not
        // found.
        if (!c || c->get_int("priority", -1) < 0) ++bad;
        // The lookup handed out a reference of its own, which keeps the stanza alive across a
        // reread until this release.
        if (c) c->rel_ref();
        char* g = param("GEN");
        if (!g) ++bad;
        // param returns an array that the caller must free.
        delete[] g;
      }
    });
  for (int gen = 1; gen <= 40; ++gen) {
    write(gen);
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ZqStanza* c = ZqConfig::find_stanza("c", ZQ_STANZA_CLASS);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->get_int("priority", -1), 40);
  c->rel_ref();
  std::filesystem::remove_all(dir);
}

}  // namespace
