/*
 * Turns the records of a job query into the texts and printed blocks of the long listing.
 * FormatAdapterRecord is the shared piece: the adapter list and the task instance call it for each
 * adapter and append its text at once, because the next call overwrites its static buffer. The
 * host tree takes its machines and fan-out from two globals, which must be filled before the walk
 * starts. With these globals and static buffers, the formatters must not run in several threads at
 * the same time.
 */
#include "commands/zqq/ValueFormatters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/ZqAdapter.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"

// DisplayStepHTreePreorder reads both of these as they stand: a machine's position in the array is
// its place in the tree, with the root at 0. With the fan-out still 0, only the machine at the
// start index is printed.
SimpleVector<ZQQ_MACH*> step_all_machines(0, 5);
int hic_fan_out = 0;

namespace {

// Holds the answer of FormatAdapterReqList. Its 1024 bytes are 1019 characters of text, the four
// of "...)" and the terminator, so this size and the 1019 in that method must change together.
char temp_buffer[1024];

const char* text(const char* t) { return t ? t : ""; }

}  // namespace

// Copies the text byte by byte and replaces each refused byte with four characters: an escape
// byte, 27, becomes \x1B. Bytes from 0x80 up pass unchanged unless also names them, so multibyte
// text stays readable. A null text gives an empty result.
std::string EscapeControls(const char* t, bool lines, const char* also) {
  std::string out;
  if (t == nullptr) return out;
  for (const char* p = t; *p; ++p) {
    // Without the unsigned cast, a byte above 0x7F could be negative where char is signed. It
    // would then count as below 0x20 and be escaped by mistake.
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool control = (c < 0x20 && c != '\t' && !(lines && c == '\n')) || c == 0x7F;
    if (control || (also && *also && strchr(also, c))) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The state is compared with a fixed word and with the library's own name for it, and each match
// is answered in the same form. Any other state comes back as the caller's own pointer, not a
// copy, so the result must not be freed.
const char* ShownMachineStatus(const char* status) {
  if (status == nullptr) return "";
  if (strcmpx(status, "SOME_RUNNING") == 0) return "RUNNING";
  if (strcmpx(status, Status::stateName(Status::SOME_RUNNING)) == 0)
    return Status::stateName(Status::RUNNING);
  return status;
}

void DisplayUsersJCF(Job* job) {
  if (job && strcmpx(job->jcfText.data(), "") != 0) {
    dprintfx(0x83, 14, 689, "================== Job %1$s ==================\n", job->name.data());
    // The file is the user's: nothing in it may drive the terminal that shows it.
    const std::string shown = EscapeControls(job->jcfText.data(), true);
    // The text goes in as an argument and not as the format, so a percent sign in the user's file
    // is printed as it stands.
    dprintfx(0x83, 14, 408, "%1$s", shown.c_str());
    return;
  }
  dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

// Builds at most one sentence: the state picks a chain of flag tests and the first flag that
// matches wins, so the order of the tests is their priority. A NOT_QUEUED step with both 0x20 and
// 0x80 set reports only the queue limit of the user. In any other state than NOT_QUEUED and IDLE
// the flags are not looked at.
char* GetNegotiatorMessage(Step* step) {
  if (step == nullptr) return strdup("\n");
  const char* user = "";
  if (step->job && step->job->credential().userName.length() > 0)
    user = step->job->credential().userName.data();
  else
    user = step->owner.data();
  StepVars& v = step->stepVars();
  const char* cls = v.className.data();
  const char* group = v.group.data();
  // Unsigned, so that the test of the top bit, 0x80000000, works on a plain 32-bit pattern without
  // sign extension.
  const uint32_t f = static_cast<uint32_t>(step->flags);
  string out;
  // The formats pick their arguments by position, so a message without names simply leaves both
  // out, and text() turns them into empty strings.
  auto say = [&](int number, const char* fmt, const char* a = nullptr, const char* b = nullptr) {
    dprintfToBuf(out, 0x83, 14, number, fmt, text(a), text(b));
  };
  if (step->state == Step::NOT_QUEUED) {
    if (f & 0x2000000u)
      say(182, "The Zorq_schedd daemon of the machine that schedules this job step is down.\n");
    else if (f & 0x40000000u)
      say(184, "This job step has a dependency which is not yet resolved.\n");
    else if ((v.flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) && v.rare.view().dstgDependency.length() > 0)
      say(831, "This job step has a data staging dependency which is not yet resolved.\n");
    else if (f & 0x20u)
      say(722, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
          user);
    else if (f & 0x40u)
      say(723, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n",
          group);
    else if (f & 0x80u)
      say(724,
          "User = %1$s has reached the maximum number of job steps allowed in the queue for "
          "class %2$s.\n",
          user, cls);
    else if (f & 0x20000000u)
      say(186,
          "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the "
          "queue.\n",
          user, group);
  } else if (step->state == Step::IDLE) {
    if (f & 0x80000000u)
      say(189,
          "The scheduling machine associated with this job step is at the max_jobs_scheduled "
          "limit.\n");
    else if (f & 0x4000000u)
      say(188, "Class = %1$s has reached the maximum number jobs allowed running.\n", cls);
    else if (f & 0x8000000u)
      say(190, "User = %1$s has reached the maximum number jobs allowed running.\n", user);
    else if (f & 0x10000000u)
      say(191, "Group = %1$s has reached the maximum number jobs allowed running.\n", group);
    else if (f & 0x2000u)
      say(725,
          "User = %1$s has reached the maximum number of job steps allowed running in class "
          "%2$s.\n",
          user, cls);
    else if (f & 0x400u)
      say(726, "Class = %1$s has reached the maximum number of total tasks allowed running.\n",
          cls);
    else if (f & 0x100u)
      say(727, "User = %1$s has reached the maximum number of total tasks allowed running.\n",
          user);
    else if (f & 0x200u)
      say(728, "Group = %1$s has reached the maximum number of total tasks allowed running.\n",
          group);
    else if (f & 0x800u)
      say(729,
          "User = %1$s has reached the maximum number of total tasks allowed running in class "
          "%2$s.\n",
          user, cls);
  }
  // No flag matched: the caller still gets a line end to print, and a heap text to free as in the
  // other cases.
  if (out.length() == 0) out = "\n";
  char* copy = strdup(out.data());
  if (copy == nullptr) OutOfMemory();
  return copy;
}

bool DetermineSwitchAdapterType::operator()(ZqAdapter* adapter) {
  // True lets the walk go on, so null entries and other kinds of adapter are passed over; false at
  // a switch adapter ends it.
  return !(adapter && adapter->isType(KIND_ZqSwitchAdapter));
}

namespace {

// Two parallel arrays: entry i of text is the default wording of catalog message number[i].
// Entries 0 to 2 are the user, system and total times, and 3 to 16 are the counters in the order
// of the array in displayUsage. A line moved in one place must move in all of them.
struct UsageLabels {
  const char* text[17];
  int number[17];
};

const UsageLabels kStarter = {
    {"  Starter User Time: %1$s.%2$6.6lld\n", "Starter System Time: %1$s.%2$6.6lld\n",
     " Starter Total Time: %1$s.%2$6.6lld\n", "     Starter maxrss: %1$lld\n",
     "      Starter ixrss: %1$lld\n", "      Starter idrss: %1$lld\n",
     "      Starter isrss: %1$lld\n", "     Starter minflt: %1$lld\n",
     "     Starter majflt: %1$lld\n", "      Starter nswap: %1$lld\n",
     "    Starter inblock: %1$lld\n", "    Starter oublock: %1$lld\n",
     "     Starter msgsnd: %1$lld\n", "     Starter msgrcv: %1$lld\n",
     "   Starter nsignals: %1$lld\n", "      Starter nvcsw: %1$lld\n",
     "     Starter nivcsw: %1$lld\n"},
    {504, 505, 506, 455, 456, 457, 458, 459, 460, 461, 462, 463, 464, 465, 466, 467, 468}};

const UsageLabels kStep = {
    {"     Step User Time: %1$s.%2$6.6lld\n", "   Step System Time: %1$s.%2$6.6lld\n",
     "    Step Total Time: %1$s.%2$6.6lld\n", "        Step maxrss: %1$lld\n",
     "         Step ixrss: %1$lld\n", "         Step idrss: %1$lld\n",
     "         Step isrss: %1$lld\n", "        Step minflt: %1$lld\n",
     "        Step majflt: %1$lld\n", "         Step nswap: %1$lld\n",
     "       Step inblock: %1$lld\n", "       Step oublock: %1$lld\n",
     "        Step msgsnd: %1$lld\n", "        Step msgrcv: %1$lld\n",
     "      Step nsignals: %1$lld\n", "         Step nvcsw: %1$lld\n",
     "        Step nivcsw: %1$lld\n"},
    {507, 508, 509, 469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479, 480, 481, 482}};

void timeLine(const UsageLabels& l, int i, int64_t sec, int64_t usec) {
  std::string s = format_time(static_cast<double>(sec));
  // The precision of 6 pads the microseconds with zeros, so 1500 prints as .001500 and not as
  // .1500, which would read as a hundred times more.
  dprintfx(0x83, 14, l.number[i], l.text[i], s.c_str(), static_cast<long long>(usec));
}

void displayUsage(const UsageLabels& l, const rusage64& u) {
  timeLine(l, 0, u.ru_utime_sec, u.ru_utime_usec);
  timeLine(l, 1, u.ru_stime_sec, u.ru_stime_usec);
  // Added in 64 bits: seconds near the 32-bit limit must not wrap.
  int64_t usec = u.ru_utime_usec + u.ru_stime_usec;
  int64_t sec = u.ru_utime_sec + u.ru_stime_sec;
  // One carry is enough as long as each part is below a million: 700000 + 600000 = 1300000 becomes
  // one more second and 300000 microseconds.
  if (usec >= 1000000) {
    usec -= 1000000;
    sec += 1;
  }
  timeLine(l, 2, sec, usec);
  const int64_t counters[14] = {u.ru_maxrss, u.ru_ixrss,  u.ru_idrss,  u.ru_isrss,   u.ru_minflt,
                                u.ru_majflt, u.ru_nswap,  u.ru_inblock, u.ru_oublock, u.ru_msgsnd,
                                u.ru_msgrcv, u.ru_nsignals, u.ru_nvcsw, u.ru_nivcsw};
  // Counter i belongs to label 3 + i, because the three time lines come first.
  for (int i = 0; i < 14; ++i)
    dprintfx(0x83, 14, l.number[3 + i], l.text[3 + i], static_cast<long long>(counters[i]));
}

}  // namespace

void display_rusage_starter(const rusage64& usage) { displayUsage(kStarter, usage); }
void display_rusage_step(const rusage64& usage) { displayUsage(kStep, usage); }

void FormatCpuList(ZQQ_TASK_CPU** cpus, int count, string& out) {
  if (cpus == nullptr) return;
  for (int i = 0; i < count; ++i) {
    // A null entry is skipped together with its comma. The comma stands before each text, also the
    // first, which is what lets FormatTaskInstance append the list straight after the task or its
    // adapters.
    if (cpus[i] == nullptr) continue;
    out += ",";
    out += text(cpus[i]->text);
  }
}

char* FormatAdapterRecord(ZQQ_ADAPTER* a) {
  static string result;
  result = "";
  if (a == nullptr || a->usage == nullptr) return const_cast<char*>(result.data());
  const ZqAdapterUsage& u = *a->usage;
  std::string t = std::string(u.device.data()) + "(" + u.protocol.data() + ",";
  t += u.mode == ZqAdapterUsage::MODE_US ? "US," : "IP,";
  // Only the US mode has a window to show; in any other mode the field is -1, so the number of
  // fields stays the same.
  t += u.mode == ZqAdapterUsage::MODE_US ? std::to_string(u.window) : std::string("-1");
  t += ",";
  t += u.exclusive == 1 ? "Not Shared," : "Shared,";
  const bool kind145 = a->adapter && a->adapter->isType(KIND_ZqIbUsageSwitchAdapter);
  const bool blocks = a->adapter && (a->adapter->isType(KIND_ZqRCxtSwitchAdapter) || kind145);
  // These two kinds of adapter are measured in rCxt blocks, the rest in memory. Shifting by 20
  // turns bytes into whole megabytes and drops the remainder: 5242880 gives 5M, and anything below
  // 1048576 gives 0M.
  if (blocks)
    t += std::to_string(u.rcxtBlocks) + " rCxt Blks";
  else
    t += std::to_string(static_cast<uint64_t>(u.memory) >> 20) + "M";
  if (kind145) t += "," + std::to_string(u.further);
  if (u.interfaceAddressVirtual().length() > 0)
    t += std::string(",VIP=") + u.interfaceAddressVirtual().data();
  t += ")";
  // A text of exactly 128 characters is kept whole. From 129 on, 123 characters and the four of
  // the mark remain, 127 in all, and the closing bracket is still there.
  if (t.size() > 128) t = t.substr(0, 123) + "...)";
  result = t.c_str();
  return const_cast<char*>(result.data());
}

void FormatAdapterList(ZQQ_ADAPTER** adapters, int count, string& out) {
  out = "";
  if (adapters == nullptr) return;
  bool first = true;
  for (int i = 0; i < count; ++i) {
    // The comma depends on the position and not on the text, so an adapter without usage leaves an
    // empty place, as in "a,,b".
    if (!first) out += ",";
    first = false;
    out += FormatAdapterRecord(adapters[i]);
  }
}

char* FormatTaskInstance(ZQQ_TASK_INST* inst) {
  static string result;
  result = "";
  if (inst == nullptr) return const_cast<char*>(result.data());
  std::string t;
  if (inst->machine == nullptr || inst->machine->name == nullptr || inst->machine->name[0] == '\0') {
    t = "null";
  } else {
    t = inst->machine->name;
    // Cuts the host at its first dot. Without a dot, find gives npos and substr keeps the whole
    // name.
    t = t.substr(0, t.find('.'));
    if (t.size() > 48) {
      // A longer short name keeps its first 47 characters and gets "-" as the 48th to show the
      // cut.
      t.resize(48);
      t[47] = '-';
    }
  }
  t += ":" + std::to_string(inst->task_id);
  string out(t.c_str());
  if (inst->adapters) {
    for (int i = 0; i < inst->adapter_count; ++i) {
      // The first adapter is set off by a colon and the later ones by commas. A host n1 with task
      // 3, adapters A and B and cpu text c0 reads "n1:3:A,B,c0".
      out += i == 0 ? ":" : ",";
      out += FormatAdapterRecord(inst->adapters[i]);
    }
  }
  if (inst->cpus) FormatCpuList(inst->cpus, inst->cpu_count, out);
  result = out;
  return const_cast<char*>(result.data());
}

char* FormatAdapterReqList(ZQQ_ADAPTER_REQ** reqs, int count) {
  temp_buffer[0] = '\0';
  if (reqs == nullptr || count <= 0) return temp_buffer;
  string joined;
  for (int i = 0; i < count; ++i) {
    if (i > 0) joined += ",";
    if (reqs[i] && reqs[i]->adapter_req) reqs[i]->adapter_req->format(joined);
  }
  const size_t n = static_cast<size_t>(joined.length());
  // The copy of n + 1 bytes takes the terminator along. At exactly 1019 characters the text
  // already goes the other way and gets the mark, whose five bytes include the terminator and end
  // at the last byte of the buffer.
  if (n < 1019) {
    memcpy(temp_buffer, joined.data(), n + 1);
  } else {
    memcpy(temp_buffer, trunc_string(const_cast<char*>(joined.data()), 1019), 1019);
    memcpy(temp_buffer + 1019, "...)", 5);
  }
  return temp_buffer;
}

// The child k of index i at stride s is i + k * s, and the children's own stride is s times the
// fan-out. With 7 machines, fan-out 2 and a start at index 0, stride 1, the root has children 1
// and 2, machine 1 has 3 and 5, and machine 2 has 4 and 6, so the order printed is 0, 1, 3, 5, 2,
// 4, 6.
void DisplayStepHTreePreorder(int64_t index, int depth, int64_t stride, const char* cluster) {
  const int64_t n = step_all_machines.size();
  if (index < 0 || index >= n) return;
  // The tree is walked with a stack of our own: a fan-out of 1 makes it as deep as the
  // machines are many. Only children below n are taken, so a huge fan-out cannot spin either.
  struct Visit {
    int64_t index;
    int depth;
    int64_t stride;
  };
  std::vector<Visit> stack;
  stack.push_back({index, depth, stride});
  const int64_t f = hic_fan_out;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    ZQQ_MACH* m = step_all_machines[static_cast<int>(v.index)];
    const char* status = ShownMachineStatus(m ? m->status : nullptr);
    // The title belongs to the root, so a walk that starts at another index prints its machines
    // without one.
    if (v.index == 0) {
      if (cluster == nullptr) {
        dprintfx(0x83, 14, 774, "Job Step Status on Allocated Hosts \n");
        dprintfx(0x83, 14, 775, "----------------------------------\n\n");
      } else {
        dprintfx(0x83, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n",
                 cluster);
      }
    }
    dprintfx(0x83, 14, 776, "    %1$s:%2$s\n", m && m->name ? m->name : "", status);
    // Without a positive fan-out and stride there are no children to compute, and the division by
    // f below would fail on 0.
    if (f <= 0 || v.stride <= 0) continue;
    // The children's stride; past n it only says that they have no children.
    const int64_t next = v.stride > n / f ? n + 1 : v.stride * f;
    // Children k = f down to 1 go on the stack so that k = 1 comes off first.
    int64_t last = 0;  // the largest k whose child lies below n
    // Counted by division instead of by trying each k: for index 1, stride 2 and 7 machines, (7 -
    // 1 - 1) / 2 = 2 children. The index is below n, so the result is never negative.
    if (v.stride <= n) last = (n - 1 - v.index) / v.stride;
    if (last > f) last = f;
    for (int64_t k = last; k >= 1; --k) stack.push_back({v.index + k * v.stride, v.depth + 1, next});
  }
}
