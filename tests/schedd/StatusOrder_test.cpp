// A machine's status reports on a step (63, and 158 up the fan-out), run in the job queue
// daemon object of the test's process: the machine sends its next report only once it has the
// answer to the last, so a report must have gone through the step's life cycle by the time
// its answer is written, else a later report taken on another connection can be applied
// before it (a Ready applied after the Running that followed it).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/stream/StreamConnection.h"
#include "schedd/dispatch/StatusUpdate.h"
#include "tests/schedd/InProcessSchedd.h"

using namespace dispatchtest;

namespace {

// The request's bytes to read; the first write (the answer) calls seen first.
class WatchedConnection : public MemoryConnection {
 public:
  WatchedConnection(const std::vector<char>& bytes, std::function<void()> seen)
      : MemoryConnection(bytes.data(), unsigned(bytes.size())), seen_(std::move(seen)) {}
  int write(const void* buffer, unsigned length) override {
    if (seen_) {
      seen_();
      seen_ = nullptr;
    }
    return MemoryConnection::write(buffer, length);
  }

 private:
  std::function<void()> seen_;
};

class StatusOrder : public InProcessSchedd {
 public:
  // Runs T from machine m on the request write puts in one record; the int answered (-9 when
  // none was) and, in codeAtAnswer, machine 0's code of r when the answer was written.
  template <class T>
  int run(ScheddStep* r, ZqMachine* m, const std::function<bool(ZqStream&)>& write, int& codeAtAnswer) {
    ZqStream out(new MemoryConnection);
    out.encode();
    if (!write(out) || !out.endofrecord(1)) return -9;
    std::vector<char> bytes = static_cast<MemoryConnection*>(out.connection())->written();
    codeAtAnswer = -1;
    auto* c = new WatchedConnection(bytes, [&] { codeAtAnswer = code(r, 0); });
    ZqStream in(c);
    in.setRouteFlag(0x42000000u | 63u);
    in.decode();
    in.skiprecord();
    T tx(in, m);
    tx.do_command();
    std::vector<char> reply = c->written();
    if (reply.empty()) return -9;
    ZqStream back(new MemoryConnection(reply.data(), unsigned(reply.size())));
    back.decode();
    back.skiprecord();
    int answer = -9;
    return back.route(answer) ? answer : -9;
  }
};

// 158: a machine's status (63 is TestNode::routeReport), gathered up the fan-out.
bool gatheredReport(ZqStream& s, const std::string& step, ZqMachine* m, int code) {
  Step::MachineList list;
  list.associations.insert_last(new Step::MachineList::AttributedAssociation(m));
  Status* st = list.associations.last->elem->attribute;
  st->state_code = code;
  st->machineName = m->name();
  string id(step.c_str());
  int when = 1700000100;
  return s.route(id) && s.route(when) && list.route(s);
}

TEST_F(StatusOrder, AReportIsAppliedBeforeItIsAnswered) {
  struct Case {
    const char* name;
    std::function<int(StatusOrder&, ScheddStep*, ZqMachine*, int, int&)> send;
  } cases[] = {
      {"JobStatus (63)",
       [](StatusOrder& t, ScheddStep* r, ZqMachine* m, int code, int& seen) {
         const std::string id = r->id().data();
         return t.run<StatusUpdateInboundTransaction>(
             r, m, [&](ZqStream& s) { return TestNode::routeReport(s, id, m->name().data(), code); }, seen);
       }},
      {"HierarchicalStatusCmd (158)",
       [](StatusOrder& t, ScheddStep* r, ZqMachine* m, int code, int& seen) {
         const std::string id = r->id().data();
         return t.run<HierarchicalStatusUpdateInboundTransaction>(
             r, m, [&](ZqStream& s) { return gatheredReport(s, id, m, code); }, seen);
       }},
  };
  start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScheddStep* r = stepIn(Step::PENDING, {nodeName(0)});
    auto* m = dynamic_cast<ZqMachine*>(Machine::get_machine(nodeName(0).c_str()));
    ASSERT_NE(m, nullptr);
    // Ready, then the Running the machine sends once Ready is answered: each is in the step
    // when its answer goes, and the step ends Running.
    int seen = -1;
    EXPECT_EQ(k.send(*this, r, m, Status::READY, seen), 1);
    EXPECT_EQ(seen, Status::READY);
    EXPECT_EQ(k.send(*this, r, m, Status::RUNNING, seen), 1);
    EXPECT_EQ(seen, Status::RUNNING);
    EXPECT_EQ(code(r, 0), Status::RUNNING);
    EXPECT_EQ(state(r), Step::RUNNING);
    r->rel_stepRef("test");
  }
}

}  // namespace
