/*
 * Checks the expression language from text to result. scan() turns text into an EXPR, a list of
 * elements in postfix order; the evaluate functions run that list against contexts that supply the
 * variables; FormatExpression2 turns it back into text. Evaluation returns 0 or a negated error
 * code, and a failure leaves the caller's output variable as it was, which many tests check with a
 * preset value. Expressions, elements and formatted text are owned by the caller, so each is
 * released by a smart pointer, free_expr, free_elem or delete[].
 */
#include "zqapi/expr/Expr.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release an expression through free_expr, so a test that stops at a failed ASSERT
// does not leak it.
struct ExprDeleter {
  void operator()(EXPR* e) const { free_expr(e); }
};
using ExprPtr = std::unique_ptr<EXPR, ExprDeleter>;

// Uses EXPECT because the ASSERT macros need a function that returns void. If the scan fails, the
// test is marked as failed but the caller still gets an empty pointer; evaluating that gives
// -EXPR_ERR_SYNTAX, while reading a member through it would crash.
ExprPtr scanned(const std::string& text) {
  string err;
  EXPR* e = scan(text.c_str(), &err);
  EXPECT_NE(e, nullptr) << text << ": " << err.data();
  return ExprPtr(e);
}

// The result of append() is ignored, so pass only kinds that a list accepts: a BOOL or a nested
// list would be left out without a failure here.
ExprValue list(std::initializer_list<ExprValue> items) {
  ExprValue l = ExprValue::List();
  for (const ExprValue& v : items) l.append(v);
  return l;
}

// A machine and a step as the negotiator's records would serve them.
class ExprEval : public ::testing::Test {
 protected:
  // The expected values in the tables below are worked out from these settings. Gpus is left out
  // on purpose of both records: it serves as the undefined variable, so adding it would break
  // those rows.
  void SetUp() override {
    machine.set("Memory", ExprValue::Int(2048));
    machine.set("TotalMemory", ExprValue::Int(4096));
    machine.set("LargePageMemory", ExprValue::Int(0));
    machine.set("Arch", ExprValue::String("x86_64"));
    machine.set("OpSys", ExprValue::String("Linux"));
    machine.set("LoadAvg", ExprValue::Float(0.75));
    machine.set("Machine", ExprValue::String("node1.example"));
    machine.set("Feature", list({ExprValue::String("gpu"), ExprValue::String("ssd")}));
    machine.set("Pool", list({ExprValue::Int(1), ExprValue::Int(3)}));
    machine.set("Adapter", list({ExprValue::String("ib0")}));
    machine.set("Disk", ExprValue::Int64(5000000000LL));
    machine.set("ZQ_Version", ExprValue::String("3.1.0"));
    machine.set("Connectivity", ExprValue::Float(1.0));
    step.set("GroupQueuedJobs", ExprValue::Int(3));
    step.set("UserRunningJobs", ExprValue::Int(2));
    step.set("UserTotalShares", ExprValue::Int(0));
    step.set("JobIsGrallix", ExprValue::Int(0));
    step.set("QDate", ExprValue::Int(100));
    step.set("Memory", ExprValue::Int(1));  // shadowed by the machine when it comes first
  }

  // Folds both outcomes into one number: 1 or 0 for a result, the negative code for a failure. The
  // preset 42 is neither truth value, so an output written during a failed evaluation is noticed.
  int boolOf(const char* text, int preset = 42) {
    ExprPtr e = scanned(text);
    int out = preset;
    // The machine comes before the step, so Memory is 2048 here and not the step's 1.
    int rc = evaluate_bool(e.get(), &out, &machine, &step);
    if (rc < 0) {
      EXPECT_EQ(out, preset) << text << ": a failed evaluation must keep the preset";
      return rc;
    }
    return out;
  }

  MapExprContext machine, step;
};

TEST_F(ExprEval, OperatorsPrecedenceAndMachineAttributes) {
  // Some rows need a rule to be read. In "2 < 3 == 1" the < binds first, and its true equals 1.
  // Integer division drops the fraction toward zero, so -7 / 2 is -3. Against a list, == holds if
  // one item matches and != if none does: Feature is {gpu ssd}, so it equals "gpu" and differs
  // from "fpga". Different kinds may be tested for equality, but ordering them is a type error.
  struct Case {
    const char* text;
    int expected;  // 1 or 0, or the negative failure code
  } cases[] = {
      // arithmetic and precedence
      {"1 + 2 * 3 == 7", 1},
      {"(1 + 2) * 3 == 9", 1},
      {"10 - 4 - 3 == 3", 1},
      {"12 / 4 / 3 == 1", 1},
      {"7 / 2 == 3", 1},
      {"-7 / 2 == -3", 1},
      {"7.0 / 2 == 3.5", 1},
      {"- 3 * - 2 == 6", 1},
      {"-(2 + 3) == -5", 1},
      {"2 < 3 == 1", 1},
      {"1 || 0 && 0", 1},
      {"(1 || 0) && 0", 0},
      {"!0 && !(1 == 1) || 1 != 1", 0},
      {"!!5", 1},
      {"TRUE && !FALSE", 1},
      {"0.0", 0},
      {"0.5", 1},
      // machine attributes; names and string values compare without regard to case
      {"Arch == \"x86_64\"", 1},
      {"arch == \"X86_64\"", 1},
      {"OpSys != \"AIX\"", 1},
      {"(Arch == \"x86_64\") && (Memory >= 1024)", 1},
      {"Memory >= 4096", 0},
      {"TotalMemory >= 4096 && LargePageMemory >= 0", 1},
      {"LoadAvg < 1.0 && LoadAvg > 0.5", 1},
      {"Machine == {\"node0.example\" \"node1.example\"}", 1},
      {"Machine == {\"a\", \"b\"}", 0},
      {"Machine != {\"a\" \"b\"}", 1},
      {"Machine == {}", 0},
      {"Feature == \"gpu\"", 1},
      {"Feature == \"GPU\" && Feature == \"ssd\"", 1},
      {"Feature == \"fpga\"", 0},
      {"Feature != \"fpga\"", 1},
      {"Feature == {\"fpga\" \"ssd\"}", 1},
      {"Feature == {\"fpga\" \"asic\"}", 0},
      {"Pool == 3", 1},
      {"Pool == 2", 0},
      {"Pool == 3.0", 1},
      {"Pool == \"3\"", 0},
      {"Adapter == \"ib0\"", 1},
      {"Disk > 4000000000", 1},
      {"Disk == 5000000000.0", 1},
      {"ZQ_Version >= \"3.0\"", 1},
      {"ZQ_Version == \"3.1.0\"", 1},
      {"Connectivity >= 1", 1},
      // the step's variables come after the machine's
      {"GroupQueuedJobs + UserRunningJobs == 5", 1},
      {"Memory == 2048", 1},
      // undefined variables fail, unless the outcome does not depend on them
      {"Gpus > 0", -EXPR_ERR_UNDEFINED},
      {"Memory > 0 && Gpus > 0", -EXPR_ERR_UNDEFINED},
      {"Memory < 0 && Gpus > 0", 0},
      {"Gpus > 0 && Memory < 0", 0},
      {"Memory > 0 || Gpus > 0", 1},
      {"!Gpus", -EXPR_ERR_UNDEFINED},
      {"Gpus == {\"a\"}", -EXPR_ERR_UNDEFINED},
      // wrong kinds
      {"Arch > 3", -EXPR_ERR_TYPE},
      {"Arch == 3", 0},
      {"Memory != \"2048\"", 1},
      {"Arch + 1 > 0", -EXPR_ERR_TYPE},
      {"Feature < \"a\"", -EXPR_ERR_TYPE},
      {"Arch && 1", -EXPR_ERR_TYPE},
      {"\"abc\"", -EXPR_ERR_TYPE},
      {"Feature", -EXPR_ERR_TYPE},
      {"-Arch == 1", -EXPR_ERR_TYPE},
      // division by zero
      {"Memory / 0 > 1", -EXPR_ERR_DIVZERO},
      {"LoadAvg / 0.0 > 1", -EXPR_ERR_DIVZERO},
      {"1 / (Memory - 2048)", -EXPR_ERR_DIVZERO},
      {"1 == 0 && 1 / 0", 0},
      // 64-bit integers
      {"9223372036854775807 > 0", 1},
      {"-9223372036854775808 < 0", 1},
      {"9223372036854775807 + 1 > 0", -EXPR_ERR_OVERFLOW},
      {"-9223372036854775808 - 1 < 0", -EXPR_ERR_OVERFLOW},
      {"-9223372036854775808 / -1 < 0", -EXPR_ERR_OVERFLOW},
      {"-(-9223372036854775808) > 0", -EXPR_ERR_OVERFLOW},
      {"4294967296 * 4294967296 > 0", -EXPR_ERR_OVERFLOW},
      {"4294967296 * 2 == 8589934592", 1},
      {"2147483647 + 1 == 2147483648", 1},
      // numbers compare exactly, without rounding the integer to a double
      {"9007199254740993 == 9007199254740992.0", 0},
      {"9007199254740993 > 9007199254740992.0", 1},
  };
  // An undefined operand does not end the evaluation at once. "Gpus > 0 && Memory < 0" is 0
  // although the undefined side comes first, because a false side settles &&; a true side settles
  // || the same way. With "Memory > 0 && Gpus > 0" nothing settles it and the error comes through.
  for (const Case& c : cases) EXPECT_EQ(boolOf(c.text), c.expected) << c.text;
}

// Every ordering operator below, at and beside equality, for each kind of operand: SYSPRIO,
// requirements and dependencies rest on the boundaries.
TEST_F(ExprEval, ComparisonsAtAndBesideEquality) {
  // low and low_again must be equal in value, and high must lie above both. "2.50" and "ABC"
  // differ from their partners in spelling only, which shows that values are compared and that
  // case does not count.
  struct Kind {
    const char* what;
    const char* low;
    const char* low_again;  // equal to low, written another way
    const char* high;
  } kinds[] = {
      {"ints", "2", "2", "3"},
      {"negative ints", "-3", "-3", "-2"},
      {"64-bit ints", "5000000000", "5000000000", "5000000001"},
      {"floats", "2.5", "2.50", "2.75"},
      {"mixed", "2", "2.0", "2.5"},
      {"mixed the other way", "2.0", "2", "3"},
      {"strings", "\"abc\"", "\"ABC\"", "\"abd\""},
      {"prefix strings", "\"ab\"", "\"ab\"", "\"abc\""},
  };
  // One flag for each position of the left operand, so a row such as <= reads true, true, false.
  struct Op {
    const char* text;
    bool less, equal, greater;  // the result when left is below, equal to, above right
  } ops[] = {
      {"<", true, false, false},  {"<=", true, true, false}, {">", false, false, true},
      {">=", false, true, true},  {"==", false, true, false}, {"!=", true, false, true},
  };
  for (const Kind& k : kinds) {
    for (const Op& op : ops) {
      // Pairs the operands to go with the three flags: low with high, low with its equal, high
      // with low. For 64-bit ints and >= the last pair gives "5000000001 >= 5000000000", expected
      // to be true. Each operator thus meets each kind on both sides of the boundary and on it.
      const struct {
        const char *left, *right;
        bool expected;
      } sides[] = {{k.low, k.high, op.less}, {k.low, k.low_again, op.equal},
                   {k.high, k.low, op.greater}};
      for (const auto& side : sides) {
        std::string text = std::string(side.left) + " " + op.text + " " + side.right;
        EXPECT_EQ(boolOf(text.c_str()), side.expected ? 1 : 0) << k.what << ": " << text;
      }
    }
  }
}

TEST_F(ExprEval, ContextsAreAskedInOrderAndNullOnesSkipped) {
  // Both records define Memory, so the value tells which one answered: 1 from the step, 2048 from
  // the machine.
  ExprPtr e = scanned("Memory");
  int out = 0;
  EXPECT_EQ(evaluate_int(e.get(), &out, &step, &machine), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(evaluate_int(e.get(), &out, nullptr, &machine), 0);
  EXPECT_EQ(out, 2048);
  // Without a context the name is undefined, and out keeps the 2048 of the call before. A missing
  // expression is reported differently, as a syntax error.
  EXPECT_EQ(evaluate_int(e.get(), &out), -EXPR_ERR_UNDEFINED);
  EXPECT_EQ(out, 2048);
  EXPECT_EQ(evaluate_int(nullptr, &out, &machine), -EXPR_ERR_SYNTAX);
}

TEST_F(ExprEval, DefaultPriorityExpressions) {
  // The name before the = is stored apart from the elements, so evaluating a statement gives the
  // value of its right side: 0 - 0.75 = -0.75.
  ExprPtr machprio = scanned("MACHPRIO = 0 - (LoadAvg)");
  EXPECT_STREQ(machprio->name, "MACHPRIO");
  float prio = -1000000000.0f;
  EXPECT_EQ(evaluate_float(machprio.get(), &prio, &machine), 0);
  EXPECT_FLOAT_EQ(prio, -0.75f);
  // A machine without a load average: the caller's failure value stays.
  MapExprContext bare;
  // Set again because the successful evaluation above has overwritten it; otherwise the check
  // below would not see the failure value.
  prio = -1000000000.0f;
  EXPECT_LT(evaluate_float(machprio.get(), &prio, &bare), 0);
  EXPECT_EQ(prio, -1000000000.0f);

  ExprPtr sysprio = scanned("SYSPRIO = 0");
  int value = 77;
  EXPECT_EQ(evaluate_int(sysprio.get(), &value, &step), 0);
  EXPECT_EQ(value, 0);
  ExprPtr custom = scanned("SYSPRIO = 0 - QDate + 10 * GroupQueuedJobs - UserHoldTime");
  value = 77;
  EXPECT_EQ(evaluate_int(custom.get(), &value, &step), -EXPR_ERR_UNDEFINED);
  EXPECT_EQ(value, 77);
  // Names are looked up at each evaluation, not when the text is scanned, so the same custom
  // expression works once the variable exists. It runs from left to right: 0 - 100 + 10 * 3 - 5 =
  // -75.
  step.set("UserHoldTime", ExprValue::Int(5));
  EXPECT_EQ(evaluate_int(custom.get(), &value, &step), 0);
  EXPECT_EQ(value, -75);
}

TEST_F(ExprEval, ConversionsToIntAndFloatClampAndTruncate) {
  // asInt is the expected content of the output, also for rows that fail: there it is 9, the
  // preset. Numbers beyond the range of int stop at INT_MAX or INT_MIN, and fractions are cut
  // toward zero, so -2.9 gives -2.
  struct Case {
    const char* text;
    int rc;
    int asInt;
  } ints[] = {
      {"4294967296", 0, INT_MAX},
      {"-4294967296", 0, INT_MIN},
      {"2.9", 0, 2},
      {"-2.9", 0, -2},
      {"1e300", 0, INT_MAX},
      {"-1e300", 0, INT_MIN},
      {"3 > 2", 0, 1},
      {"\"x\"", -EXPR_ERR_TYPE, 9},
      {"Feature", -EXPR_ERR_TYPE, 9},
  };
  for (const Case& c : ints) {
    ExprPtr e = scanned(c.text);
    // Set anew for each row, so that a failing row cannot pass on a value left by the one before.
    int out = 9;
    EXPECT_EQ(evaluate_int(e.get(), &out, &machine), c.rc) << c.text;
    EXPECT_EQ(out, c.asInt) << c.text;
  }
  // 1e300 fits a double but not a float, so the result stops at FLT_MAX instead of becoming
  // infinite. The 64-bit number below is within the range of a float and only loses precision.
  ExprPtr big = scanned("1e300");
  float f = 0;
  EXPECT_EQ(evaluate_float(big.get(), &f), 0);
  EXPECT_EQ(f, FLT_MAX);
  ExprPtr wide = scanned("-9223372036854775807");
  EXPECT_EQ(evaluate_float(wide.get(), &f), 0);
  EXPECT_FLOAT_EQ(f, -9223372036854775807.0f);
}

// Integer results widen by need: 2147483647 + 1 no longer fits 32 bits and becomes INT64, while 1
// + 2 stays INT. One FLOAT operand is enough to make the sum FLOAT.
TEST_F(ExprEval, ValuesKeepTheirKinds) {
  struct Case {
    const char* text;
    int kind;
  } cases[] = {
      {"1 + 2", ExprValue::INT},
      {"2147483647 + 1", ExprValue::INT64},
      {"Disk - 4999999999", ExprValue::INT64},  // a 64-bit operand keeps the result 64-bit
      {"1 + 0.5", ExprValue::FLOAT},
      {"1 < 2", ExprValue::BOOL},
      {"Arch", ExprValue::STRING},
      {"Feature", ExprValue::LIST},
      {"{1 \"a\"}", ExprValue::LIST},
  };
  for (const Case& c : cases) {
    ExprPtr e = scanned(c.text);
    ExprValue v;
    ASSERT_EQ(evaluate_value(e.get(), &v, &machine), 0) << c.text;
    EXPECT_EQ(v.kind(), c.kind) << c.text;
  }
}

// Operands come before their operator: Arch, "x86_64", ==, then Memory, 1024, >=, and last the &&
// that joins the two results. Parentheses leave no element, since the order already expresses
// them. The codes are written as plain numbers, so renumbering the constants makes this test fail.
TEST(ExprScan, ElementCodesInPostfixOrder) {
  ExprPtr e = scanned("(Arch == \"x86_64\") && (Memory >= 1024)");
  // count leaves out the closing element: there are seven real elements, but the lists below have
  // eight entries.
  ASSERT_EQ(e->count, 7);
  std::vector<int> types;
  std::vector<std::string> texts;
  for (const ELEM& el : e->elems) {
    types.push_back(el.type);
    texts.push_back(parse_display_elem(&el));
  }
  EXPECT_EQ(types, (std::vector<int>{17, 26, 5, 17, 20, 4, 7, -1}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Arch", "\"x86_64\"", "==", "Memory", "1024", ">=", "&&", ""}));
  EXPECT_STREQ(e->elems[1].s, "x86_64");
  EXPECT_STREQ(e->name, "");

  // lastType belongs to the last element before the closing one, which is the outermost operator
  // or a lone operand. A minus directly before a number becomes part of it, so -2147483648 is one
  // EXPR_INT, whereas -a needs an EXPR_NEG.
  struct Case {
    const char* text;
    int lastType;
  } ops[] = {
      {"a < b", EXPR_LT},     {"a <= b", EXPR_LE}, {"a > b", EXPR_GT},    {"a >= b", EXPR_GE},
      {"a == b", EXPR_EQ},    {"a != b", EXPR_NE}, {"a && b", EXPR_AND},  {"a || b", EXPR_OR},
      {"!a", EXPR_NOT},       {"a + b", EXPR_PLUS}, {"a - b", EXPR_MINUS}, {"a * b", EXPR_MUL},
      {"a / b", EXPR_DIV},    {"-a", EXPR_NEG},    {"1.5", EXPR_FLOAT},   {".5e1", EXPR_FLOAT},
      {"2147483647", EXPR_INT}, {"2147483648", EXPR_INT64}, {"-2147483648", EXPR_INT},
      {"-2147483649", EXPR_INT64}, {"true", EXPR_BOOL}, {"\"s\"", EXPR_QSTRING}, {"{1}", EXPR_LIST},
      {"machine.step1", EXPR_NAME},
  };
  for (const Case& c : ops) {
    ExprPtr one = scanned(c.text);
    ASSERT_GT(one->count, 0) << c.text;
    EXPECT_EQ(one->elems[static_cast<size_t>(one->count) - 1].type, c.lastType) << c.text;
    EXPECT_EQ(one->elems.back().type, EXPR_END) << c.text;
  }
}

TEST(ExprScan, StatementsSetsAndStrings) {
  ExprPtr st = scanned("  REQUIREMENTS = (Memory >= 1)");
  EXPECT_STREQ(st->name, "REQUIREMENTS");
  EXPECT_EQ(st->count, 3);

  // A whole set is a single element, which makes the count 3: the name, the set and the ==. Its
  // text is rewritten in a uniform way, with one blank between items whether or not the input had
  // a comma.
  ExprPtr set = scanned("Machine == {\"a\", \"b\" 3 -1.5 -4294967296}");
  ASSERT_EQ(set->count, 3);
  const ELEM& s = set->elems[1];
  EXPECT_EQ(s.type, EXPR_LIST);
  EXPECT_STREQ(s.text, "{\"a\" \"b\" 3 -1.5 -4294967296}");
  ASSERT_EQ(s.items.size(), 5u);
  EXPECT_EQ(s.items[0].type, EXPR_STRING);
  EXPECT_STREQ(s.items[1].s, "b");
  EXPECT_EQ(s.items[2].type, EXPR_INT);
  EXPECT_EQ(s.items[3].type, EXPR_FLOAT);
  EXPECT_EQ(s.items[3].f, -1.5);
  EXPECT_EQ(s.items[4].type, EXPR_INT64);
  EXPECT_EQ(s.items[4].i, -4294967296LL);

  // After the C++ escapes, scan sees "a\"b\\c". The field s holds the plain value a"b\c, while
  // text keeps quotes and backslashes so that it can be scanned again.
  ExprPtr esc = scanned("Name == \"a\\\"b\\\\c\"");
  EXPECT_STREQ(esc->elems[1].s, "a\"b\\c");
  EXPECT_STREQ(esc->elems[1].text, "\"a\\\"b\\\\c\"");
}

TEST(ExprScan, SyntaxErrorsNamePosition) {
  // Positions count from 1. An error at the end of the text points just past it: "(Memory >= 3"
  // has 12 characters, so the missing parenthesis is reported at 13. A string or set left open is
  // reported where it starts.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "position 1: a value expected, found the end of the text"},
      {"   ", "position 4: a value expected"},
      {"Memory >= ", "position 11: a value expected, found the end of the text"},
      {"Memory >> 3", "position 9: a value expected, found \">\""},
      {"(Memory >= 3", "position 13: \")\" expected"},
      {"Memory >= 3)", "position 12: an operator or the end of the text expected, found \")\""},
      {"Arch == \"x86", "position 9: string not closed"},
      {"a & b", "position 3: '&' stands alone"},
      {"a | b", "position 3: '|' stands alone"},
      {"a == b = c", "position 8: '=' inside an expression"},
      {"a = ", "position 5: a value expected"},
      {"12abc > 1", "position 1: a number runs into a name"},
      {"1.2.3", "position 1: a number runs into a name"},
      {"99999999999999999999", "position 1: integer out of the 64-bit range"},
      {"9223372036854775808", "position 1: integer out of the 64-bit range"},
      {"{\"a\" ", "position 1: set not closed"},
      {"x == {y}", "position 7: a quoted string or a number in the set expected, found \"y\""},
      {"x == {-\"a\"}", "position 8: a number after '-' expected"},
      {"Memory @ 3", "position 8: unexpected character '@'"},
      {"a \x01", "position 3: unexpected character 0x01"},
      {"a b", "position 3: an operator or the end of the text expected, found \"b\""},
      {"1e999", "position 1: number out of range"},
  };
  for (const Case& c : cases) {
    string err;
    EXPR* e = scan(c.text.c_str(), &err);
    EXPECT_EQ(e, nullptr) << c.text;
    free_expr(e);
    // rfind with start 0 matches only at the beginning, so a row may give just the first part of
    // the message.
    EXPECT_EQ(std::string(err.data()).rfind(c.error, 0), 0u) << c.text << " gave: " << err.data();
  }
  string err;
  EXPECT_EQ(scan(nullptr, &err), nullptr);
  EXPECT_STREQ(err, "no expression text");
  EXPECT_EQ(scan("a +"), nullptr);  // the error text is optional
}

TEST(ExprScan, NestingAndLengthAreBounded) {
  // Wraps a 1 in n openers and n closers, so n = 2 with parentheses gives ((1)). Prefix operators
  // pass an empty closer.
  auto nested = [](int n, const char* open, const char* close) {
    std::string t;
    for (int i = 0; i < n; ++i) t += open;
    t += "1";
    for (int i = 0; i < n; ++i) t += close;
    return t;
  };
  for (auto [open, close] : {std::pair{"(", ")"}, std::pair{"!", ""}, std::pair{"- ", ""}, std::pair{"+", ""}}) {
    ExprPtr ok = scanned(nested(EXPR_MAX_NESTING, open, close));
    // Passing null for the value is allowed here; only the return code matters.
    EXPECT_EQ(evaluate_value(ok.get(), nullptr), 0) << open;
    string err;
    EXPR* deep = scan(nested(EXPR_MAX_NESTING + 1, open, close).c_str(), &err);
    EXPECT_EQ(deep, nullptr) << open;
    EXPECT_NE(std::string(err.data()).find("nested deeper than 200 levels"), std::string::npos) << err.data();
  }
  // Far deeper input is refused the same way, without exhausting the stack.
  string err;
  // The 60001 bytes stay below the text limit of 65536, so the nesting check is what refuses them.
  // The openers are never closed, which shows that the depth is noticed before the missing
  // parentheses.
  EXPECT_EQ(scan(nested(60000, "(", "").c_str(), &err), nullptr);
  EXPECT_NE(std::string(err.data()).find("nested deeper"), std::string::npos);

  // Long flat chains are fine up to the text limit, and evaluate in one pass.
  std::string chain = "1";
  while (chain.size() + 4 <= EXPR_MAX_TEXT) chain += " + 1";
  ExprPtr e = scanned(chain);
  int sum = 0;
  EXPECT_EQ(evaluate_int(e.get(), &sum), 0);
  // Each " + 1" takes four bytes and adds 1. The longest chain within 65536 bytes has 65533, so
  // the sum is 65532 / 4 + 1 = 16384.
  EXPECT_EQ(sum, static_cast<int>((chain.size() - 1) / 4 + 1));
  char* text = FormatExpression2(e.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), chain);
  delete[] text;
  // Pads with blanks to one byte over the limit. The expression itself is unchanged, so the limit
  // applies to the raw text, trailing blanks included.
  chain.append(EXPR_MAX_TEXT + 1 - chain.size(), ' ');
  EXPECT_EQ(scan(chain.c_str(), &err), nullptr);
  EXPECT_STREQ(err, "the expression text is longer than 65536 bytes");
}

TEST(ExprFormat, ReadableTextThatScansBackToTheSameElements) {
  // Parentheses survive where dropping them would change the elements: a - (b - c) keeps them, (a
  // - b) - c does not. They are added around an && inside an ||, where they only help the reader.
  // "-(5)" must not become "-5", because the first is a number with an operator and the second a
  // single number. The name of a statement is not part of the formatted text.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"(Arch == \"x86_64\") && (Memory >= 1024)", "(Arch == \"x86_64\") && (Memory >= 1024)"},
      {"MACHPRIO = 0 - (LoadAvg)", "0 - LoadAvg"},
      {"a - (b - c)", "a - (b - c)"},
      {"(a - b) - c", "a - b - c"},
      {"a * (b + c) / d", "a * (b + c) / d"},
      {"-(5)", "-(5)"},
      {"-5", "-5"},
      {"- -x", "--x"},
      {"-(-5)", "-(-5)"},
      {"a - -5", "a - -5"},
      {"-(a + b) * 2", "-(a + b) * 2"},
      {"a || b && c", "a || (b && c)"},
      {"(a || b) && c", "(a || b) && c"},
      {"a && b && c", "a && b && c"},
      {"a && (b && c)", "a && (b && c)"},
      {"!(a == 1)", "!(a == 1)"},
      {"!a == 1", "!a == 1"},
      {"a < b == c", "a < b == c"},
      {"a == (b < c)", "a == b < c"},
      {"(a == b) < c", "(a == b) < c"},
      {"Machine == {\"a\", \"b\"}", "Machine == {\"a\" \"b\"}"},
      {"x == \"q\\\"t\"", "x == \"q\\\"t\""},
      {"TRUE || 1.50", "TRUE || 1.50"},
  };
  for (const Case& c : cases) {
    ExprPtr e = scanned(c.in);
    char* text = FormatExpression2(e.get());
    ASSERT_NE(text, nullptr) << c.in;
    EXPECT_STREQ(text, c.out) << c.in;
    ExprPtr again = scanned(text);
    delete[] text;
    // Stops the test if the counts differ, since the loop below would otherwise index past the end
    // of the shorter list.
    ASSERT_EQ(again->count, e->count) << c.in;
    for (int k = 0; k < e->count; ++k) {
      EXPECT_EQ(again->elems[k].type, e->elems[k].type) << c.in << " element " << k;
      EXPECT_STREQ(again->elems[k].text, e->elems[k].text) << c.in << " element " << k;
    }
  }
  EXPECT_EQ(FormatExpression2(nullptr), nullptr);
  // Built by hand to reach a state that the tests do not get from scan(). It lives on the stack,
  // so it must not go to free_expr. Formatter and evaluator both detect the missing operands: one
  // returns null, the other a syntax error with out untouched.
  EXPR broken;  // an operator without operands
  broken.elems.resize(2);
  broken.elems[0].type = EXPR_AND;
  broken.count = 1;
  EXPECT_EQ(FormatExpression2(&broken), nullptr);
  int out = 5;
  EXPECT_EQ(evaluate_bool(&broken, &out), -EXPR_ERR_SYNTAX);
  EXPECT_EQ(out, 5);
}

TEST(ExprElem, ResultElementsOfValues) {
  // A list takes numbers and strings but refuses booleans and other lists, itself included, and a
  // value that is not a list refuses any append. Refused items leave the count at 4.
  ExprValue l = ExprValue::List();
  EXPECT_TRUE(l.append(ExprValue::Int(3)));
  EXPECT_TRUE(l.append(ExprValue::String("a")));
  EXPECT_TRUE(l.append(ExprValue::Float(1.5)));
  EXPECT_TRUE(l.append(ExprValue::Int64(7)));
  EXPECT_FALSE(l.append(ExprValue::Bool(true)));
  EXPECT_FALSE(l.append(l));
  EXPECT_FALSE(ExprValue::Int(1).append(ExprValue::Int(2)));
  ExprValue copy = l;
  copy.append(ExprValue::Int(9));  // copies do not share appends
  EXPECT_EQ(l.itemCount(), 4);
  EXPECT_EQ(copy.itemCount(), 5);
  // The four items have the indexes 0 to 3; one past the end gives an undefined value instead of
  // an invalid access.
  EXPECT_FALSE(l.item(4).defined());

  ELEM* el = expr_elem_from_value(l);
  ASSERT_NE(el, nullptr);
  EXPECT_EQ(el->type, EXPR_LIST);
  ASSERT_EQ(el->items.size(), 4u);
  EXPECT_EQ(el->items[0].type, EXPR_INT);
  EXPECT_EQ(el->items[1].type, EXPR_STRING);
  EXPECT_STREQ(el->items[1].s, "a");
  EXPECT_EQ(el->items[2].type, EXPR_FLOAT);
  EXPECT_EQ(el->items[3].type, EXPR_INT64);
  // The text does not show the width of an integer: 3 and 7 look alike, and only the type tells
  // EXPR_INT from EXPR_INT64.
  EXPECT_STREQ(el->text, "{3 \"a\" 1.5 7}");
  free_elem(el);

  ELEM* b = expr_elem_from_value(ExprValue::Bool(false));
  EXPECT_EQ(b->type, EXPR_BOOL);
  EXPECT_STREQ(parse_display_elem(b), "FALSE");
  free_elem(b);
  // A whole float keeps its ".0", since a bare 2 would scan back as an integer.
  ELEM* f = expr_elem_from_value(ExprValue::Float(2));
  EXPECT_STREQ(f->text, "2.0");
  free_elem(f);
  // An undefined value has no element, so callers must be ready for null; parse_display_elem turns
  // that null into an empty text.
  EXPECT_EQ(expr_elem_from_value(ExprValue()), nullptr);
  EXPECT_STREQ(parse_display_elem(nullptr), "");
}

}  // namespace
