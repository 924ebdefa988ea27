#include "zqapi/expr/ExprStmtContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

class StmtContext : public ::testing::Test {
 protected:
  void TearDown() override { free_context(ctx); }

  // Scans text and stores it; the context keeps its own copy, so the statement is freed here.
  void store(const std::string& text) {
    EXPR* e = scan(text.c_str());
    ASSERT_NE(e, nullptr) << text;
    EXPECT_EQ(store_stmt_c(e, ctx), 0) << text;
    free_expr(e);
  }

  // eval_c of name: the result element's kind, its text, and the error code.
  struct Result {
    int kind;
    std::string text;
    int err;
  };
  Result eval(const char* name, const ExprContext* c2 = nullptr) {
    int err = -99;
    ELEM* el = eval_c(name, ctx, c2, nullptr, &err);
    Result r{el ? el->type : 0, el ? parse_display_elem(el) : "", err};
    free_elem(el);
    return r;
  }

  CONTEXT* ctx = create_context();
};

TEST_F(StmtContext, GxRequirementsCheckOfTheModifyTool) {
  store("Memory = 0");
  store("DUMMY = (Memory >= 1024)");
  Result r = eval("DUMMY");
  EXPECT_EQ(r.kind, EXPR_BOOL);
  EXPECT_EQ(r.text, "FALSE");
  EXPECT_EQ(r.err, EXPR_OK);
  // A value that names another attribute cannot be evaluated: no result.
  store("DUMMY = (Memory >= 0) && (Nodes > 2)");
  r = eval("DUMMY");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.err, EXPR_ERR_UNDEFINED);
  // An arithmetic value is a result, but not of kind 21.
  store("DUMMY = Memory + 1");
  EXPECT_EQ(eval("DUMMY").kind, EXPR_INT);
}

TEST_F(StmtContext, StatementsReferToEachOtherByName) {
  store("A = b + 1");
  store("B = c * 2");
  store("c = 3");
  EXPECT_EQ(eval("a").text, "7");
  store("C = 10");  // replaces c: names do not depend on case
  EXPECT_EQ(eval("A").text, "21");

  // Statements see the records given alongside the context.
  MapExprContext machine;
  machine.set("LoadAvg", ExprValue::Float(0.25));
  store("START = LoadAvg < 0.5 && A > 20");
  EXPECT_EQ(eval("START", &machine).text, "TRUE");
  EXPECT_EQ(eval("START").err, EXPR_ERR_UNDEFINED);
}

TEST_F(StmtContext, CyclesAndDepthAreErrors) {
  store("A = B + 1");
  store("B = A");
  EXPECT_EQ(eval("A").err, EXPR_ERR_CYCLE);
  store("SELF = SELF + 1");
  EXPECT_EQ(eval("SELF").err, EXPR_ERR_CYCLE);
  // The outcome does not depend on the cycle here.
  store("LOOSE = TRUE || A");
  EXPECT_EQ(eval("LOOSE").text, "TRUE");

  // S0 = S1 + 1, ..., the last one 0: fine up to the depth limit, an error beyond it.
  auto chain = [&](const char* prefix, int n) {
    char buf[64];
    for (int k = 0; k < n; ++k) {
      snprintf(buf, sizeof buf, "%s%d = %s%d + 1", prefix, k, prefix, k + 1);
      store(buf);
    }
    snprintf(buf, sizeof buf, "%s%d = 0", prefix, n);
    store(buf);
  };
  chain("S", EXPR_MAX_STMT_DEPTH);
  EXPECT_EQ(eval("S0").text, std::to_string(EXPR_MAX_STMT_DEPTH));
  chain("T", EXPR_MAX_STMT_DEPTH + 1);
  EXPECT_EQ(eval("T0").err, EXPR_ERR_DEPTH);
}

TEST_F(StmtContext, SharedStatementsAreEvaluatedOncePerEvaluation) {
  // D0 = D1 + D1, D1 = D2 + D2, ...: 2^50 references if each were evaluated afresh.
  char buf[64];
  for (int k = 0; k < 50; ++k) {
    snprintf(buf, sizeof buf, "D%d = D%d + D%d", k, k + 1, k + 1);
    store(buf);
  }
  store("D50 = 1");
  Result r = eval("D0");
  EXPECT_EQ(r.kind, EXPR_INT64);
  EXPECT_EQ(r.text, std::to_string(1LL << 50));
}

TEST_F(StmtContext, ListStatementsGiveTheirItems) {
  store("CLASSES = {\"small\" \"large\" 3 1.5 4294967296}");
  int err = -1;
  ELEM* el = eval_c("CLASSES", ctx, nullptr, nullptr, &err);
  ASSERT_NE(el, nullptr);
  EXPECT_EQ(err, EXPR_OK);
  EXPECT_EQ(el->type, EXPR_LIST);
  ASSERT_EQ(el->items.size(), 5u);
  int kinds[] = {EXPR_STRING, EXPR_STRING, EXPR_INT, EXPR_FLOAT, EXPR_INT64};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(el->items[k].type, kinds[k]) << k;
  EXPECT_STREQ(el->items[1].s, "large");
  EXPECT_EQ(el->items[4].i, 4294967296LL);
  free_elem(el);
}

TEST_F(StmtContext, RefusesWhatIsNotAStatement) {
  EXPR* bare = scan("Memory >= 1");
  EXPECT_EQ(store_stmt_c(bare, ctx), -1);
  EXPECT_EQ(store_stmt_c(nullptr, ctx), -1);
  EXPECT_EQ(store_stmt_c(bare, nullptr), -1);
  free_expr(bare);
  EXPECT_EQ(eval("Memory").err, EXPR_ERR_NOSTMT);
  int err = 0;
  EXPECT_EQ(eval_c("X", nullptr, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, EXPR_ERR_NOSTMT);
  EXPECT_EQ(eval_c(nullptr, ctx, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
