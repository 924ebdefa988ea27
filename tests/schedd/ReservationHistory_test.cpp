// The reservation history file of the job queue daemon, in the test's process: the entries of
// a reservation's pending-removal list are appended whole, in order, while reservation
// accounting is on; a file that cannot be written stops reservation accounting and mails the
// administrators once, and job accounting goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/model/Reservation.h"
#include "lib/model/SharedRecords.h"
#include "schedd/HistoryFile.h"
#include "schedd/daemon/ZmDaemon.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/util/Mailer.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReservationHistoryAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    register_shared_records();
    char tmpl[] = "/tmp/zq_reshist_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string conf = dir + "/Zorq_config";
    std::ofstream(conf) << "MACHINE_LIST = localhost\nSPOOL = " << dir
                        << "\nZORQ_ADMIN = auditor\n";
    ZqConfigSources src;
    src.config_file = conf.c_str();
    ASSERT_EQ(ZqConfig::load("test", &src), 0);
    mailer = new FileMailer((dir + "/mail").c_str());
    Mailer::install(mailer);
    daemon = new ZmDaemon(1);
    daemon->setAccounting(ZmDaemon::JOB_ACCOUNTING | ZmDaemon::RESERVATION_ACCOUNTING, true);
    res = new Reservation;
    res->get_ref("test");
    res->id = "localhost.4.r";
    res->owner = "ann";
  }
  void TearDown() override {
    delete daemon->reservationHistoryFile;
    daemon->reservationHistoryFile = nullptr;
    delete daemon;
    res->rel_ref("test");
    Mailer::install(nullptr);
    delete mailer;
    (void)system(("rm -rf " + dir).c_str());
  }
  std::string entry(int occurrence) {
    string text;
    res->getHistory(text, occurrence);
    return text.data();
  }

  std::string dir;
  FileMailer* mailer = nullptr;
  ZmDaemon* daemon = nullptr;
  Reservation* res = nullptr;
};

TEST_F(ReservationHistoryAppend, EachPendingEntryIsAppendedInOrder) {
  const std::string path = dir + "/reservation_history";
  daemon->reservationHistoryFile = new ReservationHistoryFile(path.c_str());
  res->pendingRemoval.insert(-1);
  res->pendingRemoval.insert(3);
  daemon->recordReservation(*res);
  daemon->recordReservation(*res);
  const std::string one = entry(-1) + entry(3);
  EXPECT_EQ(readFile(path), one + one);
  EXPECT_NE(entry(3).find("localhost.4.r.3!ann!"), std::string::npos) << entry(3);
  EXPECT_EQ(daemon->accountingFlags(),
            ZmDaemon::JOB_ACCOUNTING | ZmDaemon::RESERVATION_ACCOUNTING);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(ReservationHistoryAppend, AFileThatCannotBeWrittenStopsReservationAccountingOnly) {
  // A directory where the file should be: it cannot be opened.
  const std::string path = dir + "/reservation_history";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  daemon->reservationHistoryFile = new ReservationHistoryFile(path.c_str());
  res->pendingRemoval.insert(-1);
  daemon->recordReservation(*res);
  EXPECT_EQ(daemon->accountingFlags(), ZmDaemon::JOB_ACCOUNTING);
  // Accounting is off now: the next removal writes nothing and mails nobody.
  daemon->recordReservation(*res);
  const std::string mail = readFile(dir + "/mail");
  size_t mails = 0;
  for (size_t at = mail.find("Subject: "); at != std::string::npos; at = mail.find("Subject: ", at + 1))
    ++mails;
  EXPECT_EQ(mails, 1u) << mail;
  EXPECT_NE(mail.find("Error appending reservation localhost.4.r to the reservation history "
                      "file, errno = 2."),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("Accounting for reservations has been disabled on machine"),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("auditor"), std::string::npos) << mail;
}

}  // namespace
