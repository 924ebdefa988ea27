/*
 * Supplies the comparison functions that order steps and jobs and find records by id or name. The
 * step priority orders run through a chain of keys and return at the first that differs, so a
 * later key counts only on a tie in all earlier ones. The arguments are untyped and cast
 * unchecked, so a tree must hold exactly the type its function expects. The keys are read from the
 * live records at each call; a step whose keys change while it sits in a tree would no longer
 * match its place there.
 */
#include "cm/model/Compare.h"

#include "cm/model/ClassRec.h"
#include "cm/model/GroupRec.h"
#include "cm/model/RunClassRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "zqapi/log/Debug.h"

namespace {
cmStep* S(void* p) { return static_cast<cmStep*>(p); }
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
bool favored(cmStep* s) { return (s->flags & Step::FAVORED) != 0; }
// A step without a user record counts as not favoured.
bool userFavored(cmStep* s) { return s->user_rec && (s->user_rec->flags & UserRec::FAVORED); }
// Ids in the order their numbers run: digit runs compare by value ("h.9.0" before "h.10.0"),
// the rest by character; ids equal that way (leading zeros) fall back to their bytes.
int natural(const char* a, const char* b) {
  const char* x = a;
  const char* y = b;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (*x && *y) {
    if (digit(*x) && digit(*y)) {
      while (*x == '0') ++x;
      while (*y == '0') ++y;
      // With leading zeros gone, the longer run is the larger number, and runs of equal length
      // compare digit by digit. Nothing is converted to an integer, so long numbers cannot
      // overflow: "007" against "12" is length 1 against 2, so it comes first.
      const char* ex = x;
      const char* ey = y;
      while (digit(*ex)) ++ex;
      while (digit(*ey)) ++ey;
      if (ex - x != ey - y) return ex - x < ey - y ? -1 : 1;
      for (; x < ex; ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
      continue;
    }
    if (*x != *y) return (unsigned char)*x < (unsigned char)*y ? -1 : 1;
    ++x;
    ++y;
  }
  if (*x || *y) return *x ? 1 : -1;
  // Reached when the ids differ at most in leading zeros, as "h.07" and "h.7" do; the full texts
  // then decide.
  return sign(strcmpx(a, b));
}

template <class T>
int order(T a, T b) {  // smaller first
  // Compares instead of subtracting, so unsigned arrival numbers and 64-bit dates can neither wrap
  // nor be cut to int.
  return a < b ? -1 : a > b ? 1 : 0;
}
}  // namespace

int step_prio_compare(void* pa, void* pb) {
  cmStep* a = S(pa);
  cmStep* b = S(pb);
  if (favored(a) != favored(b)) return favored(a) ? -1 : 1;
  if (userFavored(a) != userFavored(b)) return userFavored(a) ? -1 : 1;
  if (a->queueSysPrio != b->queueSysPrio) return a->queueSysPrio > b->queueSysPrio ? -1 : 1;
  if (int r = order(a->order_date, b->order_date)) return r;
  return order(a->arrival_seq, b->arrival_seq);
}

int step_uprio_compare(void* pa, void* pb) {
  cmStep* a = S(pa);
  cmStep* b = S(pb);
  if (favored(a) != favored(b)) return favored(a) ? -1 : 1;
  const int ua = a->stepVars().userPriority;
  const int ub = b->stepVars().userPriority;
  if (ua != ub) return ua > ub ? -1 : 1;
  if (a->sysPrio != b->sysPrio) return a->sysPrio > b->sysPrio ? -1 : 1;
  // The job's queue date stands for all its steps; the step's own is used only when it has no job.
  const int64_t qa = a->job ? a->job->queueDate : a->queueDate;
  const int64_t qb = b->job ? b->job->queueDate : b->queueDate;
  if (int r = order(qa, qb)) return r;
  // Equal dates: the order the numbers were given in, which is the order of arrival, so that a
  // new step takes its place at the end and its rotation has nothing to move.
  return natural(a->id().data(), b->id().data());
}

int step_preempt_prio_compare(void* pa, void* pb) {
  cmStep* a = S(pa);
  cmStep* b = S(pb);
  // The step preempted the fewest times comes first, then the one with the earlier preemption
  // time.
  if (int r = order(a->preempt_count, b->preempt_count)) return r;
  if (int r = order(a->preemptTime, b->preemptTime)) return r;
  return order(a->arrival_seq, b->arrival_seq);
}

int step_preempted_prio_compare(void* pa, void* pb) {
  cmStep* a = S(pa);
  cmStep* b = S(pb);
  dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", a->id().data(),
           a->preemptOrigin.data());
  dprintfx(D_FULLDEBUG, "%s preemptingStepId is %s\n", b->id().data(),
           b->preemptOrigin.data());
  // An origin id marks a step preempted by the system; an empty one marks a preemption by a user.
  // User-preempted steps come first, and steps of the same kind fall back to the scheduling order.
  const bool sa = a->preemptOrigin.length() > 0;
  const bool sb = b->preemptOrigin.length() > 0;
  if (!sa && !sb) {
    dprintfx(D_FULLDEBUG, "Both steps are user preempted, so use step_prio_compare.\n");
    return step_prio_compare(pa, pb);
  }
  if (sa && sb) {
    dprintfx(D_FULLDEBUG, "Both steps are system preempted, so use step_prio_compare.\n");
    return step_prio_compare(pa, pb);
  }
  if (sa) {
    dprintfx(D_FULLDEBUG,
             "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, "
             "return 1 from step_preempted_prio_compare.\n");
    return 1;
  }
  dprintfx(D_FULLDEBUG,
           "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, "
           "return -1 from step_preempted_prio_compare.\n");
  return -1;
}

// Plain text order, not the numeric one of natural: "h.10.0" comes before "h.9.0". step_id_compare
// has to agree with it for look-ups by id to find a step in a tree built this way.
int step_compare(void* a, void* b) { return sign(strcmpx(S(a)->id().data(), S(b)->id().data())); }

int step_id_compare(void* step, void* key) {
  return sign(strcmpx(S(step)->id().data(), static_cast<string*>(key)->data()));
}

int job_compare(void* a, void* b) {
  return sign(strcmpx(static_cast<cmJob*>(a)->name.data(), static_cast<cmJob*>(b)->name.data()));
}

int job_id_compare(void* job, void* key) {
  return sign(strcmpx(static_cast<cmJob*>(job)->name.data(), static_cast<string*>(key)->data()));
}

int group_name_compare(void* group, void* key) {
  return strcmpx(static_cast<GroupRec*>(group)->name, static_cast<const char*>(key));
}

int user_name_compare(void* user, void* key) {
  return strcmpx(static_cast<UserRec*>(user)->name, static_cast<const char*>(key));
}

// The name is read through class_rec, which must not be null; the same holds for
// runclass_name_compare.
int auxclass_name_compare(void* aux, void* key) {
  return strcmpx(static_cast<AuxClassRec*>(aux)->class_rec->name, static_cast<const char*>(key));
}

int runclass_name_compare(void* run, void* key) {
  return strcmpx(static_cast<RunClassRec*>(run)->class_rec->name, static_cast<const char*>(key));
}
