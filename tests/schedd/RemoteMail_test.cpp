// Delivery of a carried mail at this cluster: one user of the user database, the subject's
// first line, the message as it came (file mailer).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "schedd/cluster/RemoteMail.h"
#include "tests/helpers/HelperRun.h"
#include "zqapi/util/Mailer.h"

namespace {

std::string readText(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RemoteMailDelivery, OneUserOfThisClusterOneSubjectLine) {
  zqtest::TempDir dir;
  const std::string file = dir / "mail";
  FileMailer mailer(file.c_str());
  Mailer::install(&mailer);
  // Only a single plain name that the user database knows is mailed. A domain, a second name after
  // a space or a leading dash gets the whole name refused, not trimmed or split.
  struct Case {
    const char* user;
    int result;
  } cases[] = {
      {"nobody", 0},
      {"no-such-user-zq", -1},
      {"nobody@elsewhere.example", -1},
      {"nobody root", -1},
      {"-oQ/tmp", -1},
      {"", -1},
  };
  // The subject carries a second line that would be a header of its own; the checks below want
  // only its first line in the mail.
  for (const Case& c : cases)
    EXPECT_EQ(remotemail::deliverHere(string(c.user), string("submit.host"),
                                      string("Job here.5\nBcc: root"), string("It ended.\n")),
              c.result)
        << c.user;
  // Taken out before the local mailer it points to goes out of scope.
  Mailer::install(nullptr);
  const std::string m = readText(file);
  EXPECT_NE(m.find("To: nobody\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Job here.5\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("Bcc"), std::string::npos) << m;
  EXPECT_NE(m.find("It ended."), std::string::npos) << m;
  // The cases share one mail file, so a single %% shows that the refused names left nothing in it.
  size_t mails = 0;
  for (size_t at = m.find("%%"); at != std::string::npos; at = m.find("%%", at + 1)) ++mails;
  EXPECT_EQ(mails, 1u) << "only the user of this cluster was mailed";
}

}  // namespace
