/*
 * Turns the words of a control command line into a code and a word list, and names those codes.
 * setCtlParms matches the arguments against kKeywords, while the field tables tie specification
 * codes and printed names to the members of the two parameter classes.
 */
#include "lib/model/AdminParms.h"

const ParmField<CtlParms> CtlParms::fields[] = {
    {SPEC_CtlCode, "Code", &CtlParms::code},
    {SPEC_CtlWords, "Words", &CtlParms::words},
    {SPEC_None, nullptr, &CtlParms::code},
};
ZQ_PARM_FIELDS_BODY(CtlParms, CmdParms)

namespace {

// One accepted command form. A code of -1 means that the form cannot stand without words.
struct Keyword {
  const char* first;
  const char* second;  // null: one word
  int code;
  int withWords;  // the code when words follow the keyword; -1: none may follow
};

// "purge" and "capture" need their words (their code stands in withWords).
const Keyword kKeywords[] = {
    {"start", nullptr, CtlParms::CTL_START, -1},
    {"start", "drained", CtlParms::CTL_START_DRAINED, -1},
    {"stop", nullptr, CtlParms::CTL_STOP, -1},
    {"recycle", nullptr, CtlParms::CTL_RECYCLE, -1},
    {"reconfig", nullptr, CtlParms::CTL_RECONFIG, -1},
    {"drain", nullptr, CtlParms::CTL_DRAIN, -1},
    {"drain", "startd", CtlParms::CTL_DRAIN_STARTD, CtlParms::CTL_DRAIN_CLASS},
    {"drain", "schedd", CtlParms::CTL_DRAIN_SCHEDD, -1},
    {"flush", nullptr, CtlParms::CTL_FLUSH, -1},
    {"purge", nullptr, -1, CtlParms::CTL_PURGE},
    {"suspend", nullptr, CtlParms::CTL_SUSPEND, -1},
    {"resume", nullptr, CtlParms::CTL_RESUME, -1},
    {"resume", "startd", CtlParms::CTL_RESUME_STARTD, CtlParms::CTL_RESUME_CLASS},
    {"resume", "schedd", CtlParms::CTL_RESUME_SCHEDD, -1},
    {"capture", nullptr, -1, CtlParms::CTL_CAPTURE},
    {"version", nullptr, CtlParms::CTL_VERSION, -1},
    {"dumplogs", nullptr, CtlParms::CTL_DUMPLOGS, -1},
};

}  // namespace

// Keywords match without regard to case. A failure leaves code as it was, but words is cleared in
// every case, so old words never survive a call.
int CtlParms::setCtlParms(int argc, const char* const* argv, int index) {
  words.resize(0);
  if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) return -2;
  const char* keyword = argv[index];
  const char* second = index + 1 < argc ? argv[index + 1] : nullptr;
  // The two-word form wins over the one-word form of the same first word.
  const Keyword* match = nullptr;
  // The scan runs through the whole table, because "drain" comes before "drain startd" and
  // stopping at the first hit would miss the longer form.
  for (const Keyword& k : kKeywords) {
    if (stricmp(keyword, k.first) != 0) continue;
    if (k.second == nullptr) {
      if (match == nullptr) match = &k;
    } else if (second && stricmp(second, k.second) == 0) {
      match = &k;
    }
  }
  if (match == nullptr) return -2;
  // For "drain startd a b" the match has a second word, so words becomes a and b and the code
  // CTL_DRAIN_CLASS. Without a and b it is CTL_DRAIN_STARTD.
  int next = index + (match->second ? 2 : 1);
  for (int k = next; k < argc && argv[k]; ++k) words.insert(string(argv[k]));
  if (words.size() == 0) {
    if (match->code >= 0) {
      code = match->code;
      return 0;
    }
    // Only forms that need words get here: "purge" alone gives -1, "capture" alone -3.
    return match->withWords == CTL_PURGE ? -1 : -3;
  }
  // Extra words are refused: "drain foo" matches the one-word form, which allows none, and gives
  // -2.
  if (match->withWords < 0) {
    words.resize(0);
    return -2;
  }
  code = match->withWords;
  return 0;
}

// The names are not always the typed keywords: CTL_STOP gives "SHUTDOWN". Codes without a case,
// such as CTL_START, CTL_PURGE and CTL_VERSION, give "UNKNOWN".
const char* CtlParms::verbName(int c) {
  switch (c) {
    case CTL_STOP: return "SHUTDOWN";
    case CTL_RECYCLE: return "RECYCLE";
    case CTL_RECONFIG: return "RECONFIG";
    case CTL_DRAIN: return "DRAIN";
    case CTL_DRAIN_STARTD: return "DRAINSTARTD";
    case CTL_DRAIN_SCHEDD: return "DRAINSCHEDD";
    case CTL_DRAIN_CLASS: return "DRAINCLASS";
    case CTL_FLUSH: return "FLUSH";
    case CTL_SUSPEND: return "SUSPEND";
    case CTL_RESUME: return "RESUME";
    case CTL_RESUME_STARTD: return "RESUMESTARTD";
    case CTL_RESUME_SCHEDD: return "RESUMESCHEDD";
    case CTL_RESUME_CLASS: return "RESUMECLASS";
    case CTL_CAPTURE: return "CAPTURE";
    case CTL_DUMPLOGS: return "DUMPLOGS";
    default: return "UNKNOWN";
  }
}

const ParmField<ZqFairShareParms> ZqFairShareParms::fields[] = {
    {SPEC_FairShareOperation, "Operation", &ZqFairShareParms::operation},
    {SPEC_FairShareSaveDir, "SaveDir", &ZqFairShareParms::savedir},
    {SPEC_FairShareSaveFile, "SaveFile", &ZqFairShareParms::savefile},
    {SPEC_None, nullptr, &ZqFairShareParms::operation},
};
ZQ_PARM_FIELDS_BODY(ZqFairShareParms, CmdParms)
