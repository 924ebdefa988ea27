/*
 * Maps checkpoint request members to specification codes and adds the parts that are objects of
 * their own, the limit and the credential. Plain members go through the field tables; the objects
 * are handled in routeChildren, decode and describeChildren, and each decode passes codes it does
 * not know to its base class.
 */
#include "lib/model/CkptParms.h"

const ParmField<CkptParms> CkptParms::fields[] = {
    {SPEC_CkptParmsStepId, "StepId", &CkptParms::stepId},
    {SPEC_CkptParmsRequesterHost, "RequesterHost", &CkptParms::requesterHost},
    {SPEC_CkptParmsWaitPort, "WaitPort", &CkptParms::waitPort},
    {SPEC_CkptParmsPrivileged, "Privileged", &CkptParms::privileged},
    {SPEC_CkptParmsType, "CkptType", &CkptParms::ckpt_type},
    {SPEC_CkptParmsWait, "Wait", &CkptParms::wait},
    {SPEC_None, nullptr, &CkptParms::stepId},
};
ZQ_PARM_FIELDS_BODY_CHILDREN(CkptParms, CmdParms)

int CkptParms::routeChildren(ZqStream& stream) {
  return routeChild(stream, SPEC_CkptParmsLimit, &limit);
}

int CkptParms::decode(ZQ_Specification spec, ZqStream& stream) {
  // The limit is a member and not a pointer, so it is filled where it stands.
  if (spec == SPEC_CkptParmsLimit) return decodeInPlace(stream, limit);
  return CmdParms::decode(spec, stream);
}

const char* CkptParms::typeName(int type) {
  static const char* const names[] = {"none", "continue", "terminate", "hold",
                                      "vacate", "flush", "abort"};
  // The type indexes names directly, so the list must follow the order of the CKPT_ constants, and
  // a new type needs its name here. Values outside the range give "UNKNOWN".
  return type >= CKPT_NONE && type <= CKPT_ABORT ? names[type] : "UNKNOWN";
}

void CkptParms::describeChildren(string& out) const {
  CmdParms::describeChildren(out);
  out += "  Limit: ";
  parm_fields::appendValue(out, limit.hard);
  out += " ";
  parm_fields::appendValue(out, limit.soft);
  out += "\n";
}

const ParmField<DrovaneCkptParms> DrovaneCkptParms::fields[] = {
    {SPEC_DrovaneJobId, "DrovaneJobId", &DrovaneCkptParms::drovaneJobId},
    {SPEC_DrovaneCkptDir, "CkptDir", &DrovaneCkptParms::ckptDir},
    {SPEC_DrovaneLimitAbort, "LimitAbort", &DrovaneCkptParms::limitAbort},
    {SPEC_None, nullptr, &DrovaneCkptParms::drovaneJobId},
};
ZQ_PARM_FIELDS_BODY_CHILDREN(DrovaneCkptParms, CkptParms)

namespace {
constexpr const char* kCredentialLabel = "DrovaneCkptParms credential";
}

void DrovaneCkptParms::setCredential(Credential* owner) {
  // The new reference is taken before the old one is dropped, so setting the same credential again
  // cannot release it in between. Null just clears the member.
  if (owner) owner->get_ref(kCredentialLabel);
  if (credential_) credential_->rel_ref(kCredentialLabel);
  credential_ = owner;
}

int DrovaneCkptParms::routeChildren(ZqStream& stream) {
  // No credential counts as success: nothing is routed and the result is 1.
  return credential_ == nullptr || routeChild(stream, SPEC_DrovaneCredential, credential_);
}

int DrovaneCkptParms::decode(ZQ_Specification spec, ZqStream& stream) {
  // Unlike the limit, the credential is held by pointer, so decodeChild works on the pointer
  // itself.
  if (spec == SPEC_DrovaneCredential) return decodeChild(stream, credential_, kCredentialLabel);
  return CkptParms::decode(spec, stream);
}

// The credential shows only whose it is.
void DrovaneCkptParms::describeChildren(string& out) const {
  CkptParms::describeChildren(out);
  if (credential_ == nullptr) return;
  out += "  Owner: ";
  out += credential_->userName;
  out += "\n";
}
