#include "zqapi/expr/ParseStack.h"

#include <gtest/gtest.h>

#include <string>

#include "zqapi/expr/Expr.h"

namespace {

// Rebuilds the infix text of a postfix expression the way the job builder's reader does: an
// operand is pushed with minus its element type, an operator pops its right and left operands
// and pushes the combined text with the right operand's id.
std::string walk(const EXPR& e) {
  ParseStack stack;
  for (int k = 0; k < e.count; ++k) {
    const ELEM& el = e.elems[static_cast<size_t>(k)];
    if (el.type == EXPR_NAME || el.type >= EXPR_STRING) {
      parse_Push(&stack, parse_display_elem(&el), el.type == EXPR_NAME ? 0 : -el.type);
      continue;
    }
    auto right = parse_Pop(&stack);
    auto left = parse_Pop(&stack);
    if (!right || !left) return "<underflow>";
    std::string combined = "(" + std::string(left->text) + " " + parse_display_elem(&el) + " " + right->text.data() + ")";
    parse_Push(&stack, combined.c_str(), right->id);
  }
  auto top = parse_Pop(&stack);
  std::string text = top ? top->text.data() : "<empty>";
  parse_FreeStack(&stack);
  return text;
}

TEST(ParseStack, WalksPostfixElementsBackIntoTerms) {
  EXPR* e = scan("Arch == \"x86_64\" && Memory >= 1024");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(walk(*e), "((Arch == \"x86_64\") && (Memory >= 1024))");
  free_expr(e);
}

TEST(ParseStack, PopsInReverseOrderAndNothingWhenEmpty) {
  ParseStack stack;
  parse_Push(&stack, "a", 20);
  parse_Push(&stack, nullptr, -26);
  EXPECT_EQ(stack.size(), 2);
  auto top = parse_Pop(&stack);
  ASSERT_TRUE(top);
  EXPECT_STREQ(top->text, "");
  EXPECT_EQ(top->id, -26);
  EXPECT_STREQ(parse_Pop(&stack)->text, "a");
  EXPECT_EQ(parse_Pop(&stack), nullptr);
  parse_Push(&stack, "left over", 1);
  parse_FreeStack(&stack);
  EXPECT_EQ(stack.size(), 0);
  EXPECT_EQ(parse_Pop(nullptr), nullptr);
  parse_Push(nullptr, "x", 1);
  parse_FreeStack(nullptr);
}

}  // namespace
