// Mail between clusters at Zorq_schedd as a program: ForwardMail (149) is taken only from a
// daemon of this cluster and RemoteMail (139) only from another cluster; a forwarded mail
// that reaches no daemon of its cluster goes to the administrators with the first 4095
// characters of the message (file mailer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/stream/ZqStream.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"

using namespace zqtest;

namespace {

class RemoteMail : public ScheddFixture {
 protected:
  void SetUp() override {
    ScheddFixture::SetUp();
    mail = cluster.dir() + "/mail";
    const int closed = freePort();
    // The stanzas name this machine as the transport proves it.
    const std::string me = hostName();
    ASSERT_TRUE(launch("CLUSTER_NAME = here\nMAIL_FILE = " + mail +
                           "\nZORQ_ADMIN = admin1 admin2\n",
                       [&] {
                         admin = cluster.writeFile(
                             "Zorq_admin",
                             "default: type = user\ndefault: type = group\nbatch: type = class\n"
                             "here: type = cluster\n\tlocal = true\n\tinbound_schedds = " + me + "\n"
                             // The test's own sends, as a job queue daemon of "here".
                             "\toutbound_schedds = localhost\n"
                             "far: type = cluster\n\tinbound_schedds = " + me + "\n"
                             "\tinbound_schedd_port = " + std::to_string(port) + "\n"
                             "nowhere: type = cluster\n\tinbound_schedds = " + me + "\n"
                             "\tinbound_schedd_port = " + std::to_string(closed) + "\n");
                       }))
        << (daemon ? daemon->output() : "");
  }
  // Sends a mail transaction (139 or 149) with the five texts; the int answered, -9 for none.
  int sendMail(int number, const std::vector<std::string>& texts) {
    return sendTextOrder(port, number, texts);
  }
  std::string mail;
};

// 139 comes only from another cluster, proven by its key: this cluster's own credentials do
// not pass its door, whoever holds them; 149 only from a daemon of this cluster.
TEST_F(RemoteMail, RefusedFromThisClustersSendersAndFromAUser) {
  const std::vector<std::string> texts{"far", "nobody", "h", "s", "from a user"};
  EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return sendMail(149, texts); }), -3)
      << "the door takes 149 only from a daemon of this cluster";
  EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return sendMail(139, texts); }), -3);
  EXPECT_EQ(sendMail(139, {"here", "nobody", "h", "s", "from this cluster's root"}), -3);
  EXPECT_TRUE(daemon->waitOutput("transaction 139 (RemoteMailCmd) from localhost, user root, refused", 10))
      << daemon->output();
  EXPECT_EQ(readFile(mail), "") << "nothing was mailed";
}

TEST_F(RemoteMail, MailThatReachesNoDaemonGoesToTheAdministratorsCut) {
  const std::string message = std::string(4095, 'a') + std::string(905, 'b');
  EXPECT_EQ(sendMail(149, {"nowhere", "nobody", "h", "Job here.6", message}), 1);
  ASSERT_TRUE(within(60, [&] { return readFile(mail).find("%%") != std::string::npos; }))
      << daemon->output();
  const std::string m = readFile(mail);
  EXPECT_NE(m.find("To: admin1 admin2"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: An error occurred while trying to contact cluster nowhere."),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\nOriginal message:\n" + std::string(4095, 'a')), std::string::npos);
  EXPECT_EQ(m.find('b' + std::string("bb")), std::string::npos) << "cut at 4095 characters";
}

}  // namespace
