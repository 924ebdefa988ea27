/*
 * Holds and routes what is kept of a step in one cluster: state, dispatch time, machine set and
 * two map buffers. The stream's route flag decides what encode writes, and decode takes the same
 * fields back one at a time by number, while the fast path sends a fixed sequence without numbers.
 * Both reading paths go through storedMachines before they touch the machine set. The attribute
 * owns its buffers and holds a counted reference on its cluster, which the setters and the
 * destructor give back.
 */
#include "schedd/daemon/ZmClusterAttribute.h"

#include "lib/model/Job.h"
#include "zqapi/log/Debug.h"

namespace {

bool tracing_refs() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MUSTER); }

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing. An
// empty trace frees silently.
void free_buffer(datum*& buffer, const char* trace) {
  if (buffer == nullptr) return;
  if (*trace) dprintfx(D_MUSTER, "%s", trace);
  delete[] buffer->dptr;
  delete buffer;
  buffer = nullptr;
}

// A buffer field: its number, then the bytes as XDR opaque data.
int route_buffer(ZqStream& stream, ZQ_Specification spec, datum* buffer, const char* where) {
  // The number goes out first because decode is handed it as spec; read_buffer therefore reads the
  // bytes alone.
  int number = spec;
  int ok = stream.route(number) && stream.route(buffer);
  Context::trace_route(ok, spec, where);
  return ok;
}

// Reads a buffer field. It replaces the buffer held only once it was read whole, so that a
// broken stream never leaves a cluster looking chosen.
int read_buffer(ZqStream& stream, datum*& buffer) {
  auto* received = new datum{nullptr, 0};
  if (!stream.route(received, ZmClusterAttribute::MAX_MAP_BYTES)) {
    free_buffer(received, "");
    return 0;
  }
  free_buffer(buffer, "");
  buffer = received;
  return 1;
}

}  // namespace

ZmClusterAttribute::~ZmClusterAttribute() {
  free_buffer(jobMap, "SA: Freeing job map buffer.\n");
  free_buffer(credentialMap, "SA: Freeing cred map buffer.\n");
  mCluster(nullptr);
}

Context* ZmClusterAttribute::createNew() { return new ZmClusterAttribute; }

void ZmClusterAttribute::mCluster(ZqMCluster* cluster) {
  static const char* const label = "void ZmClusterAttribute::mCluster(ZqMCluster*)";
  // The new reference is taken before the old one is released: setting the cluster already held
  // must not let its count reach zero in between.
  if (cluster) cluster->get_ref(label);
  if (cluster_) cluster_->rel_ref(label);
  cluster_ = cluster;
}

void ZmClusterAttribute::setJobMap(datum* buffer) {
  // Without this test, handing back the buffer already held would free it and then keep the
  // dangling pointer.
  if (buffer == jobMap) return;
  free_buffer(jobMap, "SA: Freeing job map buffer.\n");
  jobMap = buffer;
}

void ZmClusterAttribute::setCredentialMap(datum* buffer) {
  if (buffer == credentialMap) return;
  free_buffer(credentialMap, "SA: Freeing cred map buffer.\n");
  credentialMap = buffer;
}

int ZmClusterAttribute::encode(ZqStream& stream) {
  static const char* const where = "virtual int ZmClusterAttribute::encode(ZqStream&)";
  const RouteFlag_t flag = stream.routeFlag();
  if (flag == Step::QUERY_ANSWER_ROUTE) return route_variable(stream, SPEC_ClusterAttributeMachines, where);
  // Other routes write nothing and still report success, so the record around this one goes on.
  if (flag != Job::STORE_ROUTE) return 1;
  int ok = route_variable(stream, SPEC_ClusterAttributeState, where) &&
           route_variable(stream, SPEC_ClusterAttributeMachines, where) &&
           route_variable(stream, SPEC_ClusterAttributeDispatchTime, where);
  // The maps go to the store only: the credential map is no business of a query.
  if (ok && jobMap) ok = route_buffer(stream, SPEC_ClusterAttributeJobMap, jobMap, where);
  // A map that is not held is left out altogether, not sent empty. After a restart jobMap then
  // stays null and selected() still answers 0.
  if (ok && credentialMap)
    ok = route_buffer(stream, SPEC_ClusterAttributeCredentialMap, credentialMap, where);
  return ok;
}

void ZmClusterAttribute::storedMachines(ZqStream& stream) {
  // The machines came from other clusters' central managers: read back from the store after
  // a restart, this process knows them by name only once it has taken them in again.
  machines.allocateUnlocated = stream.isDecoding() && stream.routeFlag() == Job::STORE_ROUTE;
}

int ZmClusterAttribute::decode(ZQ_Specification spec, ZqStream& stream) {
  switch (spec) {
    case SPEC_ClusterAttributeJobMap: return read_buffer(stream, jobMap);
    case SPEC_ClusterAttributeCredentialMap: return read_buffer(stream, credentialMap);
    case SPEC_ClusterAttributeMachines: {
      storedMachines(stream);
      // Points at the member, so the machines are read into the attribute's own set and there is
      // no element to free, unlike the integers below.
      Element* set = &machines;
      return Element::route_decode(stream, set);
    }
    case SPEC_ClusterAttributeState:
    case SPEC_ClusterAttributeDispatchTime: {
      Element* value = nullptr;
      if (!Element::route_decode(stream, value)) return 0;
      long wide = 0;
      int ok = value != nullptr && value->to_int64(wide);
      // Freed before the result is tested, so a value that does not convert is released too.
      Element::free_elem(value);
      if (!ok) return 0;
      // The state is an int but arrives as a wider integer. A value such as 4294967297 would be
      // cut to 1 by the cast; it fails the read instead and the old state stays.
      if (spec == SPEC_ClusterAttributeDispatchTime)
        dispatchTime = wide;
      else if (wide >= INT32_MIN && wide <= INT32_MAX)
        state = static_cast<int>(wide);
      else
        return 0;
      return 1;
    }
    default: return Context::decode(spec, stream);
  }
}

Element* ZmClusterAttribute::fetch(ZQ_Specification spec) {
  switch (spec) {
    case SPEC_ClusterAttributeState: return Element::allocate_int(state);
    case SPEC_ClusterAttributeMachines: return &machines;
    case SPEC_ClusterAttributeDispatchTime: return Element::allocate_int64(dispatchTime);
    default:
      report_fetch_null(spec, "virtual Element* ZmClusterAttribute::fetch(ZQ_Specification)");
      return nullptr;
  }
}

int ZmClusterAttribute::insert(ZQ_Specification spec, Element* value) {
  if (value) {
    if (spec == SPEC_StepState) {
      value->to_int(state);
    } else if (spec == SPEC_ClusterAttributeDispatchTime) {
      long wide = 0;
      // Converted through a local, so a value that is no integer leaves the dispatch time as it
      // was.
      if (value->to_int64(wide)) dispatchTime = wide;
    }
    // Released for every spec, even one that set nothing; the caller must not use the value
    // afterwards.
    value->deallocate();
  }
  return 1;
}

int ZmClusterAttribute::routeFastPath(ZqStream& stream) {
  storedMachines(stream);
  // Without field numbers, both ends depend on this exact order.
  return stream.route(state) && stream.route(dispatchTime) && machines.routeFastPath(stream);
}

int ZmClusterAttribute::get_ref(const char* label) {
  int count = Context::get_ref(label);
  if (tracing_refs())
    dprintfx(D_ALWAYS, "+REF(ZQCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", count,
             label ? label : "NULL");
  return count;
}

int ZmClusterAttribute::rel_ref(const char* label) {
  // Only the returned count and the label are used after this call, since the release may have
  // been the last.
  int count = Context::rel_ref(label);
  if (tracing_refs())
    dprintfx(D_ALWAYS, "-REF(ZQCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", count,
             label ? label : "NULL");
  return count;
}

bool ZmClusterAttribute::moveMachineToFront(ZqMachine* machine) {
  if (machine == nullptr) return false;
  MachineSet::cursor_t cursor = nullptr;
  MachineSet::AttributedAssociation* first = machines.associations.next(cursor);
  if (first == nullptr) return false;
  if (first->object == machine) return true;
  if (!machines.find(*machine, cursor)) return false;
  // The entry itself moves, so its references on the machine and the status stay as they are.
  MachineSet::AttributedAssociation* entry = cursor->elem;
  // The entry was read from the cursor before this unlinks it. With machines A, B, C and a call
  // for C, the set becomes C, A, B.
  machines.associations.delete_elem(entry, cursor);
  machines.associations.insert_first(entry);
  return true;
}
