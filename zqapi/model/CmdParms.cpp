#include "lib/model/CmdParms.h"

#include <cstdint>

const ParmField<RemoteCmdParms> RemoteCmdParms::fields[] = {
    {SPEC_RemoteOrigHost, "OrigHostName", &RemoteCmdParms::origHost},
    {SPEC_RemoteSocketPort, "SocketPort", &RemoteCmdParms::socketPort},
    {SPEC_RemoteOrigCluster, "OrigCluster", &RemoteCmdParms::origCluster},
    {SPEC_RemoteOrigSchedd, "OrigSchedd", &RemoteCmdParms::origSchedd},
    {SPEC_RemoteTargetCluster, "TargetCluster", &RemoteCmdParms::targetCluster},
    {SPEC_RemoteInboundSchedd, "InboundSchedd", &RemoteCmdParms::inboundSchedd},
    {SPEC_RemoteIssuedCommand, "IssuedCommand", &RemoteCmdParms::issuedCommand},
    {SPEC_RemoteTargetHost, "TargetHost", &RemoteCmdParms::targetHost},
    {SPEC_None, nullptr, &RemoteCmdParms::socketPort},
};
ZQ_PARM_FIELDS_BODY(RemoteCmdParms, ParmRecord)

string RemoteCmdParms::queryDebugHeader() const {
  string out = "[";
  out += origHost;
  out += "]->[";
  out += origCluster;
  out += ":";
  out += origSchedd;
  out += "]->[";
  out += targetCluster;
  out += ":";
  out += inboundSchedd;
  out += "]";
  if (targetHost.length() > 0) {
    out += "->[";
    out += targetHost;
    out += "]";
  }
  return out;
}

const ParmField<CmdParms> CmdParms::fields[] = {
    {SPEC_CmdType, "CmdType", &CmdParms::cmdType},
    {SPEC_CmdNumber, "CmdNumber", &CmdParms::cmdNumber},
    {SPEC_CmdUid, "Uid", &CmdParms::uid},
    {SPEC_CmdUserName, "UserName", &CmdParms::userName},
    {SPEC_CmdRequestTime, "RequestTime", &CmdParms::requestTime},
    {SPEC_CmdIntegrity, "Integrity", &CmdParms::integrity},
    {SPEC_None, nullptr, &CmdParms::cmdType},
};
ZQ_PARM_FIELDS_BODY_CHILDREN(CmdParms, ParmRecord)

namespace {
constexpr const char* kRemoteLabel = "CmdParms remote envelope";
}

CmdParms::~CmdParms() {
  if (remote_) remote_->rel_ref(kRemoteLabel);
}

int CmdParms::routeChildren(ZqStream& stream) {
  return remote_ == nullptr || routeChild(stream, SPEC_CmdRemote, remote_);
}

int CmdParms::decode(ZQ_Specification spec, ZqStream& stream) {
  if (spec == SPEC_CmdRemote) return decodeChild(stream, remote_, kRemoteLabel);
  return ParmRecord::decode(spec, stream);
}

void CmdParms::setRemote(RemoteCmdParms* envelope) {
  if (envelope) envelope->get_ref(kRemoteLabel);
  if (remote_) remote_->rel_ref(kRemoteLabel);
  remote_ = envelope;
}

void CmdParms::describeChildren(string& out) const {
  if (remote_ == nullptr) return;
  out += remote_->dataText();
}

namespace {

// FNV-1a over the text, from a given basis.
uint64_t fnv(const string& text, uint64_t basis) {
  uint64_t hash = basis;
  for (int k = 0; k < text.length(); ++k) {
    hash ^= static_cast<unsigned char>(text.data()[k]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The record's text with its integrity words left out.
string integrityText(CmdParms& parms) {
  Vector<unsigned> kept;
  parms.integrity.assign(&kept);
  string text = parms.dataText();
  kept.assign(&parms.integrity);
  return text;
}

void digest(const string& text, Vector<unsigned>& words) {
  const uint64_t first = fnv(text, 0xcbf29ce484222325ULL);
  const uint64_t second = fnv(text, first ^ 0x9e3779b97f4a7c15ULL);
  words.resize(0);
  words.insert(static_cast<unsigned>(first >> 32));
  words.insert(static_cast<unsigned>(first));
  words.insert(static_cast<unsigned>(second >> 32));
  words.insert(static_cast<unsigned>(second));
}

}  // namespace

void enCryptData(CmdParms* parms, Vector<unsigned>& words) {
  if (parms == nullptr) return;
  digest(integrityText(*parms), words);
}

int verifyIntegrity(CmdParms& parms) {
  Vector<unsigned> expected;
  digest(integrityText(parms), expected);
  if (expected.size() != parms.integrity.size()) return 0;
  for (int k = 0; k < expected.size(); ++k)
    if (expected[k] != parms.integrity[k]) return 0;
  return 1;
}

const ParmField<StepSelectParms> StepSelectParms::fields[] = {
    {SPEC_SelectUsers, "Users", &StepSelectParms::users},
    {SPEC_SelectHosts, "Hosts", &StepSelectParms::hosts},
    {SPEC_SelectSteps, "Steps", &StepSelectParms::steps},
    {SPEC_SelectJobs, "Jobs", &StepSelectParms::jobs},
    {SPEC_None, nullptr, &StepSelectParms::users},
};
ZQ_PARM_FIELDS_BODY(StepSelectParms, CmdParms)

int StepSelectParms::fill(Vector<string>& list, const char* const* items) {
  list.resize(0);
  if (items == nullptr) return 0;
  for (; *items; ++items) {
    if (**items == '\0') {
      list.resize(0);
      return -1;
    }
    list.insert(string(*items));
  }
  return 0;
}
