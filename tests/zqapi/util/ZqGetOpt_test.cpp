#include "zqapi/util/ZqGetOpt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the reader over a command line and writes what it reports, one option per entry:
// the letter, then its values in brackets ("h[node1,node2]", "q", "X[]" for a missing value).
std::vector<std::string> readAll(std::vector<std::string> args, const char* optstring, char sep = '\0',
                                 int* valid = nullptr) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ZqGetOpt opt(static_cast<int>(args.size()), argv.data(), optstring, sep);
  if (valid) *valid = opt.check_valid_optlist();
  std::vector<std::string> out;
  char letter;
  for (int c; (c = opt.next(letter)) != -1;) {
    EXPECT_EQ(c, static_cast<unsigned char>(letter));
    std::string entry(1, letter);
    char** list = opt.list();
    if (list || opt.value() || opt.listsize()) {
      entry += "[";
      for (int i = 0; i < opt.listsize(); i++) entry += (i ? "," : "") + std::string(list[i]);
      entry += "]";
      EXPECT_EQ(list[opt.listsize()], nullptr);
      EXPECT_STREQ(opt.value(), list[0]);
    } else if (const char* at = strchr(optstring, letter); at && at[1] && strchr(":^#!", at[1])) {
      entry += "[]";
    }
    out.push_back(entry);
  }
  EXPECT_EQ(opt.next(letter), -1);  // stays at the end
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(ZqGetOpt, CancelAndHoldCommandLines) {
  const char* cancel = "qf^h^u^o:X:";
  int valid = 1;
  EXPECT_EQ(readAll({"zqcancel", "host.1.0", "host.2", "-q", "-h", "node1", "node2", "-u", "alice"}, cancel,
                    '\0', &valid),
            (Lines{"@[host.1.0,host.2]", "q", "h[node1,node2]", "u[alice]"}));
  EXPECT_EQ(valid, 0);
  // A list runs up to the next option word, so job ids after -u belong to the user list.
  EXPECT_EQ(readAll({"zqcancel", "-u", "alice", "host.1.0"}, cancel), (Lines{"u[alice,host.1.0]"}));
  // Missing values are reported with an empty list; unknown letters as themselves.
  EXPECT_EQ(readAll({"zqcancel", "-X", "-q", "-o"}, cancel), (Lines{"X[]", "q", "o[]"}));
  EXPECT_EQ(readAll({"zqcancel", "-h", "-z", "x.1"}, cancel, '\0', &valid), (Lines{"h[]", "z", "@[x.1]"}));
  EXPECT_EQ(valid, -1);
  // Values may be attached, letters grouped.
  EXPECT_EQ(readAll({"zqhold", "-qs", "-hnode1", "node2", "-Xc1"}, "qsrh^u^o:X:"),
            (Lines{"q", "s", "h[node1,node2]", "X[c1]"}));
  // The first pass of the tools over "?Hv" sees every letter, in order.
  EXPECT_EQ(readAll({"zqcancel", "-h", "n1", "-?", "-v"}, "?Hv"), (Lines{"h", "@[n1]", "?", "v"}));
}

TEST(ZqGetOpt, CategoryWordsAndJobListsOfTheQueryTools) {
  const char* zqq = "DX^j^h^u^c^xdspblr!%f!%wR^W";
  EXPECT_EQ(readAll({"zqq", "-f", "%id", "%o", "%st", "node1.5", "-u", "bob"}, zqq),
            (Lines{"f[%id,%o,%st]", "@[node1.5]", "u[bob]"}));
  EXPECT_EQ(readAll({"zqq", "-r", "-lW"}, zqq), (Lines{"r[]", "l", "W"}));
  EXPECT_EQ(readAll({"zqq", "-r", "name", "%id"}, zqq), (Lines{"r[]", "@[name,%id]"}));
  EXPECT_EQ(readAll({"zqstatus", "-f%name", "%arch", "-h", "n1", "n2", "-B", "all"},
                    "DlaRMFr!%f!%h^X^CbB^P^W"),
            (Lines{"f[%name,%arch]", "h[n1,n2]", "B[all]"}));
  // Plain words separated by an option are two reports.
  EXPECT_EQ(readAll({"zqbind", "-R", "hostA.1.r", "a.1.0", "a.2", "-m", "soft", "b.3"}, "qm:rR:"),
            (Lines{"R[hostA.1.r]", "@[a.1.0,a.2]", "m[soft]", "@[b.3]"}));
}

TEST(ZqGetOpt, SignedListsOfTheReservationTools) {
  const char* chres = "qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:";
  EXPECT_EQ(readAll({"zqchres", "-R", "h.1.r", "-d", "+", "30", "-t", "-15"}, chres),
            (Lines{"R[h.1.r]", "d[+,30]", "t[-15]"}));
  EXPECT_EQ(readAll({"zqchres", "-d", "-", "30", "-U", "-alice", "bob"}, chres),
            (Lines{"d[-,30]", "U[-alice,bob]"}));
  // A first word that is one of the options stays an option.
  EXPECT_EQ(readAll({"zqchres", "-G", "-h", "n1"}, chres), (Lines{"G[]", "h[n1]"}));
  // Without a separator a crontab schedule in one word stays one value.
  EXPECT_EQ(readAll({"zqmkres", "-t", "0 10 * * 1", "-d", "60", "-e", "12/25", "10:00"},
                    "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:"),
            (Lines{"t[0 10 * * 1]", "d[60]", "e[12/25,10:00]"}));
}

TEST(ZqGetOpt, SeparatorSplitsListValuesInsideOneWord) {
  const char* fs = "?Hvs:r:u^g^";
  EXPECT_EQ(readAll({"zqfs", "-u", "alice bob\tcarol", "dave", "-g", " staff  "}, fs, ' '),
            (Lines{"u[alice,bob,carol,dave]", "g[staff]"}));
  EXPECT_EQ(readAll({"zqfs", "-s", "/my dir"}, fs, ' '), (Lines{"s[/my dir]"}));
  EXPECT_EQ(readAll({"zqfs", "-r"}, fs, ' '), (Lines{"r[]"}));
  EXPECT_EQ(readAll({"zqfs", "-r", "/tmp/saved", "-?"}, fs, ' '), (Lines{"r[/tmp/saved]", "?"}));
  EXPECT_EQ(readAll({"zqmovespool", "-h", "hostB", "-d", "/spool"}, "?Hqvh:d:", ' '),
            (Lines{"h[hostB]", "d[/spool]"}));
  // Empty words carry nothing; a lone "-" is a plain word.
  EXPECT_EQ(readAll({"zqclass", "", "  ", "-", "x"}, "?HvlDc^X^W", ' '), (Lines{"@[-,x]"}));
  EXPECT_EQ(readAll({"zqclass"}, "?HvlDc^X^W", ' '), (Lines{}));
}

TEST(ZqGetOpt, ListsBelongToTheReaderUntilReleased) {
  std::string a0 = "zqclass", a1 = "-c", a2 = "small", a3 = "large", a4 = "-l";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  ZqGetOpt opt(5, argv, "?HvlDc^X^W");
  char letter;
  ASSERT_EQ(opt.next(letter), 'c');
  char** list = opt.list();
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list[0], argv[2]);  // copies, so the tool may keep argv unchanged
  opt.freelist();
  EXPECT_EQ(opt.list(), nullptr);
  EXPECT_EQ(opt.listsize(), 0);
  EXPECT_EQ(opt.value(), nullptr);
  opt.freelist();  // twice is harmless
  ASSERT_EQ(opt.next(letter), 'l');
  EXPECT_EQ(opt.list(), nullptr);
  EXPECT_EQ(opt.next(letter), -1);
  EXPECT_EQ(letter, 0);

  ZqGetOpt none(0, nullptr, "q");
  EXPECT_EQ(none.next(letter), -1);
  EXPECT_EQ(none.check_valid_optlist(), 0);
}
