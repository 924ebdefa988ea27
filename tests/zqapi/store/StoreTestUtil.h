/*
 * Gives each test a fresh directory under /tmp with a base path for its store, and clears it
 * afterwards. The static helpers are public so that free functions can use them too; they read,
 * patch and measure files by path, or turn an open store's records and report into standard types
 * that compare and print easily.
 */
#pragma once
// A temporary spool directory and small file helpers for the store tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "zqapi/log/ZqError.h"
#include "zqapi/store/SpoolStore.h"

class SpoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base = dir + "/job_queue";
  }
  void TearDown() override {
    if (DIR* d = opendir(dir.c_str())) {
      // The directory must stay flat: unlink does not take subdirectories, and rmdir needs it
      // empty.
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }

  std::string dir, base;

 public:
  static SpoolStore::Options noSync() {
    SpoolStore::Options o;
    o.sync = false;
    return o;
  }

  // A file that cannot be opened reads as empty.
  static std::string readFile(const std::string& p) {
    std::string s;
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
  }
  static void writeAt(const std::string& p, off_t off, const std::string& bytes) {
    // Neither created nor truncated: the file must exist, and bytes outside the written range
    // stay.
    int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off), ssize_t(bytes.size()));
    close(fd);
  }
  static off_t fileSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  // Every record of the store, key -> body.
  static std::map<std::string, std::string> contents(SpoolStore& s) {
    std::map<std::string, std::string> m;
    s.scan([&](std::string_view k, const StoreRecord& r) {
      m[std::string(k)] = r.body;
      return 0;
    });
    return m;
  }

  static std::string reportText(const SpoolStore& s) {
    string out;
    if (s.openReport()) s.openReport()->explain(out);
    // data() may be null, which std::string must not be built from.
    return std::string(out.data() ? out.data() : "");
  }
};
