// Jobs and reservations in the spool stores, and the job and reservation history files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/JobStep.h"
#include "lib/model/Reservation.h"
#include "tests/zqapi/log/Capture.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/store/History.h"
#include "zqapi/store/JobQueue.h"
#include "zqapi/store/RecordBytes.h"

namespace {

// The caller gets one reference, held under "test", and must give it back with rel_ref("test").
// Steps are numbered from 0 and their ids are built on the job's id: makeJob("h.7", 3) adds h.7.0,
// h.7.1 and h.7.2 in that order, each IDLE. The tests look steps up by these ids, so the pattern
// must stay as it is.
Job* makeJob(const char* id, int steps) {
  Job* job = new Job;
  job->get_ref("test");
  job->name = id;
  job->submitHost = "h";
  job->queueDate = 4102444800LL;  // past 2038
  job->credential().userName = "alice";
  job->jcfText = "# @ queue\n";
  // Bit 33 lies beyond a 32-bit field, so a narrower encoding would lose it. The store test
  // expects the value back while the history test expects 0, which tells the two encodings apart.
  job->clusterFileFlags = 1LL << 33;
  for (int i = 0; i < steps; ++i) {
    Step* step = new JobStep;
    step->stepId = string(id) + "." + string(i);
    step->name = "s" + string(i);
    step->number = i;
    step->state = Step::IDLE;
    job->addStep(step);
  }
  return job;
}

// The cursor is shared by the first call and the ones after it, so the ids come out in the job's
// own step order and unsorted. Comparing the result with a list therefore checks the order as well
// as the set.
std::vector<std::string> stepIds(Job& job) {
  std::vector<std::string> ids;
  UiLink<Step>* link = nullptr;
  for (Step* s = job.getFirstJobStep(link); s; s = job.getNextJobStep(link))
    ids.emplace_back(s->id().data());
  return ids;
}

// Gives a test a directory of its own, removed afterwards, and access to the log lines that
// CaptureTest collects. Store and history files belong under dir, or TearDown will not find them.
class RecordsTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    // The factory makes an object from a kind number, so the kinds that the tests read back are
    // registered before a test body runs.
    register_jobstep_records();
    context_factory().add_context_allocator(KIND_Reservation,
                                            []() -> Context* { return new Reservation; });
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/zq_records_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // rmdir takes away only an empty directory, so the entries go first. The loop does not
    // descend: a test that made a subdirectory here would leave it behind. For a symbolic link,
    // unlink removes the link and not its target.
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
    CaptureTest::TearDown();
  }
  bool logged(const std::string& part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Without syncing the tests run faster and still see their own data, because a reopened file is
  // read through the same page cache.
  static SpoolStore::Options noSync() {
    SpoolStore::Options o;
    o.sync = false;
    return o;
  }
  // Collects the jobs in file order. *count takes the result of read_jobs, which is the number of
  // jobs delivered, or -1 when the file cannot be opened. The caller must pass the jobs to
  // release(), since each one comes with a reference named "spool". report may be null.
  std::vector<Job*> readHistory(const std::string& path, std::string* report, int* count) {
    std::vector<Job*> jobs;
    *count = history::read_jobs(path.c_str(), [&](Job* j) {
      jobs.push_back(j);
      return 0;
    }, report);
    return jobs;
  }
  // The list is cleared after the references are dropped, so no pointer to a released job stays in
  // it.
  static void release(std::vector<Job*>& jobs) {
    for (Job* j : jobs) j->rel_ref("spool");
    jobs.clear();
  }

  std::string dir;
};

TEST_F(RecordsTest, JobsRoundTripThroughTheStoreAndStepsUpdateAcrossReopen) {
  Job* job = makeJob("h.7", 3);
  Job* other = makeJob("h.8", 1);
  const std::string base = dir + "/job_queue";
  {
    JobQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
    ASSERT_EQ(q.store(*job, 7), 0);
    ASSERT_EQ(q.store(*other, 8), 0);
    // fetch decodes a new Job and hands its "spool" reference to the caller. It is a separate
    // object from job, so the checks below compare decoded values and not the original.
    Job* back = q.fetch(7);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name.data(), "h.7");
    EXPECT_EQ(back->queueDate, 4102444800LL);
    EXPECT_STREQ(back->credential().userName.data(), "alice");
    EXPECT_EQ(back->clusterFileFlags, 1LL << 33);  // a store-only field
    EXPECT_EQ(stepIds(*back), (std::vector<std::string>{"h.7.0", "h.7.1", "h.7.2"}));
    // The decoded step must point at the decoded job. A link to the original job, or none, would
    // break a later update(), which goes from the step to its job.
    EXPECT_EQ(back->findStep("h.7.1")->job, back);
    back->rel_ref("spool");
    EXPECT_EQ(q.fetch(9), nullptr);

    // One step changes; its job's record follows.
    Step* step = job->findStep("h.7.1");
    step->state = Step::HOLD;
    // Five thousand million is above 2147483647, so the step's date is checked for 64 bits just as
    // the job's queueDate is.
    step->completionDate = 5000000000LL;
    EXPECT_EQ(q.update(*step), 0);
    Step stray;
    EXPECT_LT(q.update(stray), 0);  // no job
  }
  {
    JobQueue q(base.c_str(), O_RDWR, 0, noSync());
    // The state is changed in memory before the refused update. From here the job in memory says
    // RUNNING while the stored record still says IDLE, and the scan below must show IDLE.
    Step* step = job->findStep("h.7.2");
    step->state = Step::RUNNING;
    EXPECT_LT(q.update(*step), 0);  // the reopened store has not seen the job yet
    std::vector<Job*> all = q.scan_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[0]->name.data(), "h.7");
    EXPECT_STREQ(all[1]->name.data(), "h.8");
    Step* held = all[0]->findStep("h.7.1");
    EXPECT_EQ(held->state, int(Step::HOLD));
    EXPECT_EQ(held->completionDate, 5000000000LL);
    EXPECT_EQ(all[0]->findStep("h.7.2")->state, int(Step::IDLE));
    for (Job* j : all) j->rel_ref("spool");
    // This step belongs to the original job, not to the scanned copies, which are released by now.
    // What the store learned from the scan therefore cannot hang on the address of those objects.
    EXPECT_EQ(q.update(*step), 0);  // known from the scan

    // terminate answers with the number of records removed: 1 the first time, 0 once the record is
    // gone. A repeated call is no error.
    EXPECT_EQ(q.terminate(*other), 1);
    EXPECT_EQ(q.terminate(*other), 0);
    // The callback owns the reference it is given and has to release it. Only h.7 is left at this
    // point, so the count is 1.
    int seen = q.scan([](Job* j) {
      EXPECT_EQ(j->findStep("h.7.2")->state, int(Step::RUNNING));
      j->rel_ref("spool");
      return 1;
    });
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(q.eliminate(7), 1);
    EXPECT_EQ(q.count(), 0);
  }
  job->rel_ref("test");
  other->rel_ref("test");
}

TEST_F(RecordsTest, ADamagedStoredRecordIsReportedAndSkipped) {
  Job* job = makeJob("h.1", 2);
  JobQueue q((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, noSync());
  ASSERT_EQ(q.store(*job, 1), 0);
  // The same job is stored under 1 and 4, so a good record stands before the damaged ones and
  // another between them. A scan that stopped at the first bad record would deliver one job
  // instead of two.
  ASSERT_EQ(q.store(*job, 4), 0);
  std::string good = record_bytes::encode(*job, Job::STORE_ROUTE);
  struct Case {
    int key;
    std::string body;
  } cases[] = {
      {2, "not a record"},
      {3, good.substr(0, good.size() / 2)},  // cut short
      {5, std::string(4, '\0')},
  };
  // This overload takes a ready key, kind and body and so bypasses the Job encoding. The kind is
  // right and the body is bad, which leaves the decoder to find the fault.
  for (const Case& c : cases) ASSERT_EQ(q.store(JobQueue::clusterKey(c.key), KIND_Job, c.body), 0);
  // Here the body is a valid job and the kind is not, so the record has to be passed over because
  // of its kind. It is logged with different words from the undecodable ones.
  ASSERT_EQ(q.store(JobQueue::clusterKey(6), KIND_Reservation, good), 0);  // a foreign kind

  std::vector<std::string> names;
  int seen = q.scan([&](Job* j) {
    names.emplace_back(j->name.data());
    j->rel_ref("spool");
    return 0;
  });
  // The result counts jobs delivered, not records met: six records are stored and two reach the
  // callback.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"h.1", "h.1"}));
  for (const Case& c : cases) {
    EXPECT_TRUE(logged("record " + std::to_string(c.key) + " is skipped")) << c.key;
    EXPECT_EQ(q.fetch(c.key), nullptr);
  }
  EXPECT_TRUE(logged("record 6 of kind"));
  EXPECT_EQ(q.count(), 6);  // nothing is dropped from the store
  job->rel_ref("test");
}

TEST_F(RecordsTest, ReservationsRoundTripThroughTheirStore) {
  auto* r = new Reservation;
  r->get_ref("test");
  r->id = "h.12.r";
  r->owner = "bob";
  r->startTime = 4102444800LL;
  r->duration = 3600;
  // Reservations have a store of their own with number keys, used in the same way as the job
  // store: what fetchReservation or scan hands out carries a "spool" reference to release.
  ReservationQueue q((dir + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660, noSync());
  ASSERT_EQ(q.store(*r, 12), 0);
  Reservation* back = q.fetchReservation(12);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->id.data(), "h.12.r");
  EXPECT_EQ(back->startTime, 4102444800LL);
  back->rel_ref("spool");
  std::vector<std::string> ids;
  EXPECT_EQ(q.scan([&](Reservation* x) {
    ids.emplace_back(x->id.data());
    x->rel_ref("spool");
    return 0;
  }), 1);
  EXPECT_EQ(ids, std::vector<std::string>{"h.12.r"});
  EXPECT_EQ(q.remove(12), 1);
  EXPECT_EQ(q.fetchReservation(12), nullptr);
  r->rel_ref("test");
}

TEST_F(RecordsTest, TheFairShareTableRoundTripsAndADamagedOneLeavesTheTableAlone) {
  FairShareData::registerDefault();
  const std::string base = dir + "/fair_share_queue";
  {
    FairShareQueue q(base.c_str(), O_RDWR | O_CREAT, 0660, noSync());
    FairShareHashtable table("t");
    // The test holds the table's write lock around the do_ calls and the store calls alike, and
    // releases it itself before the table goes out of scope.
    table.writeLock("test");
    // readTable has three answers, each met in this test: 0 when nothing is stored, 1 when a table
    // was read, and -1 when the stored one does not decode.
    EXPECT_EQ(q.readTable(table), 0);  // nothing stored yet
    FairShareData a(string("alice"), 100, 4102444800LL, FairShare::USER, 5, 2);
    FairShareData g(string("staff"), 7, 4102444800LL, FairShare::GROUP, -1, 0);
    table.do_add(&a, "test");
    table.do_add(&g, "test");
    EXPECT_EQ(q.storeTable(table), 0);
    table.releaseLock("test");
  }
  FairShareQueue q(base.c_str(), O_RDWR, 0, noSync());
  FairShareHashtable back("global");
  back.writeLock("test");
  ASSERT_EQ(q.readTable(back), 1);
  ASSERT_EQ(back.size(), 2u);
  // Entries are found under a name made of their type and their own name, so the user alice is
  // USER_alice and the group staff is GROUP_staff.
  ASSERT_NE(back.do_find("USER_alice"), nullptr);
  EXPECT_DOUBLE_EQ(back.do_find("USER_alice")->cpu(), 100);
  EXPECT_EQ(back.do_find("USER_alice")->timeStamp(), 4102444800LL);
  ASSERT_NE(back.do_find("GROUP_staff"), nullptr);

  StoreRecord stored;
  // The whole table is one record under number 1. It is written back 12 bytes shorter with its
  // kind unchanged, so the decoder meets the end of the data too early.
  ASSERT_EQ(q.fetch(JobQueue::clusterKey(1), stored), 1);
  ASSERT_EQ(q.store(JobQueue::clusterKey(1), stored.kind,
                    stored.body.substr(0, stored.body.size() - 12)), 0);
  FairShareHashtable partial("p");
  partial.writeLock("test");
  EXPECT_EQ(q.readTable(partial), -1);
  // The read is all or nothing: entries that decoded before the cut must not appear in the table.
  EXPECT_EQ(partial.size(), 0u);
  EXPECT_TRUE(logged("fair-share table does not decode"));
  partial.releaseLock("test");
  back.releaseLock("test");
}

TEST_F(RecordsTest, HistoryRecordsCarryOnlyTheirStepAndTheJobIsUntouched) {
  const std::string path = dir + "/history";
  Job* job = makeJob("h.3", 3);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the new file must have mode 0640, which is 0660 with the group write bit taken off.
  const mode_t mask = umask(0);
  umask(mask);
  int fd = history::open_file(path.c_str(), history::kDefaultMode);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);
  job->findStep("h.3.2")->state = Step::COMPLETED;
  // Step 2 is appended before step 0, so the reads below prove that records come back in the order
  // written and not in step order.
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.3.2")), 0);
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.3.0")), 0);
  close(fd);
  // Each record holds one step, but the job passed in must keep its three.
  EXPECT_EQ(job->stepCount(), 3);

  std::string report;
  int count = 0;
  std::vector<Job*> jobs = readHistory(path, &report, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(report, "");
  EXPECT_STREQ(jobs[0]->name.data(), "h.3");
  EXPECT_STREQ(jobs[0]->credential().userName.data(), "alice");
  EXPECT_EQ(jobs[0]->clusterFileFlags, 0);  // the store's own field stays out
  EXPECT_EQ(stepIds(*jobs[0]), std::vector<std::string>{"h.3.2"});
  EXPECT_EQ(jobs[0]->findStep("h.3.2")->state, int(Step::COMPLETED));
  EXPECT_EQ(stepIds(*jobs[1]), std::vector<std::string>{"h.3.0"});
  release(jobs);

  Step foreign;
  foreign.stepId = "x.1.0";
  fd = history::open_file(path.c_str(), history::kDefaultMode);
  EXPECT_NE(history::append_job(fd, *job, foreign), 0);  // not a step of the job
  close(fd);
  job->rel_ref("test");
}

TEST_F(RecordsTest, HistoryReadsWholeRecordsBeforeDamageAndATruncatedEnd) {
  const std::string path = dir + "/history";
  Job* job = makeJob("h.4", 2);
  int fd = history::open_file(path.c_str(), history::kDefaultMode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.4.0")), 0);
  // The size after the first append is also the offset where the next record starts, and the
  // report names a bad record by that offset.
  off_t first = lseek(fd, 0, SEEK_END);
  // A whole record (framing intact) whose body is no job.
  const char junk[] = {char(0x80), 0, 0, 4, 0, 0, 0, 0};
  // The first four bytes are a fragment header: the top bit marks the last fragment and the rest
  // gives a length of 4. Four body bytes follow, so the reader can step over eight bytes and find
  // the next record.
  ASSERT_EQ(write(fd, junk, sizeof junk), ssize_t(sizeof junk));
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.4.1")), 0);
  off_t whole = lseek(fd, 0, SEEK_END);
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.4.0")), 0);
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  std::string bytes;
  {
    int in = open(path.c_str(), O_RDONLY);
    bytes.resize(size_t(end));
    ASSERT_EQ(read(in, bytes.data(), bytes.size()), ssize_t(end));
    close(in);
  }

  // Cut the last record at many lengths: the three records before it stay readable.
  for (off_t cut = whole + 1; cut < end; cut += (end - whole) / 7 + 1) {
    // The file is rewritten from the saved bytes for each length. Were the last record 700 bytes
    // long, the step would be 101 and the cuts would fall at 1, 102 and so on up to 607 bytes into
    // it. No cut falls on the record's start, where nothing would be truncated.
    int out = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(write(out, bytes.data(), size_t(cut)), ssize_t(cut));
    close(out);
    std::string report;
    int count = 0;
    std::vector<Job*> jobs = readHistory(path, &report, &count);
    // Four records were written: the junk one is skipped, the cut one is dropped, and two jobs
    // remain.
    EXPECT_EQ(count, 2) << cut;
    EXPECT_NE(report.find("record at offset " + std::to_string(first) + " is skipped"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("record at offset " + std::to_string(whole) + " is truncated"),
              std::string::npos)
        << report;
    // A failed EXPECT does not end the test, so the indexing below needs this guard.
    if (count == 2) {
      EXPECT_EQ(stepIds(*jobs[0]), std::vector<std::string>{"h.4.0"});
      EXPECT_EQ(stepIds(*jobs[1]), std::vector<std::string>{"h.4.1"});
    }
    release(jobs);
  }
  // A fragment header claiming more than any record may hold is not believed.
  ASSERT_EQ(truncate(path.c_str(), whole), 0);
  fd = open(path.c_str(), O_WRONLY | O_APPEND);
  const char huge[] = {char(0xff), char(0xff), char(0xff), char(0xff)};
  // With the top bit taken as the last-fragment mark, the length claimed is 2147483647 bytes. The
  // reader has to refuse it by its size, without waiting for or reserving that much.
  ASSERT_EQ(write(fd, huge, 4), 4);
  close(fd);
  std::string report;
  int count = 0;
  std::vector<Job*> jobs = readHistory(path, &report, &count);
  EXPECT_EQ(count, 2);
  EXPECT_NE(report.find("is too long"), std::string::npos) << report;
  release(jobs);
  EXPECT_EQ(readHistory(dir + "/missing", nullptr, &count).size(), 0u);
  EXPECT_EQ(count, -1);
  job->rel_ref("test");
}

// A record torn off at the end by a stop in its write is cut before anything is appended
// after it, so the records appended later are read; damage followed by whole bytes, and a
// file that ends after a whole record, are left as they are.
TEST_F(RecordsTest, ATornLastHistoryRecordIsCutSoThatLaterRecordsAreRead) {
  const std::string path = dir + "/history";
  Job* job = makeJob("h.5", 2);
  int fd = history::open_file(path.c_str(), history::kDefaultMode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.5.0")), 0);
  const off_t whole = lseek(fd, 0, SEEK_END);
  ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.5.1")), 0);
  const off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  std::string bytes(size_t(end), '\0');
  {
    int in = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(read(in, bytes.data(), bytes.size()), ssize_t(end));
    close(in);
  }
  auto write_file = [&](const std::string& b) {
    int out = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(write(out, b.data(), b.size()), ssize_t(b.size()));
    close(out);
  };
  const char junk[] = {char(0x80), 0, 0, 4, 0, 0, 0, 0};  // a whole record that is no job
  const std::string first = bytes.substr(0, size_t(whole)), second = bytes.substr(size_t(whole));
  // cut is the number of bytes that drop_torn_tail must remove and return, with 0 for a file it
  // must leave alone. In the fragment case it is 6: a header of four bytes without the
  // last-fragment bit, and two body bytes.
  struct Case {
    const char* name;
    std::string file;
    int64_t cut;
  } cases[] = {
      {"whole records", bytes, 0},
      {"a header torn", first + second.substr(0, 2), 2},
      {"a body torn", first + second.substr(0, second.size() / 2), int64_t(second.size() / 2)},
      {"the last byte missing", first + second.substr(0, second.size() - 1), int64_t(second.size() - 1)},
      // The framing says no more fragments follow only in a record's last one.
      {"a fragment not the last at the end", first + std::string{0, 0, 0, 2, 'a', 'b'}, 6},
      {"damage before whole bytes", std::string("\xff\xff\xff\xff") + bytes, 0},
      {"an undecodable whole record at the end", bytes + std::string(junk, sizeof junk), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file);
    std::string report;
    EXPECT_EQ(history::drop_torn_tail(path.c_str(), &report), c.cut) << report;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // In the cases that are cut, the size comes back to whole, the end of the first record. The
    // returned number and the real file size are checked separately.
    EXPECT_EQ(int64_t(st.st_size), int64_t(c.file.size()) - c.cut);
    if (c.cut == 0) {
      EXPECT_TRUE(report.empty()) << report;
      continue;
    }
    EXPECT_NE(report.find("record at offset " + std::to_string(whole) + " was torn off at the end"), std::string::npos)
        << report;
    // What the restarted writer appends next is read after the whole record.
    fd = history::open_file(path.c_str(), history::kDefaultMode);
    // Were the torn bytes still there, this record would follow them and be read as part of the
    // torn one.
    ASSERT_EQ(history::append_job(fd, *job, *job->findStep("h.5.1")), 0);
    close(fd);
    int count = 0;
    std::vector<Job*> jobs = readHistory(path, &report, &count);
    EXPECT_EQ(count, 2);
    if (count == 2) {
      EXPECT_EQ(stepIds(*jobs[0]), std::vector<std::string>{"h.5.0"});
      EXPECT_EQ(stepIds(*jobs[1]), std::vector<std::string>{"h.5.1"});
    }
    release(jobs);
  }
  EXPECT_EQ(history::drop_torn_tail((dir + "/missing").c_str()), -1);
  job->rel_ref("test");
}

TEST_F(RecordsTest, HistoryFilesAreNotOpenedThroughLinksOrAsOtherFiles) {
  const std::string target = dir + "/target", link = dir + "/history";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // errno is cleared so that the ELOOP below can come only from the calls that follow.
  errno = 0;
  EXPECT_EQ(history::open_file(link.c_str(), 0660), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing was created through the link
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until it has a reader. This descriptor is that reader and
  // must stay open until open_file has returned; O_NONBLOCK lets the reading end open without a
  // writer.
  int keep = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so that the open cannot block
  EXPECT_EQ(history::open_file(fifo.c_str(), 0660), -1);
  EXPECT_EQ(errno, EINVAL);
  close(keep);
  int count = 0;
  EXPECT_EQ(readHistory(link, nullptr, &count).size(), 0u);
  EXPECT_EQ(count, -1);
}

TEST_F(RecordsTest, ReservationHistoryIsTheConcatenatedTexts) {
  auto* r = new Reservation;
  r->get_ref("test");
  r->id = "h.5.r";
  r->owner = "bob";
  const std::string path = dir + "/reservation_history";
  int fd = history::open_file(path.c_str(), history::kDefaultMode);
  ASSERT_GE(fd, 0);
  string a, b;
  r->getHistory(a, -1);
  // The reservation changes between the two calls, so the two texts can differ and a swapped order
  // would show.
  r->duration = 60;
  r->getHistory(b, -1);
  ASSERT_EQ(history::append_text(fd, a), 0);
  ASSERT_EQ(history::append_text(fd, b), 0);
  close(fd);
  std::string read;
  {
    int in = open(path.c_str(), O_RDONLY);
    char buf[4096];
    // The local string is named read and hides the function, so the call needs the leading colons.
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) read.append(buf, size_t(n));
    close(in);
  }
  // The file has no framing or separator between the texts, unlike the job history with its record
  // headers.
  EXPECT_EQ(read, std::string(a.data()) + b.data());
  EXPECT_FALSE(read.empty());
  r->rel_ref("test");
}

}  // namespace
