// The doors of the daemons against one proven ordinary user, on one machine under the master:
// a flood of stalled requests takes only that user's share of the connections, a request
// that does not arrive is ended within a deadline fitted to its size, long records cost the
// daemon no memory, and root's requests are served throughout. A number that carries no
// request is answered without one.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/frame/NetProcess.h"
#include "lib/object/Element.h"
#include "tests/e2e/OneMachine.h"
#include "zqapi/net/Socket.h"

namespace e2e {
namespace {

using zqtest::askAs;
using zqtest::connectTcp;
using zqtest::sendHeader;

const uid_t NOBODY = 65534;

// Resident memory of a process in KiB (0 when it cannot be read).
long residentKiB(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// Whether the daemon closed the connection within seconds (an end or an error to read).
bool closedWithin(ZqStream& s, int seconds) {
  auto* c = dynamic_cast<SocketConnection*>(s.connection());
  if (c == nullptr) return true;
  pollfd p{c->get_fd(), POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) <= 0) return false;
  char byte;
  return ::recv(c->get_fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// The lines of a log about the user nobody.
std::string nobodyLines(const std::string& text) {
  std::string out;
  size_t at = 0;
  while ((at = text.find("nobody", at)) != std::string::npos) {
    const size_t from = text.rfind('\n', at) + 1, to = text.find('\n', at);
    out += text.substr(from, to - from) + "\n";
    at = to;
  }
  return out;
}

class Doors : public OneMachine {
 protected:
  void SetUp() override {
    OneMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeConfig();
    startCluster();
    if (HasFatalFailure()) return;
    const std::string text = readFile(config);
    auto port = [&](const std::string& key) {
      std::smatch m;
      return std::regex_search(text, m, std::regex(key + " = ([0-9]+)")) ? atoi(m[1].str().c_str()) : 0;
    };
    scheddStream = port("SCHEDD_STREAM_PORT");
    negotiatorStream = port("NEGOTIATOR_STREAM_PORT");
    masterStream = port("MASTER_STREAM_PORT");
    ASSERT_TRUE(scheddStream && negotiatorStream && masterStream);
  }

  // A transaction of root from this machine, as its tools and daemons send them: the job
  // queue daemon's job check (72), the negotiator's step limit (90), the master's scheduler
  // type (51). True when answered.
  bool rootServed(int port) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(20);
    const int number = port == scheddStream ? 72 : port == negotiatorStream ? 90 : 51;
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, host, host)) return false;
    s.encode();
    int zero = 0, answer = -1;
    string id((host + (number == 72 ? ".1" : ".1.0")).c_str());
    if (number != 51 && !(s.route(id) && s.route(zero))) return false;
    if (!s.endofrecord(1)) return false;
    s.decode();
    if (!s.route(answer)) return false;
    // No such job: nonzero; an unknown step: 0; the scheduler type comes after 17038.
    return number == 72 ? answer != 0 : number == 90 ? answer == 0 : answer == 17038;
  }

  // As the ordinary user nobody (from this machine): count connections that open number at
  // port and start its request with bytes of a record that announces announced bytes (its
  // last fragment); they stay open in held. How many could be opened.
  int stallAsNobody(int port, int number, int count, uint32_t announced, size_t bytes,
                    std::vector<std::unique_ptr<ZqStream>>& held) {
    const int opened = askAs(cluster, NOBODY, NOBODY, [&] {
      std::vector<char> record(4 + bytes, 'x');
      const uint32_t mark = htonl(0x80000000u | announced);
      memcpy(record.data(), &mark, 4);
      int n = 0;
      for (int i = 0; i < count; ++i) {
        SocketConnection* c = connectTcp(port);
        if (c == nullptr) continue;
        auto s = std::make_unique<ZqStream>(c);
        s->setTimeout(20);
        if (!sendHeader(*s, number, true, ZqStream::CURRENT_VERSION, host, host)) continue;
        // Refused part way: the write fails, the connection stays held all the same.
        if (c->write(record.data(), static_cast<unsigned>(record.size())) > 0) ++n;
        held.push_back(std::move(s));
      }
      return n;
    });
    // The cluster's directories as the fixture made them (askAs narrows them).
    chmod(dir.c_str(), 0755);
    chmod((dir + "/munge").c_str(), 0755);
    return opened;
  }

  int scheddStream = 0, negotiatorStream = 0, masterStream = 0;
};

// nobody opens 530 connections to a number that reads its request first, each announcing
// 4,096 bytes and bringing 3: root's requests to the job queue daemon, the negotiator and the
// master are answered all the same, nobody's requests beyond its share are closed at once,
// and a held one is closed within the deadline fitted to its size, not the 300 s of the
// transaction.
TEST_F(Doors, OneUsersStalledRequestsLeaveRoomForEveryoneElse) {
  const struct {
    const char* daemon;
    int port;
    int number;
    const char* log;
  } cases[] = {{"job queue daemon", scheddStream, 31, "SchedLog"},
               {"negotiator", negotiatorStream, 35, "NegotiatorLog"},
               {"master", masterStream, 71, "MasterLog"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    std::vector<std::unique_ptr<ZqStream>> held;
    const auto began = std::chrono::steady_clock::now();
    stallAsNobody(c.port, c.number, 530, 4096, 3, held);
    ASSERT_FALSE(held.empty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rootServed(c.port)) << "root's request " << i;
    EXPECT_TRUE(within(10, [&] { return log(c.log).find("user nobody, closed: too many connections of the user") != std::string::npos; }));
    // The first stalled request got a slot; it ends within its deadline (10 s and a second per
    // 64 KiB announced), with some room for a loaded machine.
    const int left = 40 - static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - began).count());
    EXPECT_TRUE(closedWithin(*held.front(), std::max(left, 1)))
        << "a stalled request held its connection past its deadline";
    EXPECT_TRUE(within(10, [&] {
      return log(c.log).find("closed: its request did not arrive") != std::string::npos;
    }));
  }
}

// nobody sends records of a number that reads its request first, each but the last byte:
// four that announce nearly 64 MiB are refused at once, and more connections of records
// within the number's bound than nobody's share of the bytes read ahead allows are closed
// once the share is taken. The daemon's resident memory stays within bounds, and root is
// served meanwhile.
TEST_F(Doors, LongRequestRecordsDoNotTakeTheDaemonsMemory) {
  const struct {
    const char* daemon;
    int port;
    int number;
    const char* program;
    const char* log;
  } cases[] = {{"job queue daemon", scheddStream, 31, "Zorq_schedd", "SchedLog"},
               {"negotiator", negotiatorStream, 35, "Zorq_negotiator", "NegotiatorLog"},
               {"master", masterStream, 71, "Zorq_master", "MasterLog"}};
  const uint32_t nearly64MiB = 64 * 1024 * 1024 - 8;
  const uint32_t bound = NetProcess::REQUEST_AHEAD_BYTES;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    const pid_t pid = std::string(c.program) == "Zorq_master" ? master->pid() : daemonPid(c.program);
    ASSERT_GT(pid, 0);
    const long before = residentKiB(pid);
    ASSERT_GT(before, 0);
    {
      std::vector<std::unique_ptr<ZqStream>> held;
      stallAsNobody(c.port, c.number, 4, nearly64MiB, nearly64MiB - 1, held);
      EXPECT_TRUE(within(10, [&] {
        return log(c.log).find("user nobody, closed: its request is longer than") != std::string::npos;
      }));
      // Eight records just within the bound, each but its last byte: the user's share of the
      // bytes read ahead is four of them.
      stallAsNobody(c.port, c.number, 8, bound, bound - 1, held);
      EXPECT_TRUE(within(10, [&] {
        return log(c.log).find("user nobody, closed: the user's requests being read take the user's share") !=
               std::string::npos;
      })) << nobodyLines(log(c.log));
      EXPECT_TRUE(rootServed(c.port));
      const long during = residentKiB(pid);
      EXPECT_LT(during - before, 48 * 1024) << "resident " << before << " KiB before, " << during << " KiB after";
    }
    EXPECT_TRUE(rootServed(c.port));
    EXPECT_LT(residentKiB(pid) - before, 48 * 1024);
  }
}

// The master's job queue daemon list (15) carries no request: a sender of the earlier
// exchange that ends no record after its opening is answered at once, and one that ends an
// empty record gets the same answer.
TEST_F(Doors, TheJobQueueDaemonListIsAnsweredWithoutARequest) {
  for (bool endsRecord : {false, true}) {
    SCOPED_TRACE(endsRecord ? "an empty record" : "no record");
    SocketConnection* conn = connectTcp(masterStream);
    ASSERT_NE(conn, nullptr);
    ZqStream s(conn);
    s.setTimeout(20);
    ASSERT_TRUE(sendHeader(s, 15, true, ZqStream::CURRENT_VERSION, host, host));
    if (endsRecord) {
      s.encode();
      ASSERT_TRUE(s.endofrecord(1));
    }
    const auto began = std::chrono::steady_clock::now();
    s.decode();
    Element* e = nullptr;
    EXPECT_TRUE(Element::route_decode(s, e) && e != nullptr);
    Element::free_elem(e);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace e2e
