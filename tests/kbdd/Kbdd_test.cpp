// Zorq_kbdd: under Xvfb on display :0 input made with xdotool makes the daemon send 28 to a
// test datagram socket at the end of that polling period, and nothing goes out in a period
// without input; it survives the display going away; its keywords, SIGHUP and the signals
// that end it; and the pace of its display set-ups without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "kbdd/Kbdd.h"
#include "kbdd/KbddLinux.h"
#include "lib/frame/DaemonNames.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/Semaphore.h"
#include "tests/helpers/HelperRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Printer.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"

// Last: Xlib's macros must not reach the library's headers.
#include <X11/Xlib.h>

#include "tests/kbdd/Xvfb.h"

namespace {

using zqtest::TempDir;
using zqtest::Xvfb;
using zqtest::within;

// True once process pid catches signal sig (its handler is installed).
bool catches(pid_t pid, int sig) {
  std::string status = zqtest::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find("SigCgt:");
  if (p == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(p + 7), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The execute-node daemon's datagram socket, as a test listens on it.
class DgramSink {
 public:
  explicit DgramSink(const std::string& comm) {
    string why;
    socket_ = UnixSocket::bind((comm + "/" + StartdUnixDgramFileName).c_str(), SOCK_DGRAM, 0700,
                               why);
    EXPECT_NE(socket_, nullptr) << why.data();
  }
  ~DgramSink() { delete socket_; }
  // Transaction numbers of the datagrams waiting now.
  std::vector<int> drain() {
    std::vector<int> got;
    pollfd p{socket_ ? socket_->fd() : -1, POLLIN, 0};
    while (socket_ && poll(&p, 1, 0) == 1) {
      char buf[65536];
      sockaddr_storage from;
      socklen_t fromlen = sizeof from;
      PeerCredentials creds;
      int err = 0;
      ssize_t n = socket_->receive(buf, sizeof buf, from, fromlen, creds, -1, err);
      if (n <= 0) break;
      ZqStream s(new MemoryConnection(buf, static_cast<unsigned>(n)));
      TransHeader h;
      string why;
      got.push_back(read_trans_header(s, h, why) == HeaderRead::Ok
                        ? static_cast<int>(h.route_flag & 0xFFFFFF)
                        : -1);
    }
    return got;
  }

 private:
  UnixSocket* socket_ = nullptr;
};

class KbddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    comm = dir / "comm";
    mkdir(comm.c_str(), 0700);
    log = dir / "kbdd.log";
  }
  void writeConfig(const std::string& extra) {
    std::ofstream(dir / "Zorq_config") << "KBDD_LOG = " << log << "\nKBDD_DEBUG = D_FULLDEBUG\n"
                                       << "COMM = " << comm << "\n"
                                       << extra;
  }
  std::unique_ptr<zqtest::DaemonProcess> startKbdd() {
    auto d = std::make_unique<zqtest::DaemonProcess>(
        "kbdd/Zorq_kbdd", dir / "Zorq_config", std::vector<std::string>{"-f", "-c", comm},
        dir / "kbdd.out");
    EXPECT_TRUE(d->start());
    EXPECT_TRUE(within(20, [&] { return logText().find("ZORQ_KBDD STARTING UP") != std::string::npos; }))
        << logText();
    return d;
  }
  // The log, after what the daemon wrote before its log was open.
  // Sends sig and waits for one more line holding what.
  bool signalAndWait(zqtest::DaemonProcess& d, int sig, const std::string& what) {
    int base = countOf(logText(), what);
    if (!within(20, [&] { return catches(d.pid(), sig); }) || !d.signal(sig)) return false;
    return within(20, [&] { return countOf(logText(), what) > base; });
  }
  std::string logText() { return zqtest::readFile(dir / "kbdd.out") + zqtest::readFile(log); }
  int count(const std::string& what) { return countOf(logText(), what); }
  // Waits for n more lines holding what than base (now when base is -1).
  bool waitMore(const std::string& what, int n, int base = -1) {
    if (base < 0) base = count(what);
    return within(20, [&] { return count(what) >= base + n; });
  }
  TempDir dir;
  std::string comm, log;
};

const char* const kTick = "screen saver idle time = ";

TEST_F(KbddTest, InputUnderXvfbSendsOneDatagramPerPeriodAndNoneWithout) {
  Xvfb x;
  DgramSink startd(comm);
  // Started with a period longer than the test; SIGHUP brings it to one second, which is
  // both the new period and the new idle threshold.
  writeConfig("POLLING_FREQUENCY = 3600\nPOLLS_PER_UPDATE = 1\n");
  auto kbdd = startKbdd();
  writeConfig("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n");
  ASSERT_TRUE(signalAndWait(*kbdd, SIGHUP, "Set POLLING_FREQENCY to 1")) << logText();
  ASSERT_TRUE(within(20, [&] {
    return logText().find("Display supports ScreenSaverExtension") != std::string::npos;
  })) << logText();
  // Let the server's own start-up input age past one period, then watch quiet periods.
  ASSERT_TRUE(within(20, [&] {
    std::smatch m;
    std::string t = logText();
    std::regex last(std::string(kTick) + "([0-9]+) seconds\n$");
    return std::regex_search(t, m, last) && std::stoi(m[1]) >= 2;
  })) << logText();
  startd.drain();
  ASSERT_TRUE(waitMore(kTick, 3));
  EXPECT_EQ(startd.drain(), std::vector<int>{}) << "a datagram in periods without input";

  int busy = count("Not idle\n");
  ASSERT_TRUE(Xvfb::input(100));
  ASSERT_TRUE(Xvfb::input(120));
  ASSERT_TRUE(waitMore("Not idle\n", 1, busy)) << logText();
  std::vector<int> got;
  ASSERT_TRUE(within(10, [&] {
    for (int n : startd.drain()) got.push_back(n);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<int>{28});  // one datagram for the period, however much input

  // A reread keeps the working display connection.
  const int connects = countOf(logText(), "Attempting to connect to X server on ':0'");
  ASSERT_TRUE(signalAndWait(*kbdd, SIGHUP, "SIGHUP received: rereading config files."));
  ASSERT_TRUE(waitMore(kTick, 2));
  EXPECT_EQ(countOf(logText(), "Attempting to connect to X server on ':0'"), connects);

  // The display goes away: the daemon keeps running, sets the display up again at its pace
  // once the server is back, and reports input again.
  int failed = count("Connection failed on ':0'");
  x.stop();
  ASSERT_TRUE(waitMore("Connection failed on ':0'", 2, failed)) << logText();
  EXPECT_TRUE(kbdd->running());
  int completed = count("Connection completed on ':0'");
  ASSERT_TRUE(x.start());
  ASSERT_TRUE(waitMore("Connection completed on ':0'", 1, completed)) << logText();
  ASSERT_TRUE(waitMore(kTick, 1));
  startd.drain();
  ASSERT_TRUE(Xvfb::input(50));
  got.clear();
  ASSERT_TRUE(within(10, [&] {
    for (int n : startd.drain()) got.push_back(n);
    return !got.empty();
  })) << logText();
  EXPECT_EQ(got, std::vector<int>{28});
  ASSERT_TRUE(kbdd->signal(SIGTERM));
  int ws = kbdd->waitExit(20);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

TEST_F(KbddTest, KeywordsAndTheSignalsThatEndIt) {
  struct Case {
    const char* config;
    std::vector<const char*> lines;  // in the log, in this order
    const char* absent;              // not in the log ("" for none)
    int sig;
    const char* exit_line;
  } cases[] = {
      {"", {"Set POLLS_PER_UPDATE to 24\n", "Set POLLING_FREQENCY to 5\n"}, "Invalid", SIGTERM,
       "Received SIGTERM. Exiting Keybdd.\n"},
      {"POLLING_FREQUENCY = 5s\n",
       {"Invalid \"POLLING_FEQUENCY\": 5s. Using default.\n", "Set POLLING_FREQENCY to 5\n"}, "",
       SIGINT, "Received SIGINT. Exiting Keybdd.\n"},
      {"POLLING_FREQUENCY = 0\n", {"Set POLLING_FREQENCY to 0\n"}, "", SIGQUIT,
       "Received SIGQUIT. Exiting Keybdd.\n"},
      {"POLLING_FREQUENCY = 99999999\n", {"Set POLLING_FREQENCY to 2147483\n"}, "", SIGTERM,
       "Received SIGTERM. Exiting Keybdd.\n"},
      {"POLLS_PER_UPDATE =\n", {"Set POLLS_PER_UPDATE to 24\n"}, "Invalid", SIGTERM,
       "Received SIGTERM. Exiting Keybdd.\n"},
      {"POLLS_PER_UPDATE = many\n",
       {"Invalid \"POLLS_PER_UPDATE\": many. Using default.\n", "Set POLLS_PER_UPDATE to 24\n"},
       "", SIGTERM, "Received SIGTERM. Exiting Keybdd.\n"},
      {"POLLS_PER_UPDATE = 3\nPOLLING_FREQUENCY = 7\n",
       {"Set POLLS_PER_UPDATE to 3\n", "Set POLLING_FREQENCY to 7\n"}, "Invalid", SIGTERM,
       "Received SIGTERM. Exiting Keybdd.\n"},
  };
  for (const auto& c : cases) {
    unlink(log.c_str());
    unlink((dir / "kbdd.out").c_str());
    writeConfig(c.config);
    auto kbdd = startKbdd();
    std::string t = logText();
    size_t at = 0;
    for (const char* line : c.lines) {
      size_t p = t.find(line, at);
      EXPECT_NE(p, std::string::npos) << c.config << "|" << line << "\n" << t;
      if (p != std::string::npos) at = p;
    }
    if (*c.absent) {
      EXPECT_EQ(t.find(c.absent), std::string::npos) << c.config;
    }
    ASSERT_TRUE(within(20, [&] { return catches(kbdd->pid(), c.sig); }));
    ASSERT_TRUE(kbdd->signal(c.sig));
    int ws = kbdd->waitExit(20);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << c.config << " " << ws << "\n" << logText();
    EXPECT_NE(logText().find(c.exit_line), std::string::npos) << c.config;
  }
}

TEST_F(KbddTest, ConfigurationGivesTheXAuthorityAndNothingElse) {
  auto run = [&](const std::string& extra, const std::string& inherited) {
    writeConfig(extra);
    std::vector<std::string> env{"ZORQ_CONFIG=" + dir / "Zorq_config"};
    env.push_back(inherited.empty() ? "-XAUTHORITY" : "XAUTHORITY=" + inherited);
    Kbdd k(1);
    setenv("ZORQ_CONFIG", (dir / "Zorq_config").c_str(), 1);
    if (inherited.empty())
      unsetenv("XAUTHORITY");
    else
      setenv("XAUTHORITY", inherited.c_str(), 1);
    k.init_params();
    k.keyboardTimer().update_interval(0);
    const char* v = getenv("XAUTHORITY");
    return std::string(v ? v : "<unset>");
  };
  EXPECT_EQ(run("X_AUTHORITY = /etc/zorq/Xauthority\n", "/home/u/.Xauthority"),
            "/etc/zorq/Xauthority");
  EXPECT_EQ(run("", "/home/u/.Xauthority"), "<unset>");
}

// The pace of display set-ups without a display, tick by tick.
TEST_F(KbddTest, SetUpAttemptsWithoutADisplayFollowPollsPerUpdate) {
  struct Case {
    const char* config;
    int ticks, attempts;
  } cases[] = {
      {"POLLS_PER_UPDATE = 1\n", 5, 5},  // every tick
      {"POLLS_PER_UPDATE = 0\n", 3, 3},
      {"POLLS_PER_UPDATE = 3\n", 7, 3},  // ticks 1, 4 and 7
      {"", 25, 2},                       // the default 24: ticks 1 and 25
  };
  std::string capture = dir / "capture.log";
  for (const auto& c : cases) {
    writeConfig(c.config);
    setenv("ZORQ_CONFIG", (dir / "Zorq_config").c_str(), 1);
    ASSERT_EQ(ZqConfig::load("Zorq_kbdd"), 0);
    FILE* fp = fopen(capture.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    Printer* previous = Printer::acquireDefPrinter();
    Printer::setDefPrinter(new Printer(new PrinterToFile(fp, "capture", 1), D_ALWAYS));
    KbddLinux linux_platform;
    linux_platform.init_x_kbdd();
    SemaphoreConfig& lock = ZqConfig::configLock();
    for (int i = 0; i < c.ticks; ++i) {
      config_read(lock, "test");
      linux_platform.checkKeyboard();
      config_release(lock, "test");
    }
    Printer::setDefPrinter(previous);
    if (previous) previous->rel_ref();
    std::string t = zqtest::readFile(capture);
    EXPECT_EQ(countOf(t, "Attempting to connect to X server on ':0'"), c.attempts) << c.config;
    EXPECT_EQ(countOf(t, "Could not open display\n"), c.attempts) << c.config;
    EXPECT_EQ(linux_platform.saverReady(), 0);
  }
}

}  // namespace
