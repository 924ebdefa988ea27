/*
 * Holds a job together with its steps, credentials, cluster record and file lists, counts the
 * references on it, and moves it to and from streams and files. A step points back at its job
 * without owning it, so the methods that add, decode, remove or destroy steps also set or clear
 * that pointer. There are two stream forms: encode and decode mark the parts with a specification,
 * while routeFastPath sends them by position. Job files go through record_bytes on the store
 * route, which also carries two members that other routes leave out.
 */
#include "lib/model/Job.h"
#include "lib/model/JobName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/model/CkptUpdateData.h"
#include "lib/model/DispatchUsage.h"
#include "lib/model/Status.h"
#include "lib/model/TaskVars.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/store/RecordBytes.h"
#include "zqapi/model/TracedRef.h"

// Both encode and routeFastPath hand this table to the generic field code, so a member added here
// travels in both stream forms. Members needing their own handling, such as executables, go
// through fetchMore and insertMore instead. The row without a name closes the table, and its
// member pointer only fills the slot.
const RecordField<Job> Job::fields[] = {
    {SPEC_JobName, "JobName", &Job::name},
    {SPEC_JobNumber, "JobNumber", &Job::number},
    {SPEC_JobSubmitHost, "SubmitHost", &Job::submitHost},
    {SPEC_JobQueueDate, "JobQueueDate", &Job::queueDate, true},
    {SPEC_JobType, "JobType", &Job::jobType},
    {SPEC_JobInteractive, "Interactive", &Job::interactive},
    {SPEC_JobCommandFile, "JobCommandFile", &Job::jcfText},
    {SPEC_JobSubmittingUser, "SubmittingUser", &Job::submittingUser},
    {SPEC_JobApiPort, "ApiPort", &Job::apiPort},
    {SPEC_JobScheddHost, "JobScheddHost", &Job::scheddHost},
    {SPEC_JobQueueKey, "JobQueueKey", &Job::jobQueueKey},
    {SPEC_None, nullptr, &Job::number},
};
ZQ_RECORD_FIELDS_BODY(Job)


Job::Job() : executables(0, 5), cred(new Credential) { cred->get_ref("Job::Job()"); }

Job::~Job() {
  // The steps may outlive the job in other holders' hands: they must not point back at it.
  UiLink<Step>* link = nullptr;
  for (Step* step = getFirstJobStep(link); step; step = getNextJobStep(link)) step->job = nullptr;
  steps.clearList();
  // The constructor made this credential and took a reference, so it needs no null test, unlike
  // the two optional records below.
  cred->rel_ref("virtual Job::~Job()");
  if (submittingCred) submittingCred->rel_ref("virtual Job::~Job()");
  if (clusterRecord) clusterRecord->rel_ref("virtual Job::~Job()");
}

// Replaces the job's reference to the submitting credential; null just gives up the one held.
void Job::setSubmittingCredential(Credential* credential) {
  static const char* const label = "void Job::setSubmittingCredential(Credential*)";
  // The new reference is taken before the old one is released: if the same credential is passed
  // again and the job holds its last reference, the other order would delete it and leave a
  // dangling pointer.
  if (credential) credential->get_ref(label);
  if (submittingCred) submittingCred->rel_ref(label);
  submittingCred = credential;
}

// Makes the record on first call with one reference held by the job; later calls return the same
// object until dropClusterInfo. The caller gets a plain reference and no count of its own.
ClusterInfo& Job::makeClusterInfo() {
  if (clusterRecord == nullptr) {
    clusterRecord = new ClusterInfo;
    clusterRecord->get_ref("ClusterInfo& Job::makeClusterInfo()");
  }
  return *clusterRecord;
}

void Job::dropClusterInfo() {
  if (clusterRecord) clusterRecord->rel_ref("void Job::dropClusterInfo()");
  // Cleared so that the destructor does not release it a second time and makeClusterInfo starts a
  // new record.
  clusterRecord = nullptr;
}

// The job's name with its address, copied before the count changes so that the trace of the
// release that deleted the job can still name it.
string Job::traceName() const {
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return name + "(" + address + ")";
}

int Job::get_ref(const char* label) {
  return traced_ref(refCount, 1, "JOB", [&] { return traceName(); }, label);
}

// Gives back one reference and deletes the job when the count reaches 0. After a return of 0 the
// caller must not touch the job.
int Job::rel_ref(const char* label) {
  // The count is kept in a local because the member is gone once the job has deleted itself.
  const int count = traced_ref(refCount, -1, "JOB", [&] { return traceName(); }, label);
  if (count == 0) delete this;
  return count;
}

// Compares a string element with the job's name; a null element or one of another kind is simply
// no match.
int Job::matches(Element* k) {
  string text;
  return k && k->type() == KIND_String && strcmpx(k->to_string(text).data(), name.data()) == 0;
}

void Job::addStep(Step* step) {
  ContextList<Step>::cursor_t cursor = nullptr;
  steps.insert_last(step, cursor);
  // The way back from step to job is a bare pointer without a reference, so whoever takes a step
  // out of the list has to clear it.
  step->job = this;
}

// Searches by address, not by id; returns 1 when the step was in this job's list and 0, with
// nothing changed, when it was not.
int Job::removeStep(Step* step) {
  ContextList<Step>::cursor_t cursor = nullptr;
  for (Step* s = steps.list.next(cursor); s; s = steps.list.next(cursor)) {
    if (s != step) continue;
    // Cleared before the list lets go of the step, while the step is still certain to exist.
    step->job = nullptr;
    cursor = nullptr;
    steps.delete_elem(step, cursor);
    return 1;
  }
  return 0;
}

// Returns the first step whose id matches, or null. An id made by zq_parse_jcf_text has the job's
// id in front: step 0 of job "host.12" is "host.12.0".
Step* Job::findStep(const char* id) {
  UiLink<Step>* link = nullptr;
  for (Step* step = getFirstJobStep(link); step; step = getNextJobStep(link))
    if (strcmpx(step->stepId.data(), id) == 0) return step;
  return nullptr;
}

// The first step with a job name decides; the job's own name, its id when the parser built it,
// serves only when no step has one.
string job_name_of(Job* job) {
  UiLink<Step>* link = nullptr;
  for (Step* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link))
    if (step->stepVars().jobName.length() > 0) return step->stepVars().jobName;
  return job->name;
}

namespace {

// The flag alone is not enough: a step that has completed, or was removed, canceled or not run, no
// longer counts. A state not listed here counts as still taking part.
bool coscheduled(Step* step) {
  if ((step->stepVars().flags & StepVars::COSCHEDULED) == 0) return false;
  switch (step->state) {
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      return false;
    default:
      return true;
  }
}

// A remote path that names a file relative to the owner's home directory, and the rest of it
// after the home directory; false for an absolute path.
bool homeRelative(const string& path, string& rest) {
  // With "~/a/b" the rest is "a/b", with "~" alone it is empty, and "a/b" is returned whole. A
  // path such as "~other/a" gives false, so the caller leaves it unchanged.
  const char* p = path.data();
  if (*p == '/') return false;
  if (p[0] == '~' && (p[1] == '\0' || p[1] == '/')) {
    rest = p[1] ? p + 2 : "";
    return true;
  }
  if (p[0] == '~') return false;  // another user's home: left as it stands
  rest = path;
  return true;
}

}  // namespace

// Starts the walk afresh whatever the link held; getNextCoscheduleStep then goes on from the link,
// passing over steps that do not qualify.
Step* Job::getFirstCoscheduleStep(UiLink<Step>*& link) {
  link = nullptr;
  return getNextCoscheduleStep(link);
}

Step* Job::getNextCoscheduleStep(UiLink<Step>*& link) {
  for (Step* step = steps.list.next(link); step; step = steps.list.next(link))
    if (coscheduled(step)) return step;
  return nullptr;
}

void Job::addClusterInputFile(const string& local, const string& remote) {
  auto* file = new ClusterFile;
  file->localPath = local;
  file->remotePath = remote;
  ContextList<ClusterFile>::cursor_t cursor = nullptr;
  // The file part is made when the first file is added, so a job without cluster files has none.
  // The remote path is stored as given until resolveRemoteClusterFiles rewrites it.
  clusterFiles.make().input.insert_last(file, cursor);
}

void Job::addClusterOutputFile(const string& local, const string& remote) {
  auto* file = new ClusterFile;
  file->localPath = local;
  file->remotePath = remote;
  ContextList<ClusterFile>::cursor_t cursor = nullptr;
  clusterFiles.make().output.insert_last(file, cursor);
}

// Turns home-relative remote paths into full ones and returns how many changed. With the home
// directory "/home/u", "~/in" becomes "/home/u/in"; a second call then finds an absolute path and
// counts nothing.
int Job::resolveRemoteClusterFiles() {
  int changed = 0;
  JobClusterFiles* part = clusterFiles.find();
  if (part == nullptr) return 0;
  for (ContextList<ClusterFile>* files : {&part->input, &part->output}) {
    ContextList<ClusterFile>::cursor_t cursor = nullptr;
    for (ClusterFile* f = files->list.next(cursor); f; f = files->list.next(cursor)) {
      string rest;
      if (f->remotePath.length() == 0 || !homeRelative(f->remotePath, rest)) continue;
      // The home directory is the same for all files, so this stops at the first path that needs
      // it, before anything was changed: -1 means the lists are as they were.
      if (cred->homeDir.length() == 0) return -1;
      string full = cred->homeDir;
      if (rest.length() > 0) {
        // A home directory of "/" already ends in a slash, so "in" becomes "/in" and not "//in".
        if (full.data()[full.length() - 1] != '/') full += "/";
        full += rest;
      }
      f->remotePath = full;
      ++changed;
    }
  }
  return changed;
}

// The store route matters here: on any other, encode leaves out the cluster file flags and the
// move count.
std::string Job::fileBytes() { return record_bytes::encode(*this, STORE_ROUTE); }

// Replaces the file at path with the encoded job. Failures are thrown as ZqError pointers, and a
// file left half written is removed first.
void Job::writeJobToFile(const char* path) {
  // Encoding comes before the unlink, so a job that does not encode leaves the existing file in
  // place.
  const std::string bytes = fileBytes();
  if (bytes.empty())
    throw new ZqError(1, 1, nullptr, "Job %s cannot be written to %s: it does not encode.\n",
                      name.data(), path);
  // Unlinking first makes a fresh file of our own, whatever stood at the name.
  if (unlink(path) != 0 && errno != ENOENT) {
    // Saved at once, since building the message may itself change errno.
    const int err = errno;
    throw new ZqError(1, 1, nullptr, "Cannot replace %s: %s\n", path, strerror(err));
  }
  // O_EXCL makes the open fail if something appeared at the name since the unlink, and mode 0600
  // lets only the owner read the job.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    throw new ZqError(1, 1, nullptr, "Cannot create %s: %s\n", path, strerror(err));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO instead of looping without
      // progress.
      const int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(path);
      throw new ZqError(1, 1, nullptr, "Cannot write %s: %s\n", path, strerror(err));
    }
    // One write may take only part of the bytes; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // is kept.
  if (close(fd) != 0) {
    const int err = errno;
    unlink(path);
    throw new ZqError(1, 1, nullptr, "Cannot write %s: %s\n", path, strerror(err));
  }
}

// Returns the job, or null with the reason in why. On success nothing is released here: the
// reference that came with the decoded record passes to the caller.
Job* Job::readJobFromFile(const char* path, string& why) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = string("Cannot open ") + path + ": " + strerror(errno);
    return nullptr;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = string("Cannot read ") + path + ": " + strerror(errno);
      close(fd);
      return nullptr;
    }
    if (n == 0) break;
    // Tested before the append, so the buffer stays within the record limit however large the file
    // is.
    if (bytes.size() + static_cast<size_t>(n) > record_bytes::kMaxRecord) {
      why = string(path) + " is too large to hold a job";
      close(fd);
      return nullptr;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::string error;
  Context* record = record_bytes::decode(bytes, STORE_ROUTE, KIND_Job, error);
  // Gives null both when decoding produced nothing and when it produced another kind of record;
  // the latter still has to be released below.
  auto* job = dynamic_cast<Job*>(record);
  if (job == nullptr) {
    why = string(path) + " holds no job: " + error.c_str();
    if (record) record->rel_ref("spool");
    return nullptr;
  }
  return job;
}

// Decoding fills the list without going through addStep, so the back pointers are set afterwards
// for all steps, including those that had one.
void Job::adoptSteps() {
  UiLink<Step>* link = nullptr;
  for (Step* step = getFirstJobStep(link); step; step = getNextJobStep(link)) step->job = this;
}

Element* Job::fetchMore(ZQ_Specification spec) {
  if (spec == SPEC_JobClusterFileFlags) return Element::allocate_int64(clusterFileFlags);
  if (spec == SPEC_JobMoveSpoolStepCount) return Element::allocate_int(moveSpoolStepCount);
  if (spec == SPEC_JobExecutables) return Element::allocate_array(KIND_String, executables);
  return ModelRecord::fetchMore(spec);
}

// Returns 1 when the value was taken and 0 when it was refused. The cases match those of
// fetchMore, so a member added to one belongs in the other too.
int Job::insertMore(ZQ_Specification spec, Element* value) {
  if (value == nullptr) return ModelRecord::insertMore(spec, value);
  if (spec == SPEC_JobClusterFileFlags) {
    long flags = 0;
    if (!value->to_int64(flags)) return 0;
    clusterFileFlags = flags;
    return 1;
  }
  if (spec == SPEC_JobMoveSpoolStepCount)
    return value->type() == KIND_Integer && value->to_int(moveSpoolStepCount);
  if (spec == SPEC_JobExecutables) {
    // Converted into a local vector first, so that a value that does not convert leaves the old
    // list whole.
    Vector<string> got(0, 5);
    if (!value->to_vector(got)) return 0;
    executables = got;
    return 1;
  }
  return ModelRecord::insertMore(spec, value);
}

// Stops at the first part that fails and returns 0; parts already routed stay in the stream, so
// the caller must discard the whole record.
int Job::encode(ZqStream& stream) {
  if (!record_fields::encode(*this, fields, stream) ||
      !routeChild(stream, SPEC_JobCredential, cred) || !routeChild(stream, SPEC_JobSteps, &steps) ||
      !route_variable(stream, SPEC_JobExecutables))
    return 0;
  // The two optional records travel only when the job has them.
  if (submittingCred && !routeChild(stream, SPEC_JobSubmittingCredential, submittingCred))
    return 0;
  if (clusterRecord && !routeChild(stream, SPEC_JobClusterInfo, clusterRecord)) return 0;
  // find, unlike make, does not create the part, so encoding a job without cluster files leaves it
  // without them. An empty list is left out as well.
  if (JobClusterFiles* files = clusterFiles.find()) {
    if (files->input.list.count && !routeChild(stream, SPEC_JobClusterInputFiles, &files->input))
      return 0;
    if (files->output.list.count && !routeChild(stream, SPEC_JobClusterOutputFiles, &files->output))
      return 0;
  }
  // Only the job queue daemon's own store keeps these; a peer never sees them.
  if (stream.routeFlag() != STORE_ROUTE) return 1;
  return route_variable(stream, SPEC_JobClusterFileFlags) &&
         route_variable(stream, SPEC_JobMoveSpoolStepCount);
}

int Job::decode(ZQ_Specification spec, ZqStream& stream) {
  // The job has had a credential since construction, so it is filled where it stands; the optional
  // records are passed by pointer instead.
  if (spec == SPEC_JobCredential) return decodeInPlace(stream, *cred);
  if (spec == SPEC_JobSubmittingCredential)
    return decodeChild(stream, submittingCred, "virtual int Job::decode(ZQ_Specification, ZqStream&)");
  if (spec == SPEC_JobClusterInfo)
    return decodeChild(stream, clusterRecord, "virtual int Job::decode(ZQ_Specification, ZqStream&)");
  if (spec == SPEC_JobClusterInputFiles)
    return clusterFiles.decodeInto(
        [&](JobClusterFiles& f) { return decodeInPlace(stream, f.input); });
  if (spec == SPEC_JobClusterOutputFiles)
    return clusterFiles.decodeInto(
        [&](JobClusterFiles& f) { return decodeInPlace(stream, f.output); });
  if (spec == SPEC_JobSteps) {
    int ok = decodeInPlace(stream, steps);
    // Runs even when decoding failed, so that steps which did reach the list point to this job.
    adoptSteps();
    return ok;
  }
  return Context::decode(spec, stream);
}

// Ties each record kind to a function that makes an empty record of it. The lambdas name Context*
// as their return type because they would otherwise return different pointer types.
void register_jobstep_records() {
  ContextFactory& factory = context_factory();
  factory.add_context_allocator(KIND_Job, [] () -> Context* { return new Job; });
  factory.add_context_allocator(KIND_Step, [] () -> Context* { return new JobStep; });
  factory.add_context_allocator(KIND_StepVars, [] () -> Context* { return new StepVars; });
  factory.add_context_allocator(KIND_Credential, [] () -> Context* { return new Credential; });
  factory.add_context_allocator(KIND_ClusterInfo, [] () -> Context* { return new ClusterInfo; });
  factory.add_context_allocator(KIND_ClusterFile, [] () -> Context* { return new ClusterFile; });
  factory.add_context_allocator(KIND_TaskVars, [] () -> Context* { return new TaskVars; });
  factory.add_context_allocator(KIND_Node, [] () -> Context* { return new Node; });
  factory.add_context_allocator(KIND_Task, [] () -> Context* { return new Task; });
  factory.add_context_allocator(KIND_TaskInstance, [] () -> Context* { return new TaskInstance; });
  factory.add_context_allocator(KIND_Status, [] () -> Context* { return new Status; });
  factory.add_context_allocator(KIND_ProcessLimit, [] () -> Context* { return new ProcessLimit; });
  factory.add_context_allocator(KIND_DispatchUsage,
                                [] () -> Context* { return new DispatchUsage; });
  factory.add_context_allocator(KIND_CkptUpdateData,
                                [] () -> Context* { return new CkptUpdateData; });
}

// A presence mark, then the record; a decoded mark makes a record where the job has none
// (a record the job has and the sender did not send is kept).
template <class T>
int Job::routeOptional(ZqStream& stream, T*& record) {
  // When encoding, this is the mark that goes out; when decoding, route overwrites it with the
  // sender's, so the test below serves both directions.
  int present = record != nullptr;
  if (!stream.route(present)) return 0;
  if (!present) return 1;
  // A record the job already has is reused and filled in place; a new one gets the job's
  // reference, which the destructor gives back.
  if (stream.isDecoding() && record == nullptr) {
    record = new T;
    record->get_ref("int Job::routeFastPath(ZqStream&)");
  }
  return record->routeFastPath(stream);
}

// One body serves both directions, and the parts carry no specification, so their order is the
// format: adding or moving a part changes what both ends must expect.
int Job::routeFastPath(ZqStream& stream) {
  if (!record_fields::fastPath(*this, fields, stream) || !cred->routeFastPath(stream) ||
      !steps.routeFastPath(stream) || !executables.route(stream) ||
      !routeOptional(stream, submittingCred) || !routeOptional(stream, clusterRecord))
    return 0;
  // A part never made goes out as its defaults, which encoding only reads.
  auto files = [&](JobClusterFiles& f) {
    // Both lists are routed even when empty, since a reader going by position could not tell that
    // one was missing.
    return f.input.routeFastPath(stream) && f.output.routeFastPath(stream);
  };
  if (!(stream.isDecoding() ? clusterFiles.decodeInto(files)
                            : files(const_cast<JobClusterFiles&>(clusterFiles.view()))))
    return 0;
  if (stream.isDecoding()) adoptSteps();
  // Both ends must use the same route: the two values below are present only on the store route,
  // and a reader expecting them elsewhere would take whatever follows.
  if (stream.routeFlag() != STORE_ROUTE) return 1;
  return stream.route(clusterFileFlags) && stream.route(moveSpoolStepCount);
}
