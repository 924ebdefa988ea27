/*
 * Keeps the master's list of running job queue daemons and hands out the public ones in rotation.
 * A timer queues a request to the negotiator, and a complete, non-empty reply replaces the list
 * under its write lock. A client's request reads the list under the read lock, keeps the hosts
 * whose machine stanza allows it, and moves the starting host on by one public host each time.
 */
#include "master/ScheddList.h"

#include "lib/object/Element.h"
#include "lib/trans/Machine.h"
#include "lib/util/SimpleVector.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"

namespace {

// A job queue daemon is handed out when its machine's stanza says schedd_host.
bool isPublic(const string& host) {
  ZqStanza* st = ZqConfig::find_stanza(host.data(), ZQ_STANZA_MACHINE);
  if (st == nullptr) return false;
  const bool pub = st->get_bool("schedd_host", 0) != 0;
  // The lookup left us a reference to give back, so the flag is copied out before the stanza is
  // released.
  st->rel_ref();
  return pub;
}

}  // namespace

void ScheddHostTimer::IntervalAction() {
  if (Master* m = Master::theMaster) m->queueNegotiator(new GetActiveScheddsOutboundTransaction);
  const int ms = interval();
  // The wait doubles after each tick until it reaches LAST_MS: 1000 becomes 2000, then 4000, while
  // the cap allows it. An interval of zero or less, or one already at the cap, is left as it is.
  if (ms > 0 && ms <= LAST_MS - 1) update_interval(ms * 2 > LAST_MS ? LAST_MS : ms * 2);
}

// Any failure sets status to 0 and returns before the list is touched, so the master goes on with
// the hosts it had.
void GetActiveScheddsOutboundTransaction::do_command() {
  ZqStream* s = transactionStream();
  if (s == nullptr) {
    status = 0;
    return;
  }
  s->encode();
  // The request has no body: ending the record is what sends it, and only then is the stream
  // turned round to read.
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
  s->decode();
  std::vector<string> hosts;
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(*s, e) || e == nullptr) {
      dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
      status = 0;
      return;
    }
    // An integer element marks the end of the names. Its value is not used, and the rest of the
    // record is skipped.
    if (e->type() == KIND_Integer) {
      Element::free_elem(e);
      s->skiprecord();
      break;
    }
    string name;
    e->to_string(name);
    Element::free_elem(e);
    // An unknown host is passed over.
    if (Machine::find_machine(name.data()) != nullptr) hosts.push_back(name);
  }
  status = 1;
  // An empty answer counts as a success but leaves the earlier list in place.
  if (hosts.empty()) return;
  dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n",
           static_cast<int>(hosts.size()));
  if (Master* m = Master::theMaster) m->setActiveSchedds(hosts);
}

void Master::setActiveSchedds(const std::vector<string>& hosts) {
  static const char* const fn = "void Master::setActiveSchedds(SimpleVector<ZqMachine*>&)";
  lock_write(active_schedd_lock, fn, "active schedd list");
  active_schedds = hosts;
  lock_release(active_schedd_lock, fn, "active schedd list");
}

// Suppose the hosts are a, b and c, a led last time and b is not public. The search starts at b,
// settles on c and returns c, a; the next call starts at a again.
std::vector<string> Master::getActivePublicSchedds() {
  static const char* const fn = "Vector<String>* Master::getActivePublicSchedds()";
  std::vector<string> out;
  // Hand-outs do not overlap (the execution lock): the position is ours while we read.
  lock_read(active_schedd_lock, fn, "active schedd list");
  const int n = static_cast<int>(active_schedds.size());
  int start = next_public_schedd + 1;
  // This also covers an empty list: start is 0 and the loops below do not run, so there is no
  // division by zero.
  if (start >= n) start = 0;
  // If no host is public this stays -1, and the next call starts at the first host.
  next_public_schedd = -1;
  std::vector<bool> pub(n);
  // The flags are all read under one hold of the configuration lock, so they come from the same
  // configuration.
  config_read(ZqConfig::configLock(), fn);
  for (int i = 0; i < n; ++i) pub[i] = isPublic(active_schedds[i]);
  config_release(ZqConfig::configLock(), fn);
  for (int k = 0; k < n; ++k) {
    const int i = (start + k) % n;
    if (pub[i]) {
      next_public_schedd = i;
      break;
    }
  }
  if (next_public_schedd >= 0) {
    for (int k = 0; k < n; ++k) {
      const int i = (next_public_schedd + k) % n;
      if (pub[i]) out.push_back(active_schedds[i]);
    }
  }
  lock_release(active_schedd_lock, fn, "active schedd list");
  return out;
}

// Without a master the client still gets an answer, an empty array. Status is 1 only if the array
// was made, sent and its record ended.
void GetScheddListInboundTransaction::do_command() {
  dprintfx(D_ENTRY, "@@@ GetScheddListTx\n");
  Master* m = Master::theMaster;
  SimpleVector<string> hosts(0, 5);
  if (m)
    for (const string& h : m->getActivePublicSchedds()) hosts.insert(h);
  ZqStream& s = stream();
  s.encode();
  Element* array = Element::allocate_array(KIND_String, hosts);
  status = array && Element::route_element(s, array) && s.endofrecord(1) ? 1 : 0;
  Element::free_elem(array);
}
