// zquserproxy through the program, with this test as its parent (the job queue daemon's
// side of the two pipes): the option table, the identity stage, the job command file step
// and the file operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <memory>

#include "helpers/userproxy/ZqUserProxy.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "tests/helpers/HelperRun.h"

namespace {

using zqtest::TempDir;

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string readText(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a proxy started next can read it.
void writeText(const std::string& p, const std::string& text) { std::ofstream(p) << text; }
// lstat does not follow links, so a dangling link left at a destination still counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
// Counts hidden names too, so a leftover temporary file shows up whatever it is called. A
// directory that cannot be opened counts as 0.
int entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++n;
    closedir(d);
  }
  return n;
}

// The proxy as a child on two pipes, spoken to as the job queue daemon does.
class Proxy {
 public:
  // Forks and executes the proxy with one pipe as its standard input and another as its standard
  // output. The parent keeps the opposite ends as the streams to_ and from_. A failed exec is not
  // reported here: it shows up as a failed first read and exit status 127.
  Proxy(const std::vector<std::string>& args, const std::string& config,
        const std::string& program = zqtest::builtProgram("helpers/zquserproxy")) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Standard error goes to a log beside the configuration file, keeping it out of the protocol
      // on standard output. It is opened for appending because several proxies of one test share
      // it.
      int log = open((config + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(log, 2);
      // The child must drop the parent's ends. While it held the write end of its own input pipe,
      // it could never see end of file there.
      close(in[1]);
      close(out[0]);
      setenv("ZORQ_CONFIG", config.c_str(), 1);
      const std::string& prog = program;
      std::vector<char*> argv{const_cast<char*>(prog.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      // _exit skips the exit handlers and buffered output that the forked copy of the test program
      // inherited.
      _exit(127);
    }
    // With the parent's copies of the child's ends closed, a proxy that dies gives end of file on
    // from_ rather than a wait for the timeout.
    close(in[0]);
    close(out[1]);
    to_ = std::make_unique<ZqStream>(new FdConnection(in[1], true));
    from_ = std::make_unique<ZqStream>(new FdConnection(out[0], true));
    to_->setTimeout(20);
    from_->setTimeout(20);
    to_->encode();
  }
  // Ends a proxy that a failed assertion left running, and reaps it. The reaped_ check matters
  // because a process number that has been waited for may already belong to another process.
  ~Proxy() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  ZqStream& to() { return *to_; }
  ZqStream& from() { return *from_; }
  // The next record from the proxy, positioned at its start.
  void nextRecord() {
    from_->decode();
    from_->skiprecord();
  }
  // Moves to the next record before reading, so each call consumes a new one. A failed read gives
  // -99, which no test expects as an answer.
  int readInt() {
    nextRecord();
    int v = -99;
    return from_->route(v) ? v : -99;
  }
  // Does not move to the next record: it reads the text that follows the number in the record
  // readInt has just opened. A refusal is one record of [0, message], so call readInt first.
  std::string readMessage() {
    string m;
    return from_->route(m) ? m.data() : "<none>";
  }
  // The identity stage's record: the credential of the user pw names.
  bool sendCredential(const passwd& pw) {
    Credential cred;
    cred.userName = pw.pw_name;
    cred.uid = static_cast<int>(pw.pw_uid);
    cred.gid = static_cast<int>(pw.pw_gid);
    Element* e = &cred;
    to_->encode();
    return Element::route_element(*to_, e) && to_->endofrecord(1);
  }
  // Puts every list into one record, closed once at the end. Sending, receiving and deleting take
  // one list; the local copy takes two, sources and then destinations.
  bool sendLists(std::vector<std::vector<std::string>> lists) {
    to_->encode();
    for (auto& l : lists) {
      Vector<string> v(0, 5);
      for (auto& s : l) v.insert(string(s.c_str()));
      if (!v.route(*to_)) return false;
    }
    return to_->endofrecord(1);
  }
  // Sends the total size first, then the bytes in pieces of at most 65536, all in one record.
  // 200000 bytes go as three full pieces and one of 3392; empty content is just the size 0.
  bool sendContent(const std::string& bytes) {
    to_->encode();
    int64_t size = static_cast<int64_t>(bytes.size());
    if (!to_->route(size)) return false;
    for (size_t off = 0; off < bytes.size(); off += 65536) {
      // The datum points into this string, so piece has to outlive the route call below.
      std::string piece = bytes.substr(off, 65536);
      datum d{piece.data(), static_cast<int>(piece.size())};
      if (!to_->route(&d)) return false;
    }
    return to_->endofrecord(1);
  }
  // A file's content sent by the proxy (the record after its ready flag).
  std::string readContent() {
    nextRecord();
    int64_t size = -1;
    std::string got;
    if (!from_->route(size)) return "<broken>";
    // Collects pieces until the announced size is reached, so the test does not depend on how the
    // proxy divides the file. Size 0 reads no piece and gives an empty string.
    while (static_cast<int64_t>(got.size()) < size) {
      datum d{nullptr, 0};
      if (!from_->route(&d)) return "<broken>";
      got.append(d.dptr, static_cast<size_t>(d.dsize));
      // The null datum has its buffer allocated while decoding, and releasing it falls to this
      // loop, once per piece.
      delete[] d.dptr;
    }
    return got;
  }
  // Blocks until the proxy ends, with no timeout, and gives -1 if a signal killed it. Call it once
  // for each proxy: a second waitpid would fail and clear reaped_, on which the destructor relies.
  int exitStatus() {
    int ws = 0;
    reaped_ = waitpid(pid_, &ws, 0) == pid_;
    return reaped_ && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<ZqStream> to_, from_;
};

class UserProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_shared_records();
    ASSERT_FALSE(dir.path().empty());
    // mkdtemp makes the directory for its owner alone. A proxy that has become nobody must still
    // be able to pass through it to reach the test's files.
    chmod(dir.path().c_str(), 0777);
    config = dir / "Zorq_config";
    writeText(config, "BIN = " + zqtest::builtProgram("helpers") + "\n");
  }
  TempDir dir;
  std::string config;
};

// Each refused form must exit with 2 and the usage text before any protocol begins. runProgram
// connects standard input to /dev/null, so no record could arrive anyway.
TEST_F(UserProxyTest, OptionTable) {
  const std::string prog = zqtest::builtProgram("helpers/zquserproxy");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"-i", "-f"}, 2},
      {{"-f", "-i"}, 2},
      {{"-f", "-r", "-w"}, 2},  // two arguments are no "-rw"
      {{"-f", "-w", "-r"}, 2},
      {{"-f", "-rx"}, 2},
      {{"-f", "-d", "-r"}, 2},
      {{"-f", "-w", "-d"}, 2},
      {{"-f", "-x"}, 2},
      {{"-f", "-p /d 5 host 1 exe"}, 2},  // too few words
      {{"-f", "-p /d five host 1 exe 100"}, 2},
      {{"-f", "-p /" + std::string(1100, 'd') + " 5 host 1 exe 100"}, 2},
      {{"-v"}, 0},
  };
  for (const auto& c : cases) {
    auto r = zqtest::runProgram(prog, c.args, {"ZORQ_CONFIG=" + config});
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("This binary should only ever be invoked by the Zorq_schedd daemon."),
                std::string::npos)
          << what;
    }
  }
}

// Calls initialize within the test process, so the parsed mode flags and the argument kept for the
// work stage can be compared directly.
TEST(UserProxyOptions, WorkStageArgument) {
  struct Case {
    std::vector<std::string> args;
    int mode;
    const char* third;
  } cases[] = {
      {{"-i", "-rw"}, ZqUserProxy::IDENTITY | ZqUserProxy::READ | ZqUserProxy::WRITE, "-rw"},
      {{"-i", "-r"}, ZqUserProxy::IDENTITY | ZqUserProxy::READ, "-r"},
      {{"-i", "-d"}, ZqUserProxy::IDENTITY | ZqUserProxy::DELETE, "-d"},
      {{"-i", "-p /sub 7 hostA 2 job.cmd 100"},
       ZqUserProxy::IDENTITY | ZqUserProxy::PARAMETERS,
       "-p /sub 7 hostA 2 job.cmd 100"},
      {{"-i", "-p /sub 7 hostA 2 job.cmd 140 -w"},
       ZqUserProxy::IDENTITY | ZqUserProxy::PARAMETERS | ZqUserProxy::WRITE,
       "-p /sub 7 hostA 2 job.cmd 140 -w"},
      // An eighth word of -r or -d is no copy flag.
      {{"-i", "-p /sub 7 hostA 2 job.cmd 100 -r"},
       ZqUserProxy::IDENTITY | ZqUserProxy::PARAMETERS,
       "-p /sub 7 hostA 2 job.cmd 100"},
      {{"-i", "-p /sub 7 hostA 2 job.cmd 100 -d"},
       ZqUserProxy::IDENTITY | ZqUserProxy::PARAMETERS,
       "-p /sub 7 hostA 2 job.cmd 100"},
  };
  for (const auto& c : cases) {
    ZqUserProxy proxy;
    std::vector<char*> argv{const_cast<char*>("/opt/bin/zquserproxy")};
    for (auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The count leaves out the closing null: for "-i" and "-r" the vector holds four entries and
    // argc is 3.
    proxy.initialize(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(proxy.modeFlags(), c.mode) << c.args.back();
    EXPECT_STREQ(proxy.workStageArgument().data(), c.third);
  }
  // The whole -p form is a single argument that the proxy splits at blanks. Here the words after
  // -p become directory /sub, job 7, host hostA, 2 steps, executable job.cmd and route value 100.
  ZqUserProxy proxy;
  char* argv[] = {const_cast<char*>("zquserproxy"), const_cast<char*>("-f"),
                  const_cast<char*>("-p /sub 7 hostA 2 job.cmd 100"), nullptr};
  proxy.initialize(3, argv);
  EXPECT_STREQ(proxy.submitDir().data(), "/sub");
  EXPECT_EQ(proxy.jobNumber(), 7);
  EXPECT_STREQ(proxy.scheddHost().data(), "hostA");
  EXPECT_EQ(proxy.stepCount(), 2);
  EXPECT_STREQ(proxy.executableName().data(), "job.cmd");
  EXPECT_EQ(proxy.routeValue(), 100);
}

// Dots are judged by whole path component: "/home/u/..x" is an ordinary name and passes, while "."
// or ".." as a component is refused. Relative and empty paths are refused too.
TEST(UserProxyOptions, PathsOutsideTheirDirectoryAreRefused) {
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/home/u/out.txt", true}, {"/home/u/..x", true},     {"relative/out", false},
      {"/home/u/../v/out", false}, {"/home/./u", false},   {"/home/u/..", false},
      {"", false},
  };
  for (const auto& c : cases) {
    string why;
    EXPECT_EQ(ZqUserProxy::pathAllowed(c.path, why), c.allowed) << c.path;
  }
}

TEST_F(UserProxyTest, WorkStageAloneWritesReadyAndExits) {
  Proxy p({"-f"}, config);
  EXPECT_EQ(p.readInt(), 1);
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST_F(UserProxyTest, IdentityStageRefusals) {
  struct Case {
    const char* what;
    Element* first;  // the first record's element
    const char* id;
  };
  // The elements live on the heap because the loop releases each one with free_elem after its
  // case.
  auto* root = new Credential;
  root->userName = "root";
  root->uid = 0;
  root->gid = 0;
  auto* wrongUid = new Credential;
  wrongUid->userName = "nobody";
  wrongUid->uid = 4242;
  auto* unknown = new Credential;
  unknown->userName = "no-such-user-zq";
  unknown->uid = 4243;
  Case cases[] = {
      {"not a credential", Element::allocate_string("hello"), "2539-870"},
      {"root's job", root, "2539-871"},
      {"name and uid disagree", wrongUid, "2539-871"},
      {"unknown user", unknown, "2539-871"},
  };
  for (auto& c : cases) {
    // Every case needs a new proxy, since a refusal ends the process with status 1.
    Proxy p({"-i", "-r"}, config);
    p.to().encode();
    ASSERT_TRUE(Element::route_element(p.to(), c.first));
    ASSERT_TRUE(p.to().endofrecord(1));
    EXPECT_EQ(p.readInt(), 0) << c.what;
    EXPECT_NE(p.readMessage().find(c.id), std::string::npos) << c.what;
    EXPECT_EQ(p.exitStatus(), 1) << c.what;
    Element::free_elem(c.first);
  }
}

// A copy of the proxy made set-user-id (to nobody) refuses to take on anyone.
TEST_F(UserProxyTest, SetUserIdCopyRefuses) {
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string copy = dir / "zquserproxy";
  ASSERT_EQ(system(("cp " + zqtest::builtProgram("helpers/zquserproxy") + " " + copy).c_str()), 0);
  ASSERT_EQ(chown(copy.c_str(), pw->pw_uid, 0), 0);
  // The mode is set after the owner because chown can clear the set-user-id bit of an executable
  // file.
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // The constructor forks, so the variable has to be set before it and can be removed right after.
  // Proxies started later do not inherit it.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  Proxy p({"-i", "-r"}, config, copy);
  unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(p.sendCredential(*pw));
  EXPECT_EQ(p.readInt(), 0);
  std::string m = p.readMessage();
  EXPECT_NE(m.find("2539-871"), std::string::npos) << m;
  // The number 2539-871 is shared with other identity refusals. The text shows that the copy's
  // set-user-id bit, not the valid credential, was the cause.
  EXPECT_NE(m.find("set-user-id"), std::string::npos) << m;
  EXPECT_EQ(p.exitStatus(), 1);
}

// The whole road: the identity stage becomes "nobody" and the work stage sends a file that
// only nobody's identity passes, then refuses one that nobody cannot read.
TEST_F(UserProxyTest, IdentityStageTakesOnTheOwnerAndServesTheWorkStage) {
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string readable = dir / "readable", secret = dir / "secret";
  writeText(readable, "for nobody");
  writeText(secret, "root only");
  chmod(readable.c_str(), 0644);
  // The file stays with the user running the test, root here, and mode 0600 shuts out nobody. If
  // the proxy had kept root's identity it could open this file and the refusal below would not
  // come.
  chmod(secret.c_str(), 0600);
  Proxy p({"-i", "-r"}, config);
  ASSERT_TRUE(p.sendCredential(*pw));
  ASSERT_EQ(p.readInt(), 1) << readText(config + ".log");  // the work stage's ready flag
  ASSERT_TRUE(p.sendLists({{readable, secret}}));
  EXPECT_EQ(p.readInt(), 1);
  EXPECT_EQ(p.readContent(), "for nobody");
  EXPECT_EQ(p.readInt(), 0);  // the secret cannot be opened as nobody
  // The first 0 was the flag for the second file. This one opens the final acknowledgement, whose
  // record also carries the message.
  EXPECT_EQ(p.readInt(), 0);
  EXPECT_NE(p.readMessage().find("2539-868"), std::string::npos);
  EXPECT_EQ(p.exitStatus(), 12);
}

// The file a is never created, while b is there and readable. If the proxy went on after the
// failure, the second number read would be b's ready flag 1 instead of the final 0.
TEST_F(UserProxyTest, SendFilesStopsAtTheFirstThatCannotBeOpened) {
  std::string a = dir / "a", b = dir / "b";
  writeText(b, "bbb");
  Proxy p({"-f", "-r"}, config);
  ASSERT_EQ(p.readInt(), 1);
  ASSERT_TRUE(p.sendLists({{a, b}}));
  EXPECT_EQ(p.readInt(), 0);
  // No second file: the final acknowledgement follows.
  EXPECT_EQ(p.readInt(), 0);
  std::string m = p.readMessage();
  EXPECT_NE(m.find("2539-868 Cannot open the input file " + a), std::string::npos) << m;
  EXPECT_EQ(p.exitStatus(), 12);
}

TEST_F(UserProxyTest, SendAndReceiveFiles) {
  std::string big(200000, 'x');
  // Every seventh byte takes a letter from its position: a at 0, h at 7, o at 14. The pattern
  // repeats every 182 bytes, which does not divide 65536, so full pieces that were swapped or lost
  // would change the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  writeText(dir / "one", "first");
  writeText(dir / "two", big);
  {
    Proxy p({"-f", "-r"}, config);
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendLists({{dir / "one", dir / "two"}}));
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readContent(), "first");
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readContent(), big);
    // After the flag and content of each file comes one closing 1 for the whole run.
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.exitStatus(), 0);
  }
  {
    mkdir((dir / "in").c_str(), 0755);
    Proxy p({"-f", "-w"}, config);
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendLists({{dir / "in/x", dir / "in/y"}}));
    // Receiving takes two answers for each file: 1 when the proxy is ready for the content, and 1
    // again once it has taken it. The content must not be sent before the first.
    EXPECT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendContent("copied in"));
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendContent(big));
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readInt(), 1);  // final
    EXPECT_EQ(p.exitStatus(), 0);
    EXPECT_EQ(readText(dir / "in/x"), "copied in");
    EXPECT_EQ(readText(dir / "in/y"), big);
    EXPECT_EQ(entries(dir / "in"), 2);  // no temporary file left
  }
}

TEST_F(UserProxyTest, ReceivingRefusesWhatItMustNotWrite) {
  mkdir((dir / "in").c_str(), 0755);
  writeText(dir / "target", "untouched");
  // A proxy that followed this link would overwrite target, whose text is checked after the loop.
  symlink((dir / "target").c_str(), (dir / "in/link").c_str());
  struct Case {
    const char* what;
    std::string dest;
  } cases[] = {
      {"a link planted at the destination", dir / "in/link"},
      {"a path that leaves its directory", dir / "in/../escaped"},
      {"a directory that does not exist", dir / "missing/file"},
  };
  for (const auto& c : cases) {
    Proxy p({"-f", "-w"}, config);
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendLists({{c.dest}}));
    // The 0 says that no content is wanted, so the test sends none and goes straight on to the
    // next records.
    EXPECT_EQ(p.readInt(), 0) << c.what;
    EXPECT_EQ(p.readInt(), 1) << c.what;  // the file's own acknowledgement
    EXPECT_EQ(p.readInt(), 0) << c.what;
    EXPECT_NE(p.readMessage().find("2539-866"), std::string::npos) << c.what;
    EXPECT_EQ(p.exitStatus(), 14) << c.what;
  }
  EXPECT_EQ(readText(dir / "target"), "untouched");
  EXPECT_FALSE(exists(dir / "escaped"));
  // The one entry is the planted link itself, so no refused case left a temporary file behind.
  EXPECT_EQ(entries(dir / "in"), 1);
}

TEST_F(UserProxyTest, SigtermWhileReceivingLeavesNoTemporaryFile) {
  mkdir((dir / "in").c_str(), 0755);
  Proxy p({"-f", "-w"}, config);
  ASSERT_EQ(p.readInt(), 1);
  ASSERT_TRUE(p.sendLists({{dir / "in/x"}}));
  // Waiting for this flag fixes the moment of the signal: the proxy has made its temporary file
  // and is waiting for content that never comes.
  ASSERT_EQ(p.readInt(), 1);
  EXPECT_EQ(entries(dir / "in"), 1);  // the temporary file waits for the content
  kill(p.pid(), SIGTERM);
  // exitStatus gives -1 for a process killed by a signal, so 15 means that the proxy caught
  // SIGTERM, cleaned up and exited by itself.
  EXPECT_EQ(p.exitStatus(), 15);
  EXPECT_EQ(entries(dir / "in"), 0);
}

TEST_F(UserProxyTest, LocalCopy) {
  writeText(dir / "s1", "one");
  writeText(dir / "s3", "three");
  writeText(dir / "suid", "#!/bin/sh\n");
  chmod((dir / "suid").c_str(), 06755);
  {
    // Three pairs, the second failing: the third is copied and kept, the first and second
    // destinations go.
    Proxy p({"-f", "-rw"}, config);
    ASSERT_EQ(p.readInt(), 1);
    // s2 is never created, so the middle pair fails between two good ones. That shows both the
    // removal of an earlier copy and the carrying on to a later pair.
    ASSERT_TRUE(p.sendLists({{dir / "s1", dir / "s2", dir / "s3"},
                             {dir / "d1", dir / "d2", dir / "d3"}}));
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_NE(p.readMessage().find("unable to open input file " + dir / "s2"),
              std::string::npos);
    EXPECT_EQ(p.exitStatus(), 10);
    EXPECT_FALSE(exists(dir / "d1"));
    EXPECT_FALSE(exists(dir / "d2"));
    EXPECT_EQ(readText(dir / "d3"), "three");
  }
  {
    // The same name on both sides copies nothing; set-id bits do not travel.
    Proxy p({"-f", "-rw"}, config);
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendLists({{dir / "s1", dir / "suid"}, {dir / "s1", dir / "copy"}}));
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.exitStatus(), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "copy").c_str(), &st), 0);
    // The mask 07777 keeps the set-id bits in view: the source has 06755 and the copy must have
    // exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Opening the same file as source and destination would have truncated it, so the unchanged
    // text shows that the pair was skipped.
    EXPECT_EQ(readText(dir / "s1"), "one");
  }
  {
    Proxy p({"-f", "-rw"}, config);
    ASSERT_EQ(p.readInt(), 1);
    ASSERT_TRUE(p.sendLists({{dir / "s1", dir / "s3"}, {dir / "e1"}}));
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_NE(p.readMessage().find("2539-864 The number of source files 2 does not match the "
                                   "number of destination files 1."),
              std::string::npos);
    EXPECT_EQ(p.exitStatus(), 10);
    // The counts are compared before any copying, so even the first pair, which is complete,
    // leaves no e1.
    EXPECT_FALSE(exists(dir / "e1"));
  }
}

TEST_F(UserProxyTest, DeleteGoesOnAfterAFailure) {
  writeText(dir / "b", "b");
  writeText(dir / "c", "c");
  Proxy p({"-f", "-d"}, config);
  ASSERT_EQ(p.readInt(), 1);
  ASSERT_TRUE(p.sendLists({{dir / "a", dir / "b", dir / "c"}}));
  EXPECT_EQ(p.readInt(), 0);
  std::string m = p.readMessage();
  EXPECT_NE(m.find("2539-865 The unlink of file " + dir / "a"), std::string::npos) << m;
  // Searches again from just past the first match. A second number would mean that b or c had
  // failed as well.
  EXPECT_EQ(m.find("2539-865", m.find("2539-865") + 1), std::string::npos) << m;
  EXPECT_EQ(p.exitStatus(), 16);
  EXPECT_FALSE(exists(dir / "b"));
  EXPECT_FALSE(exists(dir / "c"));
}

TEST_F(UserProxyTest, BrokenFileListsAnswerZero) {
  Proxy p({"-f", "-d"}, config);
  ASSERT_EQ(p.readInt(), 1);
  p.to().encode();
  // The number stands where a list's count is expected. The record itself is complete, so it is
  // the value and not a broken stream that gets refused.
  int bad = -5;  // a negative count is no list
  ASSERT_TRUE(p.to().route(bad));
  ASSERT_TRUE(p.to().endofrecord(1));
  EXPECT_EQ(p.readInt(), 0);
  EXPECT_NE(p.readMessage().find("2539-863"), std::string::npos);
  EXPECT_EQ(p.exitStatus(), 8);
}

// /tmp is shared with other programs, so the caller compares counts from before and after rather
// than expecting 0. Another run working there at the same time would disturb the comparison.
int tmpJcfFiles() {
  int n = 0;
  if (DIR* d = opendir("/tmp")) {
    std::string prefix = "zq_proxy_UJCF.";
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(UserProxyTest, JobCommandFileStep) {
  // Two queue statements make two steps. The second sets no class of its own, so that the test can
  // see the first step's class carried over.
  const std::string twoSteps =
      "#!/bin/sh\n# @ job_name = remote\n# @ class = batch\n# @ output = out.$(step)\n"
      "# @ queue\n# @ step_name = second\n#@queue\necho hi\n";
  struct Case {
    const char* what;
    std::string jcf;
    int steps;
    // answer is the number the proxy sends after taking the file: 1 for a verified job, 2 for a
    // parser rejection, 3 when the step count differs from the one in its argument.
    int answer, status;
  } cases[] = {
      {"parsed and verified", twoSteps, 2, 1, 0},
      {"step counts differ", twoSteps, 3, 3, 255},
      {"rejected by the parser", "# @ bogus_keyword = 1\n# @ queue\n", 1, 2, 1},
  };
  const int before = tmpJcfFiles();
  for (const auto& c : cases) {
    // The expected step count is the fourth word after -p. With 3 there and two steps in the file,
    // the proxy answers 3 and exits with 255.
    Proxy p({"-f", "-p /subdir 42 hostA " + std::to_string(c.steps) + " /subdir/job.cmd 100"},
            config);
    ASSERT_EQ(p.readInt(), 1) << c.what;  // ready
    ASSERT_EQ(p.readInt(), 1) << c.what;  // ready to receive the file
    ASSERT_TRUE(p.sendContent(c.jcf));
    EXPECT_EQ(p.readInt(), c.answer) << c.what;
    if (c.answer == 1) {
      p.nextRecord();
      // The 100 repeats the last word of the -p argument, which the proxy takes as its route
      // value. The job is decoded here under that same value.
      p.from().setRouteFlag(0x82000000u | 100);
      Job job;
      ASSERT_TRUE(job.routeFastPath(p.from())) << c.what;
      EXPECT_STREQ(job.name.data(), "hostA.42");
      ASSERT_EQ(job.stepCount(), 2);
      // link is the cursor of the walk: getFirstJobStep sets it and getNextJobStep moves on from
      // it, so the calls must come in this order.
      UiLink<Step>* link = nullptr;
      Step* first = job.getFirstJobStep(link);
      Step* second = job.getNextJobStep(link);
      EXPECT_STREQ(first->stepVars().className.data(), "batch");
      EXPECT_STREQ(first->stepVars().initialDir.data(), "/subdir");
      // The path is the one given in the argument, not that of the temporary copy the proxy
      // parsed, which is removed by the end.
      EXPECT_STREQ(first->stepVars().executable.data(), "/subdir/job.cmd");
      EXPECT_STREQ(second->name.data(), "second");
      EXPECT_STREQ(second->stepVars().className.data(), "batch");  // keywords carry over
    }
    EXPECT_EQ(p.exitStatus(), c.status) << c.what;
    // Counted after exitStatus has waited for the proxy, so its clean-up is finished. This holds
    // for the two failing cases as well.
    EXPECT_EQ(tmpJcfFiles(), before) << c.what;  // the temporary copy is gone
  }
}

}  // namespace
