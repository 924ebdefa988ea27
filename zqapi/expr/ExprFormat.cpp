// Postfix elements back to infix text for listings.
//
// The tree is rebuilt from the postfix order and written with an explicit stack, so that a long
// chain ("a + b + c ...", a deep left spine) costs no recursion. Parentheses are written where
// precedence needs them and around comparisons joined by && and ||, for the reader.
#include <vector>

#include "zqapi/expr/Expr.h"
#include "zqapi/expr/ExprText.h"

namespace {

enum Prec { P_OR = 1, P_AND, P_EQUALITY, P_RELATION, P_SUM, P_PRODUCT, P_UNARY, P_OPERAND };

bool isBinary(int type) { return (type >= EXPR_LT && type <= EXPR_OR) || (type >= EXPR_PLUS && type <= EXPR_DIV); }
bool isUnary(int type) { return type == EXPR_NOT || type == EXPR_NEG; }
bool isOperand(int type) {
  return type == EXPR_NAME || type == EXPR_STRING || type == EXPR_FLOAT || type == EXPR_INT || type == EXPR_BOOL ||
         type == EXPR_LIST || type == EXPR_QSTRING || type == EXPR_INT64;
}

int precOf(int type) {
  switch (type) {
    case EXPR_OR: return P_OR;
    case EXPR_AND: return P_AND;
    case EXPR_EQ:
    case EXPR_NE: return P_EQUALITY;
    case EXPR_LT:
    case EXPR_LE:
    case EXPR_GT:
    case EXPR_GE: return P_RELATION;
    case EXPR_PLUS:
    case EXPR_MINUS: return P_SUM;
    case EXPR_MUL:
    case EXPR_DIV: return P_PRODUCT;
    case EXPR_NOT:
    case EXPR_NEG: return P_UNARY;
    default: return P_OPERAND;
  }
}

struct Node {
  const ELEM* el;
  int left = -1, right = -1;  // a unary operator's operand is its right
};

// One step of the writer: a text to append, or a node to write (in parentheses or not).
struct Action {
  const char* text;
  int node;
  bool parens;
};

bool needsParens(const std::vector<Node>& nodes, int parent, int child, bool isRight) {
  int pt = nodes[static_cast<size_t>(parent)].el->type;
  int ct = nodes[static_cast<size_t>(child)].el->type;
  int pp = precOf(pt), cp = precOf(ct);
  if (isUnary(pt)) {
    // "-(5)" must not read back as the constant -5.
    bool number = ct == EXPR_INT || ct == EXPR_INT64 || ct == EXPR_FLOAT;
    return cp < P_UNARY || (pt == EXPR_NEG && number);
  }
  if (cp < pp || (isRight && cp == pp)) return true;
  return (pp == P_OR || pp == P_AND) && isBinary(ct) && cp != pp;
}

}  // namespace

char* FormatExpression2(const EXPR* e) {
  if (!e || e->count <= 0 || static_cast<size_t>(e->count) > e->elems.size()) return nullptr;
  std::vector<Node> nodes;
  std::vector<int> stack;
  for (int k = 0; k < e->count; ++k) {
    const ELEM& el = e->elems[static_cast<size_t>(k)];
    Node n{&el};
    if (isBinary(el.type)) {
      if (stack.size() < 2) return nullptr;
      n.right = stack.back();
      stack.pop_back();
      n.left = stack.back();
      stack.pop_back();
    } else if (isUnary(el.type)) {
      if (stack.empty()) return nullptr;
      n.right = stack.back();
      stack.pop_back();
    } else if (!isOperand(el.type)) {
      return nullptr;
    }
    nodes.push_back(n);
    stack.push_back(static_cast<int>(nodes.size()) - 1);
  }
  if (stack.size() != 1) return nullptr;

  string out;
  std::vector<Action> todo{{nullptr, stack.back(), false}};
  while (!todo.empty()) {
    Action a = todo.back();
    todo.pop_back();
    if (a.text) {
      out += a.text;
      continue;
    }
    if (a.parens) {
      todo.push_back({")", -1, false});
      todo.push_back({nullptr, a.node, false});
      todo.push_back({"(", -1, false});
      continue;
    }
    const Node& n = nodes[static_cast<size_t>(a.node)];
    int type = n.el->type;
    if (isBinary(type)) {
      todo.push_back({nullptr, n.right, needsParens(nodes, a.node, n.right, true)});
      todo.push_back({" ", -1, false});
      todo.push_back({expr_op_symbol(type), -1, false});
      todo.push_back({" ", -1, false});
      todo.push_back({nullptr, n.left, needsParens(nodes, a.node, n.left, false)});
    } else if (isUnary(type)) {
      todo.push_back({nullptr, n.right, needsParens(nodes, a.node, n.right, true)});
      todo.push_back({type == EXPR_NOT ? "!" : "-", -1, false});
    } else if (type == EXPR_STRING) {
      out += expr_quote(n.el->s);
    } else {
      out += n.el->text;
    }
  }
  return strdupx(out);
}
