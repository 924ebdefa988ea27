// zqcheckpriv: the exit-status table through the program, and the retry rule of one check.
#include "helpers/checkpriv/CheckPriv.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/helpers/HelperRun.h"

namespace {

using zqtest::runProgram;
using zqtest::TempDir;

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void writeText(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

struct StatusCase {
  const char* what;
  // Names relative to the test's directory unless they begin with "/"; "@" is replaced by
  // the directory.
  std::vector<std::string> args;
  int status;
  const char* err_path;  // the path the one failure line names, "" for none
};

TEST(CheckPrivProgram, ExitStatusTable) {
  const std::string prog = zqtest::builtProgram("helpers/zqcheckpriv");
  const StatusCase cases[] = {
      {"all three open", {"@", "in", "out", "err"}, 0, ""},
      {"absolute names ignore the directory", {"/nonexistent", "@/in", "@/out", "@/err"}, 0, ""},
      {"missing input", {"@", "nothere", "out", "err"}, 255, "@/nothere"},
      // A regular file as parent: no identity, root included, may create below it.
      {"output below a file", {"@", "in", "in/out", "err"}, 254, "@/in/out"},
      {"error below a file", {"@", "in", "out", "in/err"}, 253, "@/in/err"},
      {"input not readable as a file", {"@", "in/x", "out", "err"}, 255, "@/in/x"},
      {"a name that begins with -v is checked", {"@", "-vin", "out", "err"}, 255, "@/-vin"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir / "in", "data");
    std::vector<std::string> args;
    for (std::string a : c.args) {
      size_t at = a.find('@');
      if (at != std::string::npos) a.replace(at, 1, dir.path());
      args.push_back(a);
    }
    auto r = runProgram(prog, args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (*c.err_path) {
      std::string path = c.err_path;
      path.replace(path.find('@'), 1, dir.path());
      EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << c.what << ": " << r.err;
      EXPECT_NE(r.err.find(")\n"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(r.err, "") << c.what;
    }
    // The first failure ends the run: a failed input leaves the other two untouched.
    if (c.status == 255) {
      EXPECT_FALSE(exists(dir / "out")) << c.what;
      EXPECT_FALSE(exists(dir / "err")) << c.what;
    }
    if (c.status == 254) {
      EXPECT_FALSE(exists(dir / "err")) << c.what;
    }
  }
}

TEST(CheckPrivProgram, CreatesMissingOutputsAndLeavesExistingOnesAlone) {
  TempDir dir;
  writeText(dir / "in", "data");
  writeText(dir / "out", "keep me");
  auto r = runProgram(zqtest::builtProgram("helpers/zqcheckpriv"),
                      {dir.path(), "in", "out", "err"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream out(dir / "out");
  std::string text((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(text, "keep me");
  struct stat st;
  ASSERT_EQ(stat((dir / "err").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The files a missing output or error is made as are the owner's alone, whatever the umask
// leaves open.
TEST(CheckPrivProgram, MissingOutputsAreMadeForTheOwnerAlone) {
  TempDir dir;
  writeText(dir / "in", "data");
  const mode_t saved = umask(0);
  auto r = runProgram(zqtest::builtProgram("helpers/zqcheckpriv"), {dir.path(), "in", "out", "err"});
  umask(saved);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"out", "err"}) {
    struct stat st;
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

// A FIFO (or a device) the job names never holds the check: its permissions decide at once,
// whether or not anyone is at its other end.
TEST(CheckPrivProgram, AFifoIsCheckedWithoutWaitingForItsPeer) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the check as another user: needs root";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"input", {"in.fifo", "out", "err"}, 0},
      {"output without a reader", {"in", "out.fifo", "err"}, 0},
      {"error without a reader", {"in", "out", "out.fifo"}, 0},
      {"an input FIFO the owner may not read", {"closed.fifo", "out", "err"}, 255},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir / "in", "data");
    ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "closed.fifo").c_str(), 0200), 0);
    std::vector<std::string> args{zqtest::builtProgram("helpers/zqcheckpriv"), dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // As the owner of the files, not root, so that their permissions count.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    for (const char* f : {"in", "in.fifo", "out.fifo", "closed.fifo"})
      ASSERT_EQ(chown((dir / f).c_str(), 65534, 65534), 0);
    args.insert(args.begin(), {"-u", "nobody", "--"});
    auto r = runProgram("/usr/sbin/runuser", args, {}, "", 10);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
  }
}

// A composed path of 4095 bytes (the platform's 4096 with its end) is checked as it stands;
// one byte more is refused whole, never cut to a shorter name of another file.
TEST(CheckPrivProgram, APathAtTheLengthLimitIsCheckedAndOnePastIsRefused) {
  TempDir top;
  // Directories deep enough that the last name fits in one component.
  std::string dir = top.path();
  while (dir.size() + 1 + 200 + 1 + 100 < checkpriv::PATH_LIMIT) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size();
  }
  const size_t room = checkpriv::PATH_LIMIT - 1 - dir.size() - 1;  // the name's bytes
  ASSERT_GT(room, 1u);
  ASSERT_LT(room, 255u);
  const std::string fits(room, 'f');
  const std::string over = fits + "g";
  writeText(dir + "/" + fits, "data");
  ASSERT_EQ((dir + "/" + fits).size(), checkpriv::PATH_LIMIT - 1);
  const std::string prog = zqtest::builtProgram("helpers/zqcheckpriv");
  auto at = runProgram(prog, {dir, fits, top / "out", top / "err"});
  EXPECT_EQ(at.status, 0) << at.err;
  // The cut path would name the file that exists.
  auto past = runProgram(prog, {dir, over, top / "out", top / "err"});
  EXPECT_EQ(past.status, 255);
  EXPECT_EQ(past.err, over + ": File name too long (36)\n");
}

TEST(CheckPrivProgram, VersionAnywhereChecksNothing) {
  TempDir dir;
  auto r = runProgram(zqtest::builtProgram("helpers/zqcheckpriv"),
                      {dir.path(), "nothere", "out", "err", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("zqcheckpriv      ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  191\n"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(dir / "out"));
}

// One check, with the system calls replaced.
struct Scripted {
  static inline std::vector<int> errors;  // errno of each open; 0 = success
  static inline int opens = 0, pauses = 0;
  static int open(const char*, int, mode_t) {
    int e = opens < static_cast<int>(errors.size()) ? errors[opens] : errors.back();
    ++opens;
    if (e == 0) return ::open("/dev/null", O_RDONLY);
    errno = e;
    return -1;
  }
  static int parent(const char*, mode_t) { return 0; }
  static void pause() { ++pauses; }
};

TEST(CheckPrivOpenFile, RetriesOnlyTransientErrors) {
  const checkpriv::Ops ops{Scripted::open, Scripted::parent, Scripted::pause};
  struct Case {
    std::vector<int> errors;
    int result, opens, pauses;
  } cases[] = {
      {{EIO}, 0, 30, 30},             // the pause follows the last attempt too
      {{ETIMEDOUT}, 0, 30, 30},
      {{EINTR, EIO, 0}, 1, 3, 2},     // a transient error that clears
      {{EACCES}, 0, 1, 0},            // refused permission fails at once
      {{ENOENT}, 0, 1, 0},
      {{0}, 1, 1, 0},
  };
  for (const auto& c : cases) {
    Scripted::errors = c.errors;
    Scripted::opens = Scripted::pauses = 0;
    EXPECT_EQ(checkpriv::open_file("/d", "f", O_RDONLY, 0, checkpriv::ATTEMPTS, ops), c.result);
    EXPECT_EQ(Scripted::opens, c.opens) << c.errors[0];
    EXPECT_EQ(Scripted::pauses, c.pauses) << c.errors[0];
  }
}

TEST(CheckPrivOpenFile, ParentCheckErrorIsRetriedWithoutOpening) {
  static int parents = 0;
  parents = 0;
  const checkpriv::Ops ops{Scripted::open,
                           [](const char*, mode_t) { return ++parents < 3 ? EIO : 0; },
                           Scripted::pause};
  Scripted::errors = {0};
  Scripted::opens = Scripted::pauses = 0;
  EXPECT_EQ(checkpriv::open_file("/d", "f", O_WRONLY | O_CREAT, 0666, 30, ops), 1);
  EXPECT_EQ(parents, 3);
  EXPECT_EQ(Scripted::opens, 1);
  EXPECT_EQ(Scripted::pauses, 2);
}

TEST(CheckPrivOpenFile, OverlongPathIsRefusedNotCut) {
  std::string name(5000, 'a');
  Scripted::errors = {0};
  Scripted::opens = 0;
  const checkpriv::Ops ops{Scripted::open, Scripted::parent, Scripted::pause};
  EXPECT_EQ(checkpriv::open_file("/d", name.c_str(), O_RDONLY, 0, 30, ops), 0);
  EXPECT_EQ(Scripted::opens, 0);
}

}  // namespace
