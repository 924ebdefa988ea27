#pragma once
// A job: what one submission made, with its id "host.job", its owner's credential, where and
// when it was submitted, the job command file text, and its steps. Shared by reference count
// (traced under D_REFCOUNT).
#include <string>
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/JobStep.h"

// A multicluster job's files to copy: a part few jobs have (Job::clusterFiles).
struct JobClusterFiles {
  bool holdsDefaults() const { return input.list.count == 0 && output.list.count == 0; }
  ContextList<ClusterFile> input;
  ContextList<ClusterFile> output;
};

class Job : public ModelRecord {
 public:
  enum Type { SERIAL = 0, PARALLEL = 1, GRALLIX = 4 };
  // The route flag word of the job queue daemon's own store, which also keeps 22022 and 22024.
  static constexpr RouteFlag_t STORE_ROUTE = 0x26000000;

  Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() override;
  ZQ_Type sub_type() const override { return KIND_Job; }
  const char* type_name() const override { return "Job"; }
  int encode(ZqStream& stream) override;
  int decode(ZQ_Specification spec, ZqStream& stream) override;
  int routeFastPath(ZqStream& stream) override;
  ZQ_RECORD_FIELDS(Job)

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  Element* key() { return Element::allocate_string(name); }
  int matches(Element* k);
  int enableRoute() { return 1; }

  // Appends a step (the job takes a reference) and makes it the job's.
  void addStep(Step* step);
  // Takes the step out of the job, releasing the job's reference; 0 when it is not there.
  int removeStep(Step* step);
  Step* getFirstJobStep(UiLink<Step>*& link) {
    link = nullptr;
    return steps.list.next(link);
  }
  Step* getNextJobStep(UiLink<Step>*& link) { return steps.list.next(link); }
  // The step with this id, or null.
  Step* findStep(const char* id);
  // The job's coscheduled steps (their variables carry the coscheduled flag) in step order,
  // leaving out those that ended as Completed, Removed, Canceled or Not Run; null at the end.
  virtual Step* getFirstCoscheduleStep(UiLink<Step>*& link);
  virtual Step* getNextCoscheduleStep(UiLink<Step>*& link);

  // Writes the whole job, in the job queue store's form, to a new file at path (mode 0600, a
  // link there is not followed; a file there is replaced). Throws a ZqError* on failure.
  void writeJobToFile(const char* path);
  // What writeJobToFile writes (empty when the job does not encode), for a writer of its own.
  std::string fileBytes();
  // The job such a file holds, with one reference for the caller; null, with why set, when
  // the file cannot be read or holds no job.
  static Job* readJobFromFile(const char* path, string& why);

  // Completes remote paths of the cluster files that are not absolute against the owner's
  // home directory ("~" and "~/..." too), as they name files of the cluster that runs the
  // job. Answers the number of paths changed; -1 when a path needed the home directory and
  // the credential has none.
  int resolveRemoteClusterFiles();
  void addClusterInputFile(const string& local, const string& remote);
  void addClusterOutputFile(const string& local, const string& remote);
  int stepCount() const { return steps.list.count; }
  // The job's credential (a new empty one until one is set or decoded).
  Credential& credential() { return *cred; }
  // The credential of the user on the cluster the job was submitted on; null for a job
  // submitted here.
  Credential* submittingCredential() { return submittingCred; }
  // Holds the credential (a reference is taken; null drops the one held).
  void setSubmittingCredential(Credential* credential);
  // The job's cluster record, null for a job that never left its cluster.
  ClusterInfo* clusterInfo() { return clusterRecord; }
  // The cluster record, made empty on first need.
  ClusterInfo& makeClusterInfo();
  // Drops the cluster record (one made for a change that could not be stored).
  void dropClusterInfo();

  string name;        // the job id, "host.job"
  int number = 0;     // the job number of the submitting host
  string submitHost;
  int64_t queueDate = 0;
  int jobType = SERIAL;
  int interactive = 0;
  string jcfText;     // the user's job command file
  string submittingUser;
  Vector<string> executables;  // the files the job's steps run, sent along to other clusters
  int apiPort = 0;             // where the process waiting for the job's answers listens
  string scheddHost;           // the job queue daemon that owns the job
  int64_t clusterFileFlags = 0;  // store only
  int moveSpoolStepCount = 0;    // store only
  int jobQueueKey = 0;  // names the job's spool files; normally the job number
  ContextList<Step> steps;
  // The files copied in from and out to the submitting cluster, made when the job has one.
  OnDemand<JobClusterFiles> clusterFiles;

 protected:
  Element* fetchMore(ZQ_Specification spec) override;
  int insertMore(ZQ_Specification spec, Element* value) override;

 private:
  string traceName() const;
  template <class T>
  static int routeOptional(ZqStream& stream, T*& record);
  Credential* cred;
  Credential* submittingCred = nullptr;
  ClusterInfo* clusterRecord = nullptr;
  void adoptSteps();
};

// Registers the data-model classes of this library (jobs, steps, their parts) with the
// process's context factory; a program that registers its own subclasses afterwards replaces
// them.
void register_jobstep_records();
