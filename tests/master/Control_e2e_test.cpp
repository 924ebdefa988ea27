// The administrator's control request (71) at a running master: only an administrator, proven
// by the transport, is obeyed; the answer comes before the verb; drain, resume, suspend,
// flush, class drain and dump logs reach the daemons of the master's own machine in the
// receivers and with the bodies of the verbs; stop ends the master, reconfig rereads, recycle
// re-executes it; -n keeps drain, resume and dump logs at home.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>

#include "lib/model/AdminParms.h"
#include "lib/model/ZqCluster.h"
#include "lib/util/SimpleVector.h"
#include "tests/master/LocalDaemons.h"
#include "tests/master/MasterFixture.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/util/CmRecord.h"
#include "zqapi/net/Socket.h"

namespace {

using namespace zqtest;

// Sends a control request; the int answered, -1 when none came, -2 without a connection.
// claimed: the user name the request claims (the master goes by the proven one).
int control(int port, int code, const std::vector<std::string>& words = {},
            const std::string& claimed = "") {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -2;
  ZqStream s(c);
  if (!sendHeader(s, 71, true)) return -1;
  auto* request = new CtlParms;
  request->get_ref("test");
  request->code = code;
  request->userName = claimed.c_str();
  for (const std::string& w : words) request->words.insert(string(w.c_str()));
  s.encode();
  Element* e = request;
  const bool sent = Element::route_element(s, e) && s.endofrecord(1);
  request->rel_ref("test");
  if (!sent) return -1;
  s.decode();
  int answer = -7;
  return s.route(answer) ? answer : -1;
}

class MasterControl : public MasterProgram {
 protected:
  void startWith(const std::string& extra, Args args = {"-f"}) {
    configure(extra);
    ASSERT_TRUE(startMaster(args));
    ASSERT_TRUE(within(20, [&] { return listening(masterPort); }));
  }
};

TEST_F(MasterControl, ANonAdministratorIsRefusedAndNothingIsSent) {
  startWith("ZORQ_ADMIN = operator\n");
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  // A request that claims to come from an administrator is still the proven user's.
  for (int code : {CtlParms::CTL_DRAIN, CtlParms::CTL_STOP})
    EXPECT_EQ(control(masterPort, code, {}, "operator"), -1) << code;
  EXPECT_EQ(control(masterPort, CtlParms::CTL_DRAIN), -1);
  EXPECT_TRUE(logged("Only the Zorqen administrator is permitted to issue control commands.", 3));
  EXPECT_EQ(count(log(), "Got DRAIN command"), 0u);
  EXPECT_TRUE(master->running());
  EXPECT_TRUE(local.got().empty());
}

TEST_F(MasterControl, OrdersReachTheLocalDaemonsInTheirOrder) {
  startWith("");
  ASSERT_GT(pidOf("Zorq_startd"), 0);
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  // Each step: the request, then what arrives (in order across both daemons).
  const struct {
    int code;
    std::vector<std::string> words;
    std::vector<std::string> arrive;
    const char* verb;
  } steps[] = {
      {CtlParms::CTL_DRAIN, {}, {"startd 45", "schedd 45"}, "DRAIN"},
      {CtlParms::CTL_DRAIN_SCHEDD, {}, {"schedd 45"}, "DRAINSCHEDD"},
      {CtlParms::CTL_DRAIN_STARTD, {}, {"startd 45"}, "DRAINSTARTD"},
      {CtlParms::CTL_RESUME, {}, {"startd 46", "schedd 46"}, "RESUME"},
      {CtlParms::CTL_RESUME_SCHEDD, {}, {"schedd 46"}, "RESUMESCHEDD"},
      {CtlParms::CTL_SUSPEND, {}, {"startd 48"}, "SUSPEND"},
      {CtlParms::CTL_FLUSH, {}, {"startd 47"}, "FLUSH"},
      {CtlParms::CTL_DRAIN_CLASS, {"small", "batch"}, {"startd 85 small batch"}, "DRAINCLASS"},
      {CtlParms::CTL_RESUME_CLASS, {"avodadures"}, {"startd 86 avodadures"}, "RESUMECLASS"},
      {CtlParms::CTL_CAPTURE, {"nightly"}, {"startd 61 nightly"}, "CAPTURE"},
      {CtlParms::CTL_DUMPLOGS, {}, {"schedd 170", "startd 170"}, "DUMPLOGS"},
  };
  size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.verb);
    ASSERT_EQ(control(masterPort, step.code, step.words), 0);
    EXPECT_TRUE(logged(std::string("Got ") + step.verb + " command from \"root\" with uid = 0"));
    ASSERT_TRUE(local.waitCount(seen + step.arrive.size()));
    // Each daemon's queue delivers on its own thread: the arrival order across the two is
    // not the sending order.
    const std::vector<std::string> got = local.got();
    std::multiset<std::string> arrived(got.begin() + seen, got.end());
    EXPECT_EQ(arrived, std::multiset<std::string>(step.arrive.begin(), step.arrive.end()));
    seen = got.size();
  }
  // Unknown codes and an empty class list: answered, logged, nothing sent.
  for (int code : {int(CtlParms::CTL_PURGE), int(CtlParms::CTL_VERSION), 42})
    EXPECT_EQ(control(masterPort, code), 0) << code;
  EXPECT_TRUE(logged("Got unknown command from \"root\" with uid = 0", 3));
  EXPECT_EQ(control(masterPort, CtlParms::CTL_DRAIN_CLASS), 0);
  EXPECT_TRUE(logged("Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD"));
  // A last order shows that nothing else was queued meanwhile.
  ASSERT_EQ(control(masterPort, CtlParms::CTL_FLUSH), 0);
  ASSERT_TRUE(local.waitCount(seen + 1));
  EXPECT_EQ(local.got().size(), seen + 1);
  EXPECT_EQ(local.got().back(), "startd 47");
}

// With -n the daemons are in their slots but not started: drain, resume and dump logs stay
// at home, the other orders still go.
TEST_F(MasterControl, WithoutDaemonsOnlyTheOrdersThatNeedNoneGo) {
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  startWith("", {"-f", "-n"});
  for (int code : {CtlParms::CTL_DRAIN, CtlParms::CTL_RESUME, CtlParms::CTL_DUMPLOGS,
                   CtlParms::CTL_SUSPEND})
    ASSERT_EQ(control(masterPort, code), 0) << code;
  ASSERT_TRUE(local.waitCount(1));
  ASSERT_EQ(control(masterPort, CtlParms::CTL_FLUSH), 0);
  ASSERT_TRUE(local.waitCount(2));
  EXPECT_EQ(local.got(), (std::vector<std::string>{"startd 48", "startd 47"}));
}

TEST_F(MasterControl, StopReconfigAndRecycle) {
  startWith("", {"-f", "-d"});
  const pid_t schedd = pidOf("Zorq_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_TRUE(event("Zorq_schedd", "start", schedd));
  const pid_t startd = pidOf("Zorq_startd");
  ASSERT_GT(startd, 0);
  EXPECT_EQ(cmdline(startd), (Args{"Zorq_startd", "-f", "-d", "-c", cluster.comm()}));

  // RECONFIG rereads and passes SIGHUP on.
  ASSERT_EQ(control(masterPort, CtlParms::CTL_RECONFIG), 0);
  EXPECT_TRUE(event("Zorq_schedd", "hup", schedd));

  // RECYCLE: the daemons stop, the master runs its program again with -r; the new image's
  // child ends the old process and starts the daemons afresh.
  ASSERT_EQ(control(masterPort, CtlParms::CTL_RECYCLE), 0);
  EXPECT_TRUE(event("Zorq_schedd", "term", schedd));
  const int status = master->waitExit(30);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const pid_t again = pidOf("Zorq_schedd", 2);
  ASSERT_GT(again, 0);
  ASSERT_TRUE(event("Zorq_schedd", "start", again));
  // The new master is the new daemon's parent.
  std::string stat = readFile("/proc/" + std::to_string(again) + "/stat");
  pid_t newMaster = 0;
  {
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    in >> state >> newMaster;
  }
  ASSERT_GT(newMaster, 1);
  extraPids.push_back(newMaster);
  EXPECT_EQ(cmdline(newMaster), (Args{"Zorq_master", "-r"}));
  ASSERT_TRUE(within(20, [&] { return listening(masterPort); }));
  // The re-executed master has only -r: the execute-node daemon runs without -d now.
  const pid_t startd2 = pidOf("Zorq_startd", 2);
  ASSERT_GT(startd2, 0);
  EXPECT_EQ(cmdline(startd2), (Args{"Zorq_startd", "-f", "-c", cluster.comm()}));

  // STOP: answered, then the new master ends and takes its daemons with it.
  ASSERT_EQ(control(masterPort, CtlParms::CTL_STOP), 0);
  EXPECT_TRUE(logged("Master shutting down now."));
  EXPECT_TRUE(event("Zorq_schedd", "term", again));
  EXPECT_TRUE(within(30, [&] { return !alive(newMaster); }));
}

// The save-log failure notice (121) is mailed once per configuration.
TEST_F(MasterControl, ASaveLogFailureIsMailedOncePerConfiguration) {
  startWith("");
  auto notice = [&] {
    SocketConnection* c = connectTcp(masterPort);
    ASSERT_NE(c, nullptr);
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, 121, true));
    s.encode();
    ASSERT_TRUE(s.endofrecord(1));
  };
  const std::string text = "2512-434 There is an error attempting to write to the SAVELOG directory.";
  notice();
  ASSERT_TRUE(within(20, [&] { return count(mail(), text) == 1; }));
  notice();
  ASSERT_TRUE(logged("Transaction 121 with localhost ended", 2));
  ASSERT_TRUE(master->signal(SIGHUP));
  ASSERT_TRUE(logged("Leaving Master::init_params"));
  notice();
  ASSERT_TRUE(logged("Transaction 121 with localhost ended", 3));
  EXPECT_TRUE(within(20, [&] { return count(mail(), text) == 2; })) << mail();
}

// A machine that runs neither a job queue daemon nor an execute-node daemon tells the
// negotiator so (169, both flags 0) at every configuration.
TEST_F(MasterControl, AMachineWithoutDaemonsTellsTheNegotiatorAtEveryConfiguration) {
  std::mutex m;
  std::vector<std::string> got;
  FakePeer negotiator(
      [&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        // The acting central manager's master also asks for the job queue daemons (14).
        if ((h.route_flag & 0xFFFFFF) != 169) return;
        int startd = -1, schedd = -1;
        s.decode();
        const bool ok = s.route(startd) && s.route(schedd);
        std::lock_guard<std::mutex> g(m);
        got.push_back(std::to_string(h.route_flag & 0xFFFFFF) + (ok ? " " : " bad ") +
                      std::to_string(startd) + " " + std::to_string(schedd));
      },
      negotiatorPort);
  ASSERT_TRUE(negotiator.ready());
  // The negotiator's port is taken by the fake: no start-up checks (-n).
  startWith("STARTD_RUNS_HERE = false\nSCHEDD_RUNS_HERE = false\n", {"-f", "-n"});
  auto count169 = [&] {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  };
  ASSERT_TRUE(within(20, [&] { return count169() >= 1; }));
  ASSERT_TRUE(master->signal(SIGHUP));
  ASSERT_TRUE(within(20, [&] { return count169() >= 2; }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(got, (std::vector<std::string>{"169 0 0", "169 0 0"}));
}

// The scheduler type (51): requesters before protocol 90 get backfill as 101 unless
// preemption is full.
TEST_F(MasterControl, TheSchedulerTypeIsAnsweredByTheRequestersProtocol) {
  auto ask = [&](int version) {
    std::vector<int> out;
    SocketConnection* c = connectTcp(masterPort);
    if (c == nullptr) return out;
    ZqStream s(c);
    if (!sendHeader(s, 51, true, version)) return out;
    s.decode();
    for (int i = 0; i < 2; ++i) {
      int spec = 0, value = -1;
      Element* e = nullptr;
      if (!s.route(spec) || !Element::route_decode(s, e) || e == nullptr) return out;
      e->to_int(value);
      Element::free_elem(e);
      out.push_back(spec);
      out.push_back(value);
    }
    int end = 0;
    if (s.route(end)) out.push_back(end);
    return out;
  };
  const struct {
    const char* preemption;
    int version;
    int type;
  } cases[] = {{"no_adapter", 89, 101}, {"no_adapter", 191, 1}, {"full", 89, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preemption) + " " + std::to_string(c.version));
    startWith(std::string("SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = ") + c.preemption +
              "\n", {"-f", "-n"});
    const int preemption = std::string(c.preemption) == "full" ? ZqCluster::PREEMPT_FULL : ZqCluster::PREEMPT_NO_ADAPTER;
    EXPECT_EQ(ask(c.version), (std::vector<int>{17038, c.type, 17080, preemption, 4001}));
    ASSERT_TRUE(master->signal(SIGTERM));
    expectExit(0);
  }
}

// The job queue daemons the negotiator reports up (14) are handed out (15), the public ones
// only, starting one further on at every request; an unknown host is passed over.
TEST_F(MasterControl, ThePublicJobQueueDaemonsAreHandedOutInTurn) {
  FakePeer negotiator(
      [&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        if ((h.route_flag & 0xFFFFFF) != 14) return;
        s.skiprecord();
        s.encode();
        for (const std::string& name : {std::string("localhost"), std::string("nowhere.invalid"),
                                        std::string("private"), host}) {
          Element* e = Element::allocate_string(name.c_str());
          Element::route_element(s, e);
          Element::free_elem(e);
        }
        Element* end = Element::allocate_int(0);
        Element::route_element(s, end);
        Element::free_elem(end);
        s.endofrecord(1);
      },
      negotiatorPort);
  ASSERT_TRUE(negotiator.ready());
  admin = cluster.writeFile("Zorq_admin",
                            "default: type = user\ndefault: type = group\ndefault: type = class\n"
                            "localhost: type = machine\n\tschedd_host = true\n"
                            "private: type = machine\n" +
                                host + ": type = machine\n\tschedd_host = true\n");
  // The negotiator's port is the fake's: no start-up checks (-n).
  startWith("MACHINE_LIST = localhost private " + host + "\n", {"-f", "-n"});
  ASSERT_TRUE(logged("Received 3 active schedds from central manager."));
  auto handOut = [&] {
    std::vector<std::string> out;
    SocketConnection* c = connectTcp(masterPort);
    if (c == nullptr) return out;
    ZqStream s(c);
    if (!sendHeader(s, 15, true)) return out;
    s.encode();
    if (!s.endofrecord(1)) return out;
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return out;
    SimpleVector<string> names;
    if (e->to_vector(names))
      for (int i = 0; i < names.size(); ++i) out.push_back(names[i].data());
    Element::free_elem(e);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(handOut(), (Names{"localhost", host}));
  EXPECT_EQ(handOut(), (Names{host, "localhost"}));
  EXPECT_EQ(handOut(), (Names{"localhost", host}));
}

// A protocol reset (36) is passed to the local daemons with its host and version.
TEST_F(MasterControl, AProtocolResetIsPassedOnToTheLocalDaemons) {
  startWith("");
  ASSERT_GT(pidOf("Zorq_startd"), 0);
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  SocketConnection* c = connectTcp(masterPort);
  ASSERT_NE(c, nullptr);
  {
    ZqStream s(c);
    ASSERT_TRUE(sendHeader(s, 36, true));
    string h("localhost");
    int version = 150;
    s.encode();
    ASSERT_TRUE(s.route(h) && s.route(version) && s.endofrecord(1));
  }
  ASSERT_TRUE(local.waitCount(2));
  const std::vector<std::string> got = local.got();
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"startd 36 localhost 150", "schedd 36 localhost 150"}));
}

// What masters, negotiators and the machine's own daemons send, sent by an ordinary user, is
// refused at the door and changes nothing: no handler runs, nothing is passed on to the local
// daemons, the negotiator is not recycled and a heartbeat datagram is not taken. The same
// retiring notice and heartbeat from root, a daemon of the cluster, are heard.
TEST_F(MasterControl, DaemonOnlyNumbersAreRefusedToAnOrdinaryUser) {
  startWith("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\n");
  ASSERT_GT(pidOf("Zorq_negotiator"), 0);
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  // More than one heartbeat interval of acting: a retiring notice would recycle the negotiator.
  ASSERT_TRUE(logged("Queuing heartbeats.", 2));
  // number as a daemon of this machine names it; the one int answered.
  auto ask = [&](int n) {
    SocketConnection* c = connectTcp(masterPort);
    if (c == nullptr) return -2;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, n, true, ZqStream::CURRENT_VERSION, host)) return -1;
    s.encode();
    string name(host.c_str());
    int version = 150;
    // 36 carries a host and a version, 66 and 67 a host; the others nothing.
    if ((n == 36 || n == 66 || n == 67) && !s.route(name)) return -1;
    if (n == 36 && !s.route(version)) return -1;
    if (!s.endofrecord(1)) return -1;
    s.decode();
    int answer = -9;
    return s.route(answer) ? answer : -1;
  };
  // A heartbeat datagram (68) with a fresh credential of the sending thread's user.
  auto heartbeat = [&] {
    auto* mem = new MemoryConnection;
    ZqStream s(mem);
    TransHeader h;
    h.route_flag = 68;
    h.host = host.c_str();
    h.destination = "localhost";
    h.port = masterDgramPort;
    h.nonce = string(static_cast<long long>(time(nullptr)) * 1000000);
    string why;
    if (munge_make_credential(datagram_payload(h), h.token, why) != 0) return 1;
    if (!(write_trans_header(s, h, why) && s.endofrecord(1))) return 2;
    InternetSocket* u = InternetSocket::sender(AF_INET, why);
    if (u == nullptr) return 3;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(masterDgramPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto& bytes = mem->written();
    u->sendTo(bytes.data(), bytes.size(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    delete u;
    return 0;
  };
  const uid_t nobody = 65534;
  for (int n : {36, 66, 67, 68, 69, 70, 94, 102, 103, 121})
    EXPECT_EQ(askAs(cluster, nobody, nobody, [&] { return ask(n); }), int(DOOR_REFUSED)) << n;
  EXPECT_EQ(askAs(cluster, nobody, nobody, heartbeat), 0);
  ASSERT_TRUE(logged("transaction 68 (CMheartbeat) from " + host + ", user nobody, refused", 2));
  EXPECT_EQ(servedFor(log(), "nobody"), std::set<int>{});
  EXPECT_EQ(count(log(), "Recycling "), 0u);
  EXPECT_EQ(count(log(), "Received CMheartbeat from machine"), 0u);
  // Root's retiring notice recycles the negotiator and its heartbeat is taken.
  ask(70);
  EXPECT_TRUE(logged("Recycling " + standin + " due to retiring alternate central manager " + host));
  ASSERT_EQ(heartbeat(), 0);
  EXPECT_TRUE(logged("Received CMheartbeat from machine = " + host));
  EXPECT_TRUE(local.got().empty()) << "nothing was passed on to the local daemons";
}

// A request that stops after its first fragment's header holds no lock, whatever its number:
// the control request (71) and every other number that runs under the execution lock have
// their request read whole by the frame first, so the job queue daemon list (15, which takes
// the lock) is handed out meanwhile.
TEST_F(MasterControl, AHalfSentRequestOfAnyNumberKeepsNoOtherSenderWaiting) {
  startWith("");
  auto handOut = [&] {
    SocketConnection* c = connectTcp(masterPort);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(60);
    if (!sendHeader(s, 15, true)) return false;
    s.encode();
    if (!s.endofrecord(1)) return false;
    s.decode();
    Element* e = nullptr;
    const bool got = Element::route_decode(s, e) && e != nullptr;
    Element::free_elem(e);
    return got;
  };
  EXPECT_EQ(numbersThatHoldTheLock(masterPort, 188, handOut), std::vector<int>{});
}

// A recycle whose program is gone: the exec error is logged, the daemons are already stopped
// and the master ends with 0.
TEST_F(MasterControl, ARecycleThatCannotExecuteEndsTheMaster) {
  const std::string copy = dir + "/Zorq_master";
  ASSERT_EQ(system(("cp " + build + "/master/Zorq_master " + copy).c_str()), 0);
  startWith("MASTER = " + copy + "\n");
  const pid_t schedd = pidOf("Zorq_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(unlink(copy.c_str()), 0);
  ASSERT_EQ(control(masterPort, CtlParms::CTL_RECYCLE), 0);
  expectExit(0);
  EXPECT_TRUE(logged("Error: Exec of \"Zorq_master\" on \"" + host +
                     "\" failed - errno = 2. Zorqen will be terminated."));
  EXPECT_TRUE(event("Zorq_schedd", "term", schedd, 1));
  EXPECT_EQ(count(log(), "Zorq_schedd started"), 1u);
}

}  // namespace

namespace {

// Sends transaction number with one string (none when body is null) from "localhost".
bool sendNamed(int port, int number, const char* body) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return false;
  ZqStream s(c);
  if (!sendHeader(s, number, true)) return false;
  s.encode();
  string name = body ? body : "";
  return (body == nullptr || s.route(name)) && s.endofrecord(1);
}

}  // namespace

// A machine without a central-manager role takes the central manager a master announces for
// itself: its record names it and its local daemons are told. A master may announce only
// itself, and only a daemon of this machine may report a time-out.
TEST_F(MasterControl, AnAnnouncedCentralManagerIsRecordedAndPassedToTheLocalDaemons) {
  const std::string logDir = dir + "/log";
  ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
  startWith("CENTRAL_MANAGER_LIST = 127.0.0.2\nLOG = " + logDir + "\n");
  ASSERT_GT(pidOf("Zorq_schedd"), 0);
  ASSERT_GT(pidOf("Zorq_startd"), 0);
  LocalDaemons local(startdPort, scheddPort);
  ASSERT_TRUE(local.startd.ready() && local.schedd.ready());
  auto record = [&] {
    string name;
    return read_cm_rec(logDir.c_str(), name) == 0 ? std::string(name.data()) : "(none)";
  };
  EXPECT_EQ(record(), "(none)");
  const struct {
    int number;
    const char* body;
    const char* logs;
    std::string record;
    std::vector<std::string> arrive;
  } cases[] = {
      {67, "127.0.0.9", "CM_NOTIFY: refused: machine localhost announced 127.0.0.9", "(none)", {}},
      {66, "127.0.0.2", "CM_TIMEOUT: refused from machine localhost", "(none)", {}},
      {67, "localhost", "Switching central manager to localhost", "localhost",
       {"startd 67 localhost", "schedd 67 localhost"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logs);
    ASSERT_TRUE(sendNamed(masterPort, c.number, c.body));
    ASSERT_TRUE(logged(c.logs));
    ASSERT_TRUE(logged("Transaction " + std::to_string(c.number) + " with localhost ended",
                       c.number == 67 ? (c.arrive.empty() ? 1 : 2) : 1));
    if (!c.arrive.empty()) {
      ASSERT_TRUE(local.waitCount(seen + c.arrive.size()));
    }
    // Each daemon has a queue of its own: the two arrive in either order.
    std::vector<std::string> got = local.got();
    std::multiset<std::string> now(got.begin() + seen, got.end());
    EXPECT_EQ(now, std::multiset<std::string>(c.arrive.begin(), c.arrive.end()));
    seen = got.size();
    EXPECT_EQ(record(), c.record);
  }
}
