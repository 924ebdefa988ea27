// What Zorq_schedd serves to the starters of a step (88 the job with that step, 59 the
// executable, 81 the credential): a job of two steps is started, step 0 on 127.0.0.2 and
// step 1 on 127.0.0.3, and test starters ask from those addresses, each proven as its own
// machine. Only the machine of a step gets that step's records, or may end it with an MPICH
// error (166); every other request is refused as for an unknown step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/model/Credential.h"
#include "lib/object/Element.h"
#include "tests/schedd/DispatchFixture.h"

using namespace dispatchtest;

namespace {

// A stream to the daemon's port from the loopback address `from`, opened as number with the
// header and proof naming that address as the sending host; null when it cannot be opened.
std::unique_ptr<ZqStream> from(const std::string& address, int port, int number) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &self.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return nullptr;
  }
  // This machine is "localhost" to the cluster; the others are named by their addresses.
  const std::string host = address == "127.0.0.1" ? "localhost" : address;
  auto s = std::make_unique<ZqStream>(
      new SocketConnection(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
  s->setTimeout(10);
  if (!sendHeader(*s, number, true, ZqStream::CURRENT_VERSION, host)) return nullptr;
  return s;
}

bool sendId(ZqStream& s, const std::string& id) {
  s.encode();
  string sid(id.c_str());
  return s.route(sid) && s.endofrecord(1);
}

// 88: the ids of the steps of the job answered; {"refused"} for an answer 0, {"broken"} when
// the exchange broke.
std::vector<std::string> askJob(const std::string& address, int port, const std::string& id) {
  auto s = from(address, port, 88);
  if (!s || !sendId(*s, id)) return {"broken"};
  s->decode();
  int ack = -1;
  if (!s->route(ack) || !s->skiprecord()) return {"broken"};
  if (ack == 0) return {"refused"};
  s->setRouteFlag(0x25000058);
  Element* e = nullptr;
  if (!Element::route_decode(*s, e)) return {"broken"};
  std::vector<std::string> ids;
  if (auto* job = dynamic_cast<Job*>(e)) {
    UiLink<Step>* link = nullptr;
    for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link))
      ids.push_back(st->id().data());
  }
  Element::free_elem(e);
  s->skiprecord();
  s->encode();
  int one = 1;
  s->route(one);
  s->endofrecord(1);
  return ids;
}

// 59: the file's bytes; "status 0" for an answer 0; "nothing" when no answer came.
std::string askExecutable(const std::string& address, int port, const std::string& id) {
  auto s = from(address, port, 59);
  if (!s || !sendId(*s, id)) return "broken";
  s->decode();
  int code = -1;
  if (!s->route(code)) return "nothing";
  if (code == 0) return "status 0";
  if (!s->skiprecord()) return "broken";
  char tmpl[] = "/tmp/zq_exe_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "broken";
  unlink(tmpl);
  int64_t size = 0;
  string why;
  std::string bytes = "broken";
  if (SpoolFileTransfer::receive(*s, fd, size, why) > 0) {
    bytes.assign(static_cast<size_t>(size), '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(size)) bytes = "broken";
  }
  close(fd);
  return bytes;
}

// 81: the user name of the credential answered; "nothing" when none came.
std::string askCredential(const std::string& address, int port, const std::string& id) {
  auto s = from(address, port, 81);
  if (!s || !sendId(*s, id)) return "broken";
  s->decode();
  s->setRouteFlag(0x25000051);
  Element* e = nullptr;
  if (!Element::route_decode(*s, e)) return "nothing";
  std::string user = "not a credential";
  if (auto* c = dynamic_cast<Credential*>(e)) user = c->userName.data();
  Element::free_elem(e);
  return user;
}

// 166: the step id and the error message; nothing comes back. False when it was not sent.
bool sendTerminate(const std::string& address, int port, const std::string& id) {
  auto s = from(address, port, 166);
  if (!s) return false;
  s->encode();
  string sid(id.c_str()), text("the MPICH task failed");
  return s->route(sid) && s->route(text) && s->endofrecord(1);
}

class StarterRequests : public StepDispatch {};

TEST_F(StarterRequests, OnlyTheMachineOfAStepGetsThatStepsRecords) {
  steps = 2;
  start(2);
  nodes(2);
  const std::string step0 = submitted();
  const std::string step1 = step0.substr(0, step0.size() - 1) + "1";
  ASSERT_EQ(startOrderOn(0, {nodeName(0)}), 1);
  ASSERT_EQ(startOrderOn(1, {nodeName(1)}), 1);
  ASSERT_TRUE(daemon->waitOutput("ZQ: Step " + step1 + ": state change Idle(old)->Idle(cur)->Pending(new)", 10));
  const std::string exe = exeBytes(job->number, 0);
  struct Case {
    const char* what;
    std::string address, step;
    bool served;
  } cases[] = {
      {"the step's own machine", nodeName(0), step0, true},
      {"the other step's machine", nodeName(1), step0, false},
      {"its machine asking for another step", nodeName(0), step1, false},
      {"a machine of the cluster that runs no step", "127.0.0.1", step0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(askJob(k.address, port, k.step),
              k.served ? std::vector<std::string>{k.step} : std::vector<std::string>{"refused"});
    EXPECT_EQ(askExecutable(k.address, port, k.step), k.served ? exe : "nothing");
    EXPECT_EQ(askCredential(k.address, port, k.step), k.served ? me() : "nothing");
  }
  EXPECT_TRUE(daemon->waitOutput("SEND_JOB_STEP: Step " + step0 + " (Pending) requested by " +
                                     nodeName(1), 5));
  EXPECT_TRUE(daemon->waitOutput("SEND_CREDENTIALS: Step " + step1, 5));
  // An unknown step: 88 answers 0, 59 and 81 nothing.
  EXPECT_EQ(askJob(nodeName(0), port, step0 + "9"), std::vector<std::string>{"refused"});
  EXPECT_EQ(askExecutable(nodeName(0), port, step0 + "9"), "nothing");
  EXPECT_EQ(askCredential(nodeName(0), port, step0 + "9"), "nothing");
  // The executable gone from the spool: status 0 and no file.
  char name[64];
  snprintf(name, sizeof name, "/job%06d.ickpt.0", job->jobQueueKey);
  ASSERT_EQ(unlink((spool + name).c_str()), 0);
  EXPECT_EQ(askExecutable(nodeName(0), port, step0), "status 0");
  EXPECT_TRUE(daemon->waitOutput("SEND_EXECUTABLE: Step " + step0 + " cannot find executable.", 5));

  // An MPICH starter's fatal error removes the step, only from a machine of the step: the
  // other step's machine is refused, the step's own sends the remove order down the fan-out.
  ASSERT_TRUE(sendTerminate(nodeName(1), port, step0));
  EXPECT_TRUE(daemon->waitOutput("MPICH_TERMINATE: Step " + step0 + " (Pending) requested by " +
                                     nodeName(1), 5));
  EXPECT_TRUE(gotBy(HierJobCmd::SUB_TYPE, 53).empty());
  ASSERT_TRUE(sendTerminate(nodeName(0), port, step0));
  EXPECT_TRUE(within(10, [&] { return gotBy(HierJobCmd::SUB_TYPE, 53).count(0) == 1; }));
  EXPECT_TRUE(daemon->waitOutput("ZQ: Step " + step0 + ": state change Idle(old)->Pending(cur)->Remove Pending(new)", 5));
  EXPECT_EQ(gotBy(HierJobCmd::SUB_TYPE, 53).count(1), 0u);
}

}  // namespace
