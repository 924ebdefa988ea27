/*
 * Prints one step as labelled lines, taking values from the flat query record and, where that has
 * none, from the library objects behind it. DisplayStepLong runs the sequence; the say helpers
 * turn a message number, label and value into a line, and small formatters give empty text for
 * missing data. For parallel and PVM3 steps it ends in DisplayNodeSection, whose node blocks
 * collect machines in the global step_all_machines, from which the host tree is then drawn. That
 * set and hic_fan_out are shared state, so both must be set up before DisplayStepHTreePreorder is
 * called.
 */
#include "commands/zqq/LongListing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/StepStatus.h"
#include "commands/zqq/ValueFormatters.h"
#include "lib/hier/Hierarchical.h"
#include "lib/model/Grallix.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/ZqAdapter.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Format.h"
#include "zqapi/util/TextUtil.h"

namespace {

// Record strings may be null; passing them through here keeps a null from reaching a %s
// conversion.
const char* text(const char* t) { return t ? t : ""; }

// The default text of a labelled line: the label right-aligned in 19 characters, ": ", the
// value's conversion and the line end.
std::string labelled(const char* label, const char* conversion) {
  // The label is padded on the left: "Owner" gets 14 blanks, so its colon lands in column 20. The
  // conversion is inserted as text and is expanded later by dprintfx, not here.
  char fmt[160];
  snprintf(fmt, sizeof fmt, "%19s: %s\n", label, conversion);
  return fmt;
}

// The number picks the message and the labelled text is its default, so the argument type must fit
// the conversion: %1$s here, %1$d in sayInt. A null value prints the label with nothing after it.
void say(int number, const char* label, const char* value) {
  dprintfx(0x83, 14, number, labelled(label, "%1$s").c_str(), text(value));
}
void say(int number, const char* label, const std::string& value) {
  say(number, label, value.c_str());
}
void sayInt(int number, const char* label, int value) {
  dprintfx(0x83, 14, number, labelled(label, "%1$d").c_str(), value);
}

// The buffer is local; returning std::string copies the text out before the buffer goes away.
std::string timeText(int64_t t) {
  char buf[NLS_TIME_BUF];
  return NLS_Time_r(buf, t);
}

const char* yesNo(int v) { return v ? "yes" : "no"; }

// A record without its library step counts as not scale-across, so callers need no null check of
// their own.
bool scaleAcross(ZQQ_STEP* s) {
  return s->step && (s->step->stepVars().flags & StepVars::SCALE_ACROSS);
}

// The first node's first task, walked by the arrays' own lengths; null when either is missing.
ZQQ_NODE* firstNode(ZQQ_STEP* s) {
  return s->nodes && s->node_count > 0 ? s->nodes[0] : nullptr;
}
ZQQ_TASK* firstTask(ZQQ_STEP* s) {
  ZQQ_NODE* n = firstNode(s);
  return n && n->tasks && n->task_count > 0 ? n->tasks[0] : nullptr;
}

// " name(amount)" per requirement, stripped of the outer blanks.
std::string resourceText(ResourceReqList* list) {
  // A null list gives empty text, which lets callers pass the result of a failed lookup straight
  // on.
  if (list == nullptr) return "";
  string out;
  UiLink<ZqResourceReq>* link = nullptr;
  while (ZqResourceReq* r = list->list.next(link)) {
    out += " ";
    out += r->name;
    out += "(";
    // The three memory resources are matched without regard to case and shown as abbreviated byte
    // amounts; other resources print their plain number, as in "ConsumableCpus(4)".
    const char* n = r->name.data();
    if (stricmp(n, "ConsumableMemory") == 0 || stricmp(n, "ConsumableVirtualMemory") == 0 ||
        stricmp(n, "ConsumableLargePageMemory") == 0) {
      string amount;
      out += AbbreviatedByteFormat3(amount, static_cast<int64_t>(r->amount));
    } else {
      out += string(static_cast<unsigned long>(r->amount));
    }
    out += ")";
  }
  // Each entry starts with a blank, so " a(1) b(2)" becomes "a(1) b(2)" here.
  out.strip();
  return out.data();
}

// The task whose requirements a listing shows: for a parallel step a task that is not the
// master, otherwise the master task (a step with a single task: that one).
Task* requirementTask(Step* step, bool parallel) {
  // One pass over all nodes remembers the first task seen, the first master and the first
  // non-master, so the choice does not depend on where the master stands in the lists.
  Task* first = nullptr;
  Task* master = nullptr;
  Task* other = nullptr;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
    UiLink<Task>* tl = nullptr;
    while (Task* t = n->tasks.list.next(tl)) {
      if (first == nullptr) first = t;
      if (t->type == Task::MASTER) {
        if (master == nullptr) master = t;
      } else if (other == nullptr) {
        other = t;
      }
    }
  }
  // A parallel step that has just a master task gives null here, and its Resources line is then
  // empty. The fallback to the first task applies to the other step types.
  if (parallel) return other;
  return master ? master : first;
}

// The caller supplies the text for values outside 0, 1 and 3 (2 is one of them): "Unknown" for a
// requested wiring, empty for an allocated one.
const char* wiringName(int wiring, const char* other) {
  switch (wiring) {
    case 0: return "MESH";
    case 1: return "TORUS";
    case 3: return "PREFER TORUS";
    default: return other;
  }
}

// "XxYxZ" of a shape text whose X is above 0, else empty.
std::string shapeText(const string& shape) {
  int x = 0, y = 0, z = 0;
  // All three numbers must be read: "4x4x8" is shown as it is, while "4x4" and "0x0x0" give empty
  // text. Y and Z are not checked for being positive.
  if (sscanf(shape.data(), "%dx%dx%d", &x, &y, &z) != 3 || x <= 0) return "";
  char b[64];
  snprintf(b, sizeof b, "%dx%dx%d", x, y, z);
  return b;
}

// Entries are separated by a bare comma, as in "a,b"; an empty list gives empty text.
std::string joined(const Vector<string>& list) {
  std::string out;
  for (int i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += list[i].data();
  }
  return out;
}

// The requested values come from the step's variables, the allocated ones from the step's own
// Grallix data. The message numbers are not in ascending order; the order of the calls is the
// order of the output.
void grallixLines(Step* st) {
  StepVars& v = st->stepVars();
  const StepGrallix& gx = st->grallix.view();
  // Zero or negative sizes and ids are shown as empty rather than as a number.
  auto positive = [](int64_t n) { return n > 0 ? std::to_string(n) : std::string(); };
  say(697, "Size Requested", positive(v.grallix.view().gxSize));
  say(698, "Size Allocated", positive(gx.gxSize));
  say(699, "Shape Requested", shapeText(v.grallix.view().gxShape));
  say(700, "Shape Allocated", shapeText(gx.gxShape));
  say(701, "Wiring Requested", wiringName(v.grallix.view().gxConnection, "Unknown"));
  // Nothing allocated has no wiring (0 would read as MESH).
  say(702, "Wiring Allocated", gx.gxPartitionId.length() > 0 ? wiringName(gx.gxConnection, "") : "");
  say(704, "Rotate", (v.flags & StepVars::GX_ROTATE) ? "True" : "False");
  say(709, "Grallix Status", gx_job_state_name(gx.gxJobState));
  say(705, "Grallix Job Id", positive(gx.gxDbJobId));
  say(708, "Partition Requested", v.grallix.view().gxPartition.data());
  say(706, "Partition Allocated", gx.gxPartitionId.data());
  say(816, "GX Partition Type", gx_partition_type_name(v.grallix.view().gxPartitionType));
  // As with the wiring, the state is shown only once a partition id exists; without one its value
  // would still be turned into a name.
  say(795, "GX Partition State",
      gx.gxPartitionId.length() > 0 ? gx_partition_state_name(gx.gxPartitionState) : "");
  say(799, "Base Partition List", joined(gx.gxBPs));
  say(798, "IONodes Per BP", joined(gx.gxIONodes));
  say(751, "GX Requirements", v.grallix.view().gxRequirements.data());
  say(707, "Error Text", gx.gxErrorText.data());
}

// One row of the limit table: label and message number for the hard and the soft value, the record
// members they come from, and the formatter that suits the unit (time, bytes or plain count).
struct LimitLine {
  const char* hard;
  int hardNumber;
  const char* soft;
  int softNumber;
  // A null member pointer stands for the checkpoint limits. Their members are 32-bit, so a pointer
  // to an int64_t member cannot name them. A new row with null pointers would print the checkpoint
  // values.
  int64_t ZQQ_LIMITS::*hardField;
  int64_t ZQQ_LIMITS::*softField;
  string& (*format)(string&, int64_t);
};

// Table order is output order. A step without a limits record still gets every label, with empty
// values, so the listing keeps the same lines.
void limitLines(ZQQ_LIMITS* l) {
  static const LimitLine lines[] = {
      {"Ckpt Hard Limit", 429, "Ckpt Soft Limit", 431, nullptr, nullptr, FormatTimeLimit},
      {"Cpu Hard Limit", 53, "Cpu Soft Limit", 55, &ZQQ_LIMITS::cpu_hard, &ZQQ_LIMITS::cpu_soft,
       FormatTimeLimit},
      {"Data Hard Limit", 57, "Data Soft Limit", 59, &ZQQ_LIMITS::data_hard,
       &ZQQ_LIMITS::data_soft, FormatByteLimit},
      {"As Hard Limit", 779, "As Soft Limit", 780, &ZQQ_LIMITS::as_hard, &ZQQ_LIMITS::as_soft,
       FormatByteLimit},
      {"Nproc Hard Limit", 781, "Nproc Soft Limit", 782, &ZQQ_LIMITS::nproc_hard,
       &ZQQ_LIMITS::nproc_soft, FormatUnitLimit},
      {"Memlock Hard Limit", 783, "Memlock Soft Limit", 784, &ZQQ_LIMITS::memlock_hard,
       &ZQQ_LIMITS::memlock_soft, FormatByteLimit},
      {"Locks Hard Limit", 785, "Locks Soft Limit", 786, &ZQQ_LIMITS::locks_hard,
       &ZQQ_LIMITS::locks_soft, FormatUnitLimit},
      {"Nofile Hard Limit", 787, "Nofile Soft Limit", 788, &ZQQ_LIMITS::nofile_hard,
       &ZQQ_LIMITS::nofile_soft, FormatUnitLimit},
      {"Core Hard Limit", 61, "Core Soft Limit", 63, &ZQQ_LIMITS::core_hard,
       &ZQQ_LIMITS::core_soft, FormatByteLimit},
      {"File Hard Limit", 65, "File Soft Limit", 67, &ZQQ_LIMITS::file_hard,
       &ZQQ_LIMITS::file_soft, FormatByteLimit},
      {"Stack Hard Limit", 69, "Stack Soft Limit", 71, &ZQQ_LIMITS::stack_hard,
       &ZQQ_LIMITS::stack_soft, FormatByteLimit},
      {"Rss Hard Limit", 73, "Rss Soft Limit", 75, &ZQQ_LIMITS::rss_hard, &ZQQ_LIMITS::rss_soft,
       FormatByteLimit},
      {"Step Cpu Hard Limit", 77, "Step Cpu Soft Limit", 79, &ZQQ_LIMITS::step_cpu_hard,
       &ZQQ_LIMITS::step_cpu_soft, FormatTimeLimit},
      {"Wall Clk Hard Limit", 81, "Wall Clk Soft Limit", 83, &ZQQ_LIMITS::wall_clock_hard,
       &ZQQ_LIMITS::wall_clock_soft, FormatTimeLimit},
  };
  // One work string serves all the rows; each formatted value is printed before the next call
  // reuses it.
  string work;
  for (const LimitLine& line : lines) {
    if (l == nullptr) {
      say(line.hardNumber, line.hard, "");
      say(line.softNumber, line.soft, "");
      continue;
    }
    // The checkpoint limits are 32-bit: widened with their sign.
    const int64_t hard = line.hardField ? l->*line.hardField : static_cast<int64_t>(l->ckpt_time_hard);
    // The same fallback as for the hard limit: no member pointer means the checkpoint soft limit.
    const int64_t soft = line.softField ? l->*line.softField : static_cast<int64_t>(l->ckpt_time_soft);
    say(line.hardNumber, line.hard, line.format(work, hard).data());
    say(line.softNumber, line.soft, line.format(work, soft).data());
  }
}

// The machine lines of a node block.
void hostLines(ZQQ_STEP* s, ZQQ_NODE* node) {
  // A missing machine array still prints the label line, with nothing after the colon. An array
  // that is present but holds no usable entry prints no host line at all.
  if (node->machines == nullptr) {
    dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
    return;
  }
  const bool parallel = s->job_type == 1;
  // Tracks the first line printed, not index 0, because null entries are skipped; otherwise a null
  // first entry would leave the block without its "Allocated Hosts" label.
  bool first = true;
  for (int i = 0; i < node->machine_count; ++i) {
    ZQQ_MACH* m = node->machines[i];
    if (m == nullptr) continue;
    std::string host = text(m->name);
    if (parallel && schedd_query && m->vip_address && s->drovane_job)
      host += std::string("(VIP=") + m->vip_address + ")";
    // Without schedd_query the status field stays empty, but its colons remain, so a line still
    // has three fields, as in "host::-1".
    const char* status = schedd_query ? ShownMachineStatus(m->status) : "";
    string resources;
    if (!parallel) {
      // "-1" stands in the resource field when there is nothing to list: for steps that are not
      // parallel, and for parallel machines without adapters.
      resources = "-1";
    } else {
      if (m->adapters)
        FormatAdapterList(m->adapters, m->adapter_count, resources);
      else
        resources = "-1";
      if (m->cpus) FormatCpuList(m->cpus, m->cpu_count, resources);
    }
    if (first)
      dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", host.c_str(), status,
               resources.data());
    else
      dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n", host.c_str(), status,
               resources.data());
    first = false;
    // Hands the machine to DisplayNodeSection for the host tree. The set holds borrowed pointers;
    // the records still belong to the step, so they must not be freed through the set in this
    // case.
    if (parallel && schedd_query) step_all_machines.insert(m);
  }
}

// Prints the node's attributes, then its hosts. With blocking, one pair of lines replaces another:
// the blocking text and total tasks appear instead of the node minimum and maximum.
void nodeBlock(ZQQ_STEP* s, ZQQ_NODE* node, bool blocking) {
  dprintfx(0x83, 14, 129, "Node\n");
  dprintfx(0x83, 14, 130, "----\n");
  dprintfx(0x83, 15, 6, "%1$s\n", "");
  dprintfx(0x83, 14, 131, "   Name            : %1$s\n", text(node->name));
  dprintfx(0x83, 14, 132, "   Requirements    : %1$s\n", text(node->requirements));
  dprintfx(0x83, 14, 133, "   Preferences     : %1$s\n", text(node->preferences));
  if (blocking) {
    dprintfx(0x83, 14, 363, "   Blocking        : %1$s\n", text(s->blocking));
    // With blocking in force the task total is taken from node_max, the same field that is
    // otherwise shown as the node maximum.
    dprintfx(0x83, 14, 364, "   Total Tasks     : %1$d\n", node->node_max);
  } else {
    dprintfx(0x83, 14, 134, "   Node minimum    : %1$d\n", node->node_min);
    dprintfx(0x83, 14, 135, "   Node maximum    : %1$d\n", node->node_max);
  }
  dprintfx(0x83, 14, 136, "   Node actual     : %1$d\n", node->machine_count);
  hostLines(s, node);
}

// Prints a block per task, skipping null entries. Only the master's block has the executable and
// its arguments, and only its instances can carry the VIP suffix.
void taskBlocks(ZQQ_STEP* s, ZQQ_NODE* node) {
  std::string vip;
  for (int i = 0; i < node->task_count; ++i) {
    ZQQ_TASK* t = node->tasks[i];
    if (t == nullptr) continue;
    NewLine();
    const bool master = t->task_type == 1;
    if (master) {
      dprintfx(0x83, 14, 308, "   Master Task\n");
      dprintfx(0x83, 14, 309, "   -----------\n");
      NewLine();
      dprintfx(0x83, 14, 143, "      Executable   : %1$s\n", text(t->executable));
      dprintfx(0x83, 14, 144, "      Exec Args    : %1$s\n", text(t->exec_args));
      if (s->vip_address && s->drovane_job) vip = std::string("VIP=") + s->vip_address;
    } else {
      dprintfx(0x83, 14, 140, "   Task\n");
      dprintfx(0x83, 14, 141, "   ----\n");
      NewLine();
    }
    // The count is turned into text because the message takes a string conversion, %1$s.
    const std::string count = std::to_string(t->instance_count);
    dprintfx(0x83, 14, 145, "      Num Task Inst: %1$s\n", count.c_str());
    // Without an instance array one empty instance line is printed; going on to the loop would
    // read through a null pointer whenever the count is above 0.
    if (t->instances == nullptr) {
      dprintfx(0x83, 14, 146, "      Task Instance: %1$s\n", "");
      continue;
    }
    for (int k = 0; k < t->instance_count; ++k) {
      if (t->instances[k] == nullptr) continue;
      std::string shown = FormatTaskInstance(t->instances[k]);
      // For a drovane step the master's instance text is followed by "VIP=", the step's address
      // and a comma; without an address just the comma is added.
      if (master && s->drovane_job) shown += vip + ",";
      dprintfx(0x83, 14, 146, "      Task Instance: %1$s\n", shown.c_str());
    }
  }
}

void separator() {
  dprintfx(0x83, 14, 366,
           "--------------------------------------------------------------------------------\n");
}

}  // namespace

// Sums the memory of each adapter usage on each machine of each node. A null step gives 0, and
// machines without an attribute are passed over, since the usages hang on it.
int64_t accountingTotalAdapterMemoryUsed(Step* step) {
  int64_t total = 0;
  if (step == nullptr) return 0;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each)) {
      if (a->attribute == nullptr) continue;
      UiLink<ZqAdapterUsage>* ul = nullptr;
      while (ZqAdapterUsage* u = a->attribute->adapterUsages.list.next(ul)) total += u->memory;
    }
  }
  return total;
}

// For example, a node request of 2 and a task request of 1 with 4 instances make 6 per node
// instance; machines with task_count 1 and 2 then add 6 and 12, total 18. Names not requested
// anywhere give 0, as do a null step or name.
int64_t accountingTotalConsumableUsed(Step* step, const char* name) {
  int64_t total = 0;
  if (step == nullptr || name == nullptr) return 0;
  UiLink<Node>* nl = nullptr;
  for (Node* n = step->getFirstNode(nl); n; n = step->getNextNode(nl)) {
    // What one node instance takes: the node's request and each task's, per task instance.
    int64_t perInstance = 0;
    if (ZqResourceReq* r = n->resourceReqs.getResourceReq(name))
      perInstance += static_cast<int64_t>(r->amount);
    UiLink<Task>* tl = nullptr;
    while (Task* t = n->tasks.list.next(tl))
      if (ZqResourceReq* r = t->resourceReqs.getResourceReq(name))
        perInstance += static_cast<int64_t>(r->amount) * t->instanceCount;
    // The per-instance amount must be complete before this walk, because each machine multiplies
    // it by its own count.
    Node::MachineList::cursor_t each = nullptr;
    while (auto* a = n->machines.associations.next(each))
      if (a->attribute) total += perInstance * a->attribute->task_count;
  }
  return total;
}

// Input files are listed before output files, each line as "local, remote". A null job, or one
// without cluster files, prints nothing.
void DisplayClusterFiles(Job* job) {
  if (job == nullptr) return;
  auto files = [](ContextList<ClusterFile>& list, int number, const char* label) {
    UiLink<ClusterFile>* link = nullptr;
    while (ClusterFile* f = list.list.next(link))
      dprintfx(0x83, 14, number, labelled(label, "%1$s, %2$s").c_str(), f->localPath.data(),
               f->remotePath.data());
  };
  if (JobClusterFiles* f = job->clusterFiles.find()) {
    files(f->input, 832, "Cluster Input File");
    files(f->output, 833, "Cluster Output File");
  }
}

// Works in two stages: node blocks first, which also fill the machine set, then the host tree for
// parallel steps. The set is emptied on each way out, so one step's machines never show up in the
// next step's tree.
void DisplayNodeSection(ZQQ_STEP* s) {
  // Neither a missing blocking text nor "UNSPECIFIED" counts as blocking; both leave the node
  // minimum and maximum on show.
  const bool blocking = s->blocking && strcmpx(s->blocking, "UNSPECIFIED") != 0;
  separator();
  step_all_machines.clear();
  if (s->node_count == 0 || s->nodes == nullptr) return;
  const bool across = scaleAcross(s);
  for (int i = 0; i < s->node_count; ++i) {
    ZQQ_NODE* node = s->nodes[i];
    if (node == nullptr) continue;
    nodeBlock(s, node, blocking);
    // Task details are left out for scale-across steps and for PVM3, which gets node and host
    // lines alone.
    if (s->job_type == 1 && !across && node->tasks) taskBlocks(s, node);
  }
  if (s->job_type != 1) {
    step_all_machines.clear();
    return;
  }
  separator();
  if (!across || !query_main) {
    // The fan-out is a global that has to be set before the tree is drawn. No tree appears when it
    // is 0 or when no machines were collected, which is the case without schedd_query.
    hic_fan_out = s->hic_fanout;
    if (hic_fan_out > 0 && step_all_machines.size() > 0) DisplayStepHTreePreorder(0, 0, 1, nullptr);
    step_all_machines.clear();
    return;
  }
  // One tree per cluster that reported machines, each cluster walked with its record of the
  // step; the machines the node blocks collected are not shown here.
  hic_fan_out = s->hic_fanout ? s->hic_fanout : HierarchicalCommunique::global_fanout;
  // Drops the step's own machines before the loop below fills the set with records it creates. The
  // loop frees everything in the set, so leaving them in would free memory the step still owns.
  step_all_machines.clear();
  const StepQueriedClusters* q = s->step ? s->step->queriedClusters.find() : nullptr;
  if (q == nullptr) return;
  std::string missing;
  ContextList<ZqMCluster>::cursor_t cc = nullptr;
  ContextList<ZqClusterAttribute>::cursor_t ac = nullptr;
  // The const is cast away because the lists are walked with next on a non-const list; nothing
  // here changes their content.
  auto& clusters = const_cast<ContextList<ZqMCluster>&>(q->clusters);
  auto& attributes = const_cast<ContextList<ZqClusterAttribute>&>(q->attributes);
  for (;;) {
    ZqMCluster* c = clusters.list.next(cc);
    ZqClusterAttribute* a = attributes.list.next(ac);
    // The two lists are matched by position: the first attribute belongs to the first cluster, and
    // so on. Both cursors advance on each pass, even for a cluster that is skipped, and the walk
    // ends with the shorter list.
    if (c == nullptr || a == nullptr) break;
    // Clusters without machines get no tree; their names are gathered as "a, b" for the single
    // message at the end.
    if (a->machines.associations.count == 0) {
      if (!missing.empty()) missing += ", ";
      missing += c->name.data();
      continue;
    }
    ZqClusterAttribute::MachineSet::cursor_t mc = nullptr;
    while (auto* e = a->machines.associations.next(mc)) {
      ZQQ_MACH* m = Create_ZQQ_MACH(e->object, nullptr, nullptr);
      if (m == nullptr) continue;
      // The status must be a heap copy, since the record is created and released here
      // independently of the library's state names. A machine without an attribute is shown as
      // "IDLE".
      m->status = strdup(e->attribute ? e->attribute->stateName() : "IDLE");
      step_all_machines.insert(m);
    }
    DisplayStepHTreePreorder(0, 0, 1, c->name.data());
    // These records were created above, so they are released here once the tree is drawn: first
    // what a record holds, then the record itself. The set is cleared after that, or the next
    // cluster would meet dangling pointers.
    for (int i = 0; i < step_all_machines.size(); ++i) {
      Free_ZQQ_MACH(step_all_machines[i]);
      free(step_all_machines[i]);
    }
    step_all_machines.clear();
  }
  if (!missing.empty())
    dprintfx(0x83, 14, 820, "\nNo hosts received from the following clusters: %1$s\n",
             missing.c_str());
}

// Prints nothing when the step or its job record is null. The library step may be null: lines that
// depend on it then show empty text or zero amounts, while the Grallix lines are left out. Apart
// from the conditional lines, labels without a value are still printed, so the layout stays
// steady.
void DisplayStepLong(int, ZQQ_STEP* s, int query_options, Job* job) {
  if (s == nullptr || s->job_record == nullptr) return;
  ZQQ_JOB* j = s->job_record;
  Step* st = s->step;
  const bool across = scaleAcross(s);
  const int type = s->job_type;
  const char* host = text(s->id_host);

  dprintfx(0x83, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", host, s->job_number,
           s->step_number);
  dprintfx(0x83, 14, 10, labelled("Job Step Id", "%1$s.%2$d.%3$d").c_str(), host, s->job_number,
           s->step_number);
  say(11, "Job Name", j->job_name);
  say(12, "Step Name", s->step_name);
  sayInt(13, "Structure Version", j->version);
  say(14, "Owner", j->owner);
  say(15, "Queue Date", timeText(j->queue_date));
  // GetStepStatus needs these two counters as arguments; the listing itself does not use them.
  int active = 0, idle = 0;
  say(16, "Status",
      GetStepStatus(s->state, static_cast<int>(s->flags), 1, &active, &idle, s->preempt_text));
  // The binding is shown only next to an id, so a step without a reservation does not display a
  // binding on its own. The requested reservation below follows the same rule with the same
  // binding field.
  const bool rid = s->reservation_id != nullptr;
  dprintfx(0x83, 14, 625, labelled("Reservation ID", "%1$s %2$s").c_str(),
           rid ? s->reservation_id : "", rid ? text(s->reservation_binding) : "");
  const bool rrid = s->requested_reservation_id != nullptr;
  dprintfx(0x83, 14, 626, labelled("Requested Res. ID", "%1$s %2$s").c_str(),
           rrid ? s->requested_reservation_id : "", rrid ? text(s->reservation_binding) : "");
  say(834, "Recurring", s->recurring);
  say(664, "Scheduling Cluster", j->scheduling_cluster);
  say(665, "Submitting Cluster", j->submitting_cluster);
  say(680, "Sending Cluster", j->sending_cluster);
  say(666, "Requested Cluster", j->requested_cluster);
  say(667, "Schedd History", j->schedd_history);
  say(668, "Outbound Schedds", j->outbound_schedds);
  say(669, "Submitting User", j->submitting_user);
  say(17, "Dispatch Time", timeText(s->dispatch_time));
  // Appears just for steps flagged for staging in or out that have a first task, whose executable
  // is the script.
  if ((s->flags & (ZQQ_DSTG_IN | ZQQ_DSTG_OUT)) && firstTask(s))
    say(807, "Data Staging Script", firstTask(s)->executable);
  const int state = s->state;
  // Two sets of states: the ended ones show a completion date, and the subset in coded also shows
  // a completion code. States 9 and 13 therefore have a date but an empty code.
  const bool ended = state == 8 || state == 9 || state == 10 || state == 12 || state == 13 ||
                     state == 14;
  const bool coded = state == 8 || state == 10 || state == 12 || state == 14;
  say(19, "Completion Date", ended ? timeText(s->completion_date) : "");
  say(20, "Completion Code", coded ? std::to_string(s->completion_code) : "");
  say(696, "Favored Job", (s->flags & ZQQ_FAVORED) ? "Yes" : "No");

  sayInt(21, "User Priority", s->user_priority);
  sayInt(22, "user_sysprio", s->user_sysprio);
  sayInt(23, "class_sysprio", s->class_sysprio);
  sayInt(24, "group_sysprio", s->group_sysprio);
  // With schedd_query the three priorities are printed as bare labels, from messages of their own
  // that take no value; a number is never shown for them there.
  if (!schedd_query) {
    sayInt(25, "System Priority", s->system_priority);
    sayInt(307, "q_sysprio", s->q_sysprio);
    sayInt(640, "Previous q_sysprio", s->previous_q_sysprio);
  } else {
    dprintfx(0x83, 14, 596, "    System Priority:\n");
    dprintfx(0x83, 14, 597, "          q_sysprio: \n");
    dprintfx(0x83, 14, 639, " Previous q_sysprio: \n");
  }

  static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
  // The range check protects the table index: 3 gives "Never", while -1 or 5 gives empty text.
  say(26, "Notifications",
      s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : "");
  string work;
  // The size is multiplied by 1024 before it is formatted as bytes, so a stored 10 is passed on as
  // 10240.
  say(28, "Virtual Image Size", AbbreviatedByteFormat2(work, s->image_size * 1024).data());
  say(602, "Large Page", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
  say(750, "Coschedule", yesNo(s->coschedule));
  say(753, "SMT required", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
  say(755, "Drovane Job", yesNo(s->drovane_job));
  if (s->drovane_job) sayInt(756, "Drovane JobID", s->drovane_job_id);
  say(432, "Checkpointable",
      s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
  say(421, "Ckpt Start Time", timeText(s->ckpt_start_time));
  say(422, "Good Ckpt Time/Date", timeText(s->good_ckpt_time));
  dprintfx(0x83, 14, 423, labelled("Ckpt Elapse Time", "%1$d seconds").c_str(),
           s->ckpt_elapse_time);
  say(424, "Fail Ckpt Time/Date", timeText(s->fail_ckpt_time));
  dprintfx(0x83, 14, 425, labelled("Ckpt Accum Time", "%1$d seconds").c_str(),
           s->ckpt_accum_time);
  // A checkpoint file named by an absolute path stands alone.
  std::string prefix;
  // "/ckpt" and "a.ck" give "/ckpt/a.ck"; the slash is added only if the directory lacks one. The
  // test for a non-empty directory also makes the call to prefix.back() valid.
  if (s->ckpt_dir && s->ckpt_dir[0] && !(s->ckpt_file && s->ckpt_file[0] == '/')) {
    prefix = s->ckpt_dir;
    if (prefix.back() != '/') prefix += "/";
  }
  if (s->drovane_job)
    dprintfx(0x83, 14, 754, labelled("Checkpoint SubDir", "%1$s%2$s").c_str(), prefix.c_str(),
             text(s->ckpt_file));
  else
    dprintfx(0x83, 14, 426, labelled("Checkpoint File", "%1$s%2$s").c_str(), prefix.c_str(),
             text(s->ckpt_file));
  say(682, "Ckpt Execute Dir", s->ckpt_execute_dir);
  say(517, "Restart From Ckpt", yesNo(s->restart_from_ckpt));
  say(427, "Restart Same Nodes", yesNo(s->restart_same_nodes));
  say(30, "Restart", yesNo(s->restart));
  say(627, "Preemptable", yesNo(s->preemptable));
  sayInt(628, "Preempt Wait Count", s->preempt_wait_count);
  say(31, "Hold Job Until", timeText(s->hold_until));
  say(800, "User Hold Time", FormatTimeLimit(work, s->user_hold_time).data());
  say(711, "RSet", s->rset);
  say(712, "Mcm Affinity Option", s->mcm_affinity);
  say(789, "Task Affinity", s->task_affinity);
  dprintfx(0x83, 14, 790, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
  dprintfx(0x83, 14, 797, "   Parallel Threads:  %1$d\n", s->parallel_threads);

  // A serial or Grallix step without a node or task shows these four empty.
  const bool single = type == 0 || type == 4;
  if (single) {
    ZQQ_TASK* t = firstTask(s);
    say(32, "Cmd", t ? t->executable : nullptr);
    say(33, "Args", t ? t->exec_args : nullptr);
  }
  // The label is printed in any case, but the environment itself only with query_options 2.
  say(34, "Env", query_options == 2 ? text(s->environment) : "");
  say(35, "In", s->in_file);
  say(36, "Out", s->out_file);
  say(37, "Err", s->err_file);
  say(38, "Initial Working Dir", s->iwd);
  say(39, "Dependency", s->dependency);
  say(40, "Data Stg Dependency", s->data_stage_dependency);
  if (s->task_geometry && s->task_geometry[0]) say(361, "Task_geometry", s->task_geometry);
  {
    // Takes a non-master task for a parallel step and the master for others. The node resources
    // below come from the first node alone, even if the step has several.
    Task* t = st ? requirementTask(st, type == 1) : nullptr;
    say(362, "Resources", resourceText(t ? &t->resourceReqs : nullptr));
    UiLink<Node>* nl = nullptr;
    Node* n = st ? st->getFirstNode(nl) : nullptr;
    say(777, "Node Resources", resourceText(n ? &n->resourceReqs : nullptr));
  }
  if (single) {
    ZQQ_NODE* n = firstNode(s);
    say(41, "Requirements", n ? n->requirements : nullptr);
    say(42, "Preferences", n ? n->preferences : nullptr);
  }
  std::string typeName;
  // An unknown type leaves the name empty; the interactive suffix is added whatever the type is.
  switch (type) {
    case 0: typeName = "Serial"; break;
    case 1: typeName = s->mpich ? "MPICH Parallel" : "General Parallel"; break;
    case 2: typeName = "PVM3"; break;
    case 4: typeName = "Grallix"; break;
    default: break;
  }
  if (s->flags & ZQQ_INTERACTIVE) typeName += " (Interactive)";
  say(43, "Step Type", typeName);
  if (type == 0) {
    say(44, "Min Processors", "");
    say(45, "Max Processors", "");
  }
  if (type == 4 && st) grallixLines(st);
  // Left out for a scale-across step under query_main. Otherwise the first machine is named, or
  // the line stays empty if the step has none.
  if (type == 0 && !(across && query_main))
    say(46, "Allocated Host", s->machines && s->machine_count > 0 && s->machines[0]
                                  ? s->machines[0]->name
                                  : nullptr);
  say(342, "Node Usage", (s->flags & ZQQ_SLICE_NOT_SHARED) ? "slice_not_shared"
                         : (s->flags & ZQQ_NOT_SHARED)     ? "not_shared"
                                                           : "shared");

  say(47, "Submitting Host", j->submit_host);
  say(656, "Schedd Host", j->schedd_host);
  {
    char key[32] = "";
    // Padded with zeros to six digits, so 42 becomes "000042"; without schedd_query the key keeps
    // its empty initial value.
    if (schedd_query) snprintf(key, sizeof key, "%06d", j->job_queue_key);
    say(670, "Job Queue Key", key);
  }
  say(48, "Notify User", s->notify_user);
  say(49, "Shell", s->shell);
  say(50, "Zorqen Group", s->group_name);
  say(51, "Class", s->class_name);
  limitLines(s->limits);
  say(84, "Comment", s->comment);
  say(85, "Account", s->account);
  say(86, "Unix Group", j->unix_group);
  if (DCE_is_inuse) say(416, "DCE Principal", j->dce_principal);
  if (type == 1 && schedd_query) sayInt(87, "User Space Windows", s->user_space_windows);

  {
    // The message text is released by this function, so it must be printed before the free below.
    char* reason = GetNegotiatorMessage(st);
    // The reason brings its own line end.
    char fmt[64];
    // The doubled percent sign survives snprintf as "%1$s", which dprintfx fills later. labelled()
    // is not used because it would add a second line end.
    snprintf(fmt, sizeof fmt, "%19s: %%1$s", "Negotiator Messages");
    dprintfx(0x83, 14, 90, fmt, reason);
    free(reason);
  }
  say(621, "Bulk Transfer", s->bulk_transfer >= 1 ? "Yes" : "No");
  {
    // The same total is shown in one of two ways, depending on the adapter found: as a plain count
    // of rCxt blocks for the two adapter kinds tested, otherwise as a byte amount. No step or no
    // adapter leads to the byte form.
    const int64_t memory = accountingTotalAdapterMemoryUsed(st);
    DetermineSwitchAdapterType first("void DisplayStepLong(int, ZQQ_STEP*, int, Job*)");
    ZqAdapter* sw = st ? st->traverseAdapters(first) : nullptr;
    if (sw && (sw->isType(KIND_ZqRCxtSwitchAdapter) || sw->isType(KIND_ZqIbUsageSwitchAdapter)))
      dprintfx(0x83, 14, 503, labelled("Step rCxt Blocks", "%1$lld").c_str(),
               static_cast<long long>(memory));
    else
      say(502, "Step Adapter Memory", FormatByteLimit(work, memory).data());
  }
  say(209, "Adapter Requirement",
      s->adapter_reqs ? FormatAdapterReqList(s->adapter_reqs, s->adapter_req_count) : "");
  // The 64-bit total is narrowed because sayInt prints with an int conversion.
  sayInt(417, "Step Cpus", i64toi32(accountingTotalConsumableUsed(st, "ConsumableCpus")));
  say(500, "Step Virtual Memory",
      AbbreviatedByteFormat3(work, accountingTotalConsumableUsed(st, "ConsumableVirtualMemory"))
          .data());
  say(501, "Step Real Memory",
      AbbreviatedByteFormat3(work, accountingTotalConsumableUsed(st, "ConsumableMemory")).data());
  say(804, "Step Large Page Mem",
      AbbreviatedByteFormat3(work, accountingTotalConsumableUsed(st, "ConsumableLargePageMemory"))
          .data());

  DisplayClusterFiles(job);
  // The usage detail needs both query_options 2 and a usage record; either one missing skips the
  // whole section.
  if (query_options == 2 && s->usage) {
    dprintfx(0x83, 14, 91, "--------------- Detail for %s.%d.%d ---------------\n", host,
             s->job_number, s->step_number);
    say(92, "Running Host", s->usage->running_host);
    dprintfx(0x83, 14, 93, labelled("Machine Speed", "%1$f").c_str(), s->usage->machine_speed);
    display_rusage_starter(s->usage->starter_rusage);
    display_rusage_step(s->usage->step_rusage);
  }
  say(801, "Cluster Option", s->cluster_option);
  if (across && query_main) {
    std::string names;
    if (const StepQueriedClusters* q = st ? st->queriedClusters.find() : nullptr) {
      ContextList<ZqMCluster>::cursor_t at = nullptr;
      auto& clusters = const_cast<ContextList<ZqMCluster>&>(q->clusters);
      // Each name is followed by a blank, the last one included, as in "a b ".
      for (ZqMCluster* c = clusters.list.next(at); c; c = clusters.list.next(at))
        names += std::string(c->name.data()) + " ";
    }
    say(811, "Cluster List", names);
    // Ends the listing before the node section, so without schedd_query a scale-across step under
    // query_main shows neither nodes nor trees.
    if (!schedd_query) return;
  }
  if (type == 1 || type == 2) DisplayNodeSection(s);
}
