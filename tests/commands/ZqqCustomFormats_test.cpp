// zqq's custom formats: the category words of -f and -r, and the value texts of each report
// (clamped and widened for -f, raw for -r, where a value never breaks its line into more
// fields).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/zqq/CustomFormats.h"
#include "commands/zqq/DefaultColumns.h"
#include "commands/zqq/QueryGlobals.h"
#include "commands/zqq/QueryRecords.h"
#include "lib/model/Step.h"
#include "tests/commands/Capture.h"

namespace {

using zqtest::Capture;

struct Walk {
  int result;
  std::vector<int> codes;
  std::string output;
  std::string left;  // the word the cursor stopped on
};

Walk walk(std::vector<const char*> words) {
  MyName = const_cast<char*>("zqq");
  words.push_back(nullptr);
  char** cursor = const_cast<char**>(words.data());
  int codes[MAX_USER_FORMATS] = {};
  int count = -1;
  Walk w;
  Capture cap;
  w.result = GetUserFormatList(&cursor, codes, &count);
  w.output = cap.text();
  w.codes.assign(codes, codes + (count > 0 ? count : 0));
  w.left = *cursor ? *cursor : "";
  return w;
}

const char* const kInvalid =
    "zqq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
const char* const kDuplicate =
    "zqq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";

TEST(ZqqCustomFormats, TheCategoryWordsBecomeCodes) {
  struct Case {
    std::vector<const char*> words;
    int result;
    std::vector<int> codes;
    std::string output, left;
  };
  const std::vector<Case> cases = {
      {{"%jn", "%st", "%dq"}, 0, {0x1, 0x10, 0x20}, "", ""},
      {{"%jn", "%jn"}, -1, {0x1, 0x1}, kDuplicate, ""},
      {{"%zz"}, -1, {-1}, kInvalid, ""},
      {{"%JN"}, -1, {-1}, kInvalid, ""},
      {{"%zz", "%GN", "%GN"}, -1, {-1, static_cast<int>(0x80000000u), static_cast<int>(0x80000000u)},
       std::string(kInvalid) + kDuplicate, ""},
      {{"%jn", "-l"}, 0, {0x1}, "", "-l"},
      {{"jn"}, 0, {}, "", "jn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Walk w = walk(c.words);
    EXPECT_EQ(w.result, c.result);
    EXPECT_EQ(w.codes, c.codes);
    EXPECT_EQ(w.output, c.output);
    EXPECT_EQ(w.left, c.left);
  }
  Walk none = walk({});
  EXPECT_EQ(none.result, -1);
  EXPECT_TRUE(none.codes.empty());
  // More words than the list holds are refused without writing past it.
  std::vector<const char*> many(40, "%zz");
  Walk full = walk(many);
  EXPECT_EQ(full.result, -1);
  EXPECT_EQ(full.codes.size(), static_cast<size_t>(MAX_USER_FORMATS));
  EXPECT_EQ(full.left, "");
  // Every name of the table, each once: a valid list.
  Walk all = walk({"%jn", "%sn", "%id", "%o", "%st", "%dq", "%dd", "%dc", "%dh", "%cc", "%p",
                   "%is", "%jt", "%nh", "%nw", "%c", "%gl", "%gu", "%a", "%h", "%R", "%X",
                   "%Xs", "%Xk", "%Xu", "%Xf", "%fj", "%GX", "%PT", "%GP", "%GN"});
  EXPECT_EQ(all.result, 0) << all.output;
  EXPECT_EQ(all.codes.size(), 31u);
}

// A step and its job in plain records, for the reports.
struct Fixture {
  ZQQ_JOB job{};
  ZQQ_STEP step{};
  ZQQ_MACH machine{};
  ZQQ_MACH* machines[2] = {&machine, nullptr};
  Fixture() {
    job.job_name = const_cast<char*>("h.example.org.7");
    job.owner = const_cast<char*>("ann");
    job.queue_date = 1704445380;
    step.job_record = &job;
    step.id_host = const_cast<char*>("h.example.org");
    step.job_number = 7;
    step.state = Step::RUNNING;
    machine.name = const_cast<char*>("exec1.example.org");
  }
  void onMachine() {
    step.machine_count = 1;
    step.machines = machines;
  }
};

std::string fLines(Fixture& f, std::vector<int> codes) {
  init_default_disp_recs();
  Capture cap;
  Display_F_Format(1, nullptr, codes.data(), static_cast<int>(codes.size()));
  Display_F_Format(2, nullptr, codes.data(), static_cast<int>(codes.size()));
  Display_F_Format(4, &f.step, codes.data(), static_cast<int>(codes.size()));
  return cap.text();
}

std::string rLine(Fixture& f, std::vector<int> codes) {
  Capture cap;
  Display_R_Format(&f.step, codes.data(), static_cast<int>(codes.size()));
  return cap.text();
}

TEST(ZqqCustomFormats, ColumnsAndRawFieldsOfAStep) {
  setenv("TZ", "UTC", 1);
  tzset();
  {
    Fixture f;
    EXPECT_EQ(fLines(f, {0x10}), "ST\n--\nR \n");
    f.onMachine();
    EXPECT_EQ(fLines(f, {0x100000}), "Running On              \n------------------------\nexec1                   \n");
    f.step.state = Step::IDLE;
    EXPECT_EQ(fLines(f, {0x100000}).substr(50), "(alloc)                 \n");
    EXPECT_EQ(rLine(f, {0x100000, 0x4000}), "(alloc)!1\n");
    f.step.state = Step::RUNNING;
    EXPECT_EQ(rLine(f, {0x100000, 0x4}), "exec1.example.org!h.example.org.7.0\n");
  }
  // Completion codes: clamped for -f, as they are for -r, only for ended steps.
  struct Code {
    int state, code;
    const char* f;
    const char* r;
  } codes[] = {{Step::COMPLETED, 1234, "999", "1234\n"},
               {Step::COMPLETED, -5, "-1 ", "-5\n"},
               {Step::RUNNING, 1234, "   ", "\n"}};
  for (const Code& c : codes) {
    Fixture f;
    f.step.state = c.state;
    f.step.completion_code = c.code;
    EXPECT_EQ(fLines(f, {0x400}), std::string("CC \n---\n") + c.f + "\n");
    EXPECT_EQ(rLine(f, {0x400}), c.r);
  }
  // Image sizes: whole up to 99999999999, then in the short form for -f; -r is always whole.
  for (auto [size, shown] : std::vector<std::pair<int64_t, const char*>>{
           {99999999999LL, "99999999999"}, {123456789012LL, "1.235e+11  "}}) {
    Fixture f;
    f.step.image_size = size;
    EXPECT_EQ(fLines(f, {0x1000}), std::string("Im.Size    \n-----------\n") + shown + "\n");
    EXPECT_EQ(rLine(f, {0x1000}), std::to_string(size) + "\n");
  }
  {
    Fixture f;
    // An absent step name is an empty field; an empty last field leaves its separator.
    EXPECT_EQ(rLine(f, {0x1, 0x2, 0x10}), "h.example.org.7!!R\n");
    EXPECT_EQ(rLine(f, {0x1, 0x2}), "h.example.org.7!\n");
    // A separator or a line end inside a value stays inside its field.
    f.step.class_name = const_cast<char*>("a!b\nc\td\x1b");
    EXPECT_EQ(rLine(f, {0x1, 0x10000, 0x10}), "h.example.org.7!a\\x21b\\x0Ac\td\\x1B!R\n");
    // A step that is no Grallix step has empty Grallix fields.
    EXPECT_EQ(rLine(f, {0x10000000, 0x20000000, 0x40000000, static_cast<int>(0x80000000u)}),
              "!!!\n");
  }
}

TEST(ZqqCustomFormats, TheGrallixSizeColumnPadsAndNeverCuts) {
  Fixture f;
  Step lib;
  lib.gxSize = 128;
  f.step.step = &lib;
  f.step.job_type = 4;
  EXPECT_EQ(fLines(f, {static_cast<int>(0x80000000u)}), "Size  \n------\n128   \n");
  lib.gxSize = 12345678;
  EXPECT_EQ(fLines(f, {static_cast<int>(0x80000000u)}), "Size  \n------\n12345678\n");
  // The state columns are filled only once a partition was allocated.
  lib.gxJobState = 2;
  lib.gxPartitionState = 3;
  EXPECT_EQ(rLine(f, {0x10000000, 0x20000000, 0x40000000}), "!!\n");
  lib.gxPartitionId = "P1";
  EXPECT_EQ(rLine(f, {0x10000000, 0x20000000, 0x40000000}), "Ru!BU!P1\n");
}

}  // namespace
