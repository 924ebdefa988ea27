/*
 * Carries the answers to commands: a common record with code, host, job and messages, and kinds
 * that add their own data to it. Most additions are rows in a fields table, while the version
 * string and the machine are routed by hand. In those hand-written cases the parent's part goes
 * out first and the extra value after it, and a specification the class does not know is passed to
 * the parent.
 */
#include "lib/model/ReturnData.h"

#include <cstdio>

#include "lib/model/Grallix.h"
#include "lib/thread/Clock.h"

// Stamped with the wall clock when the object is made; decoding or inserting the timestamp field
// replaces it.
ReturnData::ReturnData() : timestamp(Clock::current()->wall_s()) {}

const ParmField<ReturnData> ReturnData::fields[] = {
    {SPEC_ReturnRc, "rc", &ReturnData::rc},
    {SPEC_ReturnDestHostName, "desthostname", &ReturnData::desthostname},
    {SPEC_ReturnJobId, "jobid", &ReturnData::jobId},
    {SPEC_ReturnSocketPort, "socketport", &ReturnData::socketport},
    {SPEC_ReturnCmd, "cmd", &ReturnData::cmd},
    {SPEC_ReturnType, "type", &ReturnData::type},
    {SPEC_ReturnFlags, "flags", &ReturnData::flags},
    {SPEC_ReturnTimestamp, "timestamp", &ReturnData::timestamp},
    {SPEC_ReturnMessages, "messages", &ReturnData::messages},
    {SPEC_ReturnSourceSchedd, "sourceschedd", &ReturnData::sourceSchedd},
    {SPEC_None, nullptr, &ReturnData::rc},
};
ZQ_PARM_FIELDS_BODY(ReturnData, ParmRecord)

string ReturnData::membersText() const {
  // The fixed buffer bounds the first part of the text, since snprintf cuts at its size. The
  // messages can be of any length and are therefore appended to the string afterwards.
  char head[256];
  snprintf(head, sizeof head,
           "ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, "
           "cmd = %d flags = %d timestamp = %lld\nmessages = ",
           rc, desthostname.data(), socketport, type, cmd, flags,
           static_cast<long long>(timestamp));
  string out = head;
  out += messages;
  out += "\n";
  return out;
}

const ParmField<ModifyReturnData> ModifyReturnData::fields[] = {
    {SPEC_ModifyReturnTexts, "Texts", &ModifyReturnData::texts},
    {SPEC_ModifyReturnInts, "Codes", &ModifyReturnData::codes},
    {SPEC_ModifyReturnTexts2, "MoreTexts", &ModifyReturnData::moreTexts},
    {SPEC_None, nullptr, &ModifyReturnData::texts},
};
ZQ_PARM_FIELDS_BODY(ModifyReturnData, ReturnData)

int QMclusterReturnData::encode(ZqStream& stream) {
  return HeldReturnData::encode(stream) && route_variable(stream, SPEC_QMclusterReturnVersion);
}

Element* QMclusterReturnData::fetch(ZQ_Specification spec) {
  if (spec == SPEC_QMclusterReturnVersion) return Element::allocate_string(version);
  return HeldReturnData::fetch(spec);
}

// Returns 0 for a null value or one that is not a string, leaving the version as it was.
int QMclusterReturnData::do_insert(ZQ_Specification spec, Element* value) {
  if (spec != SPEC_QMclusterReturnVersion) return HeldReturnData::do_insert(spec, value);
  if (value == nullptr || value->type() != KIND_String) return 0;
  value->to_string(version);
  return 1;
}

namespace {
constexpr const char* kGxLabel = "QgxReturnData machine";
}

QgxReturnData::~QgxReturnData() { setMachine(nullptr); }

void QgxReturnData::setMachine(GxMachine* m) {
  // The new machine is referenced before the old one is released. Setting the machine already held
  // would otherwise drop its last reference and leave a dangling pointer.
  if (m) m->get_ref(kGxLabel);
  if (machine_) machine_->rel_ref(kGxLabel);
  machine_ = m;
}

// The number, a word telling whether a machine follows, then its positional form.
int QgxReturnData::encode(ZqStream& stream) {
  if (!ReturnData::encode(stream)) return 0;
  int number = SPEC_QgxReturnMachine;
  int present = machine_ != nullptr;
  return stream.route(number) && stream.route(present) &&
                 (!present || machine_->routeFastPath(stream))
             ? 1
             : 0;
}

int QgxReturnData::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec != SPEC_QgxReturnMachine) return ReturnData::decode(spec, stream);
  int present = 0;
  if (!stream.route(present)) return 0;
  // A 0 means the sender had no machine, so one held from before is released too.
  if (present == 0) {
    setMachine(nullptr);
    return 1;
  }
  // The sender writes 0 or 1, so another number means the stream is damaged.
  if (present != 1) return 0;
  // A machine already held is read into in place; a new one goes through setMachine to get its
  // reference.
  if (machine_ == nullptr) setMachine(new GxMachine);
  return machine_->routeFastPath(stream);
}

const ParmField<QclassReturnData> QclassReturnData::fields[] = {
    {SPEC_QclassReturnNames, "ClassNames", &QclassReturnData::classNames},
    {SPEC_QclassReturnMaxSlots, "MaxSlots", &QclassReturnData::maxSlots},
    {SPEC_QclassReturnFreeSlots, "FreeSlots", &QclassReturnData::freeSlots},
    {SPEC_QclassReturnConstraints, "Constraints", &QclassReturnData::constraints},
    {SPEC_QclassReturnLocalNames, "LocalClassNames", &QclassReturnData::localClassNames},
    {SPEC_None, nullptr, &QclassReturnData::classNames},
};
ZQ_PARM_FIELDS_BODY(QclassReturnData, ReturnData)
