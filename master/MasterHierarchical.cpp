#include "master/MasterHierarchical.h"

#include <cstdio>

#include "lib/hier/Hierarchical.h"
#include "lib/trans/Machine.h"
#include "master/Master.h"
#include "zqapi/log/Debug.h"

namespace {

// How long a child or the originator is given per exchange.
constexpr int kTimeoutS = 30;

const char* who(InboundTransAction& t) {
  if (t.peer()) return t.peer()->name().data();
  return t.identity().host.length() ? t.identity().host.data() : "an unknown sender";
}

int answer(ZqStream& s, int value) {
  s.encode();
  return s.route(value) && s.endofrecord(1);
}

string localName() { return Master::theMaster ? Master::theMaster->localName() : string(); }

int masterPort() { return Master::theMaster ? Master::theMaster->netprocessStreamPort() : 9616; }

// "name 0xcode (text), ..." for a log line.
string listed(const std::vector<std::pair<string, int>>& failures) {
  string list;
  for (const auto& [machine, failure] : failures) {
    char code[16];
    snprintf(code, sizeof code, " 0x%x (", failure);
    string text;
    if (list.length()) list += ", ";
    list += machine;
    list += code;
    list += HierarchicalData::hicErrorString(failure, text);
    list += ")";
  }
  return list;
}

}  // namespace

void MasterHierarchicalMessageIn::do_command() {
  dprintfx(D_ENTRY, "@@@ HierarchicalMessage\n");
  ZqStream& s = stream();
  s.decode();
  HierarchicalCommunique c;
  if (!c.route(s) || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "HierarchicalMessage: a communique from %s cannot be read; it is dropped.\n",
             who(*this));
    status = 0;
    return;
  }
  const string me = localName();
  const char* why = nullptr;
  if (!c.fromTree(identity().machine))
    why = "the sender is neither the originator nor a node of the fan-out";
  else if (!c.addressedTo(me.data()))
    why = "the communique is not addressed to this machine";
  if (why) {
    dprintfx(D_ALWAYS, "HierarchicalMessage: a hierarchical %s from %s is refused: %s.\n",
             c.data->type_name(), who(*this), why);
    answer(s, -1);
    status = 0;
    return;
  }
  // The sender hears that the node was reached before the node works.
  if (!answer(s, 1)) {
    status = 0;
    return;
  }
  const int own = c.data->deliver(c);
  const auto failures = hierarchical::forward(c, own, masterPort(), kTimeoutS);
  status = 1;
  if (failures.empty()) return;
  dprintfx(D_ALWAYS, "HierarchicalMessage: the failures of a hierarchical %s for %s: %s.\n",
           c.data->type_name(), c.originator.data(), listed(failures).data());
  if (!hierarchical::reportToOriginator(c, failures, masterPort(), kTimeoutS))
    dprintfx(D_ALWAYS, "HierarchicalMessage: the failures of a hierarchical %s could not be reported to %s.\n",
             c.data->type_name(), c.originator.data());
}

void MasterHierarchicalFailureIn::do_command() {
  dprintfx(D_ENTRY, "@@@ HierarchicalFailure\n");
  ZqStream& s = stream();
  s.decode();
  HierarchicalCommunique c;
  if (!c.routeFailure(s) || !c.data || !s.skiprecord()) {
    dprintfx(D_ALWAYS, "HierarchicalFailure: a failure report from %s cannot be read; it is dropped.\n",
             who(*this));
    status = 0;
    return;
  }
  const char* why = nullptr;
  if (!c.fromTree(identity().machine))
    why = "the sender is neither the originator nor a node of the fan-out";
  else if (Machine::nameCompare(c.originator.data(), localName().data()) != 0)
    why = "this machine is not the fan-out's originator";
  if (why) {
    dprintfx(D_ALWAYS, "HierarchicalFailure: a failure report of a hierarchical %s from %s is refused: %s.\n",
             c.data->type_name(), who(*this), why);
    answer(s, -1);
    status = 0;
    return;
  }
  status = answer(s, 1) ? 1 : 0;
  dprintfx(D_ALWAYS, "HierarchicalFailure: a hierarchical %s failed on: %s.\n", c.data->type_name(),
           listed(c.data->errors).data());
  c.data->reportFailure();
}
