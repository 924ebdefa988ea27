// Scanner and recursive-descent parser: text to postfix elements.
//
// Each binary precedence level is a loop, so long chains ("a + b + c ...") cost no recursion;
// only parentheses and unary operators recurse, and their nesting is bounded.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zqapi/expr/Expr.h"
#include "zqapi/expr/ExprText.h"

namespace {

enum Tok {
  T_END,
  T_NAME,
  T_INT,
  T_FLOAT,
  T_STRING,
  T_TRUE,
  T_FALSE,
  T_LPAREN,
  T_RPAREN,
  T_LBRACE,
  T_RBRACE,
  T_COMMA,
  T_ASSIGN,
  T_OP,  // an operator; op holds its element code
};

struct Token {
  Tok kind = T_END;
  int op = 0;
  size_t pos = 0;  // offset of the first character
  size_t len = 0;
  uint64_t magnitude = 0;  // T_INT: the value without a sign, at most 2^63
  double f = 0.0;          // T_FLOAT
  string value;            // T_STRING: the string without its quotes and escapes
};

// Each parse method starts with tok_ on the first token of its construct and, on success, leaves
// it on the first token after it. Operands are emitted as they are read and an operator after its
// operands, so "1 + 2 * 3" becomes 1 2 3 * +. The first failure returns false through all callers.
class Parser {
 public:
  Parser(const char* text, size_t len) : text_(text), len_(len) {}

  // Fills e; false with error_ set on a syntax error.
  bool parse(EXPR& e);
  const string& error() const { return error_; }

 private:
  bool lex();  // reads the next token into tok_
  bool fail(size_t pos, const char* what);
  bool failFound(const char* expected);
  bool expectNesting();

  bool parseOr();
  bool parseAnd();
  bool parseEquality();
  bool parseRelation();
  bool parseSum();
  bool parseProduct();
  bool parseUnary();
  bool parsePrimary();
  bool parseSet();
  bool numberElem(ELEM& el, bool negative);

  void emitOp(int code);
  string tokenText() const { return string(text_ + tok_.pos, tok_.len); }

  const char* text_;
  size_t len_;
  // Offset just past tok_, where the next lex begins.
  size_t at_ = 0;
  Token tok_;
  int nesting_ = 0;
  string error_;
  std::vector<ELEM>* out_ = nullptr;
};

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }


// Takes an offset from 0, reports it counted from 1, and returns false so that callers can return
// its result directly.
bool Parser::fail(size_t pos, const char* what) {
  char buf[64];
  snprintf(buf, sizeof buf, "position %zu: ", pos + 1);
  error_ = buf;
  error_ += what;
  return false;
}

bool Parser::failFound(const char* expected) {
  string what(expected);
  what += " expected, found ";
  if (tok_.kind == T_END) {
    what += "the end of the text";
  } else {
    what += "\"";
    what += tok_.len > 24 ? string(text_ + tok_.pos, 24) + "..." : tokenText();
    what += "\"";
  }
  return fail(tok_.pos, what);
}

bool Parser::lex() {
  while (at_ < len_ && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  tok_ = Token();
  tok_.pos = at_;
  if (at_ >= len_) {
    tok_.kind = T_END;
    return true;
  }
  const char* p = text_ + at_;
  const char* end = text_ + len_;
  char c = *p;
  auto two = [&](char second) { return p + 1 < end && p[1] == second; };
  auto op = [&](int code, size_t n) {
    tok_.kind = T_OP;
    tok_.op = code;
    tok_.len = n;
  };

  if (isNameStart(c)) {
    const char* q = p;
    while (q < end && isNameChar(*q)) ++q;
    tok_.len = static_cast<size_t>(q - p);
    tok_.kind = T_NAME;
    string word(p, tok_.len);
    if (expr_strcasecmp(word, "TRUE") == 0) tok_.kind = T_TRUE;
    if (expr_strcasecmp(word, "FALSE") == 0) tok_.kind = T_FALSE;
  } else if (isDigit(c) || (c == '.' && p + 1 < end && isDigit(p[1]))) {
    const char* q = p;
    while (q < end && isDigit(*q)) ++q;
    bool isFloat = false;
    if (q < end && *q == '.') {
      isFloat = true;
      ++q;
      while (q < end && isDigit(*q)) ++q;
    }
    // The exponent is taken only if a digit follows it, after an optional sign. In "2e" q stays on
    // the e, and the name check below refuses the text.
    if (q < end && (*q == 'e' || *q == 'E')) {
      const char* r = q + 1;
      if (r < end && (*r == '+' || *r == '-')) ++r;
      if (r < end && isDigit(*r)) {
        isFloat = true;
        q = r;
        while (q < end && isDigit(*q)) ++q;
      }
    }
    tok_.len = static_cast<size_t>(q - p);
    // Catches "12abc" and, since a dot counts as a name character, "1.2.3", which would otherwise
    // split into two tokens.
    if (q < end && (isNameChar(*q))) return fail(at_, "a number runs into a name");
    if (isFloat) {
      tok_.kind = T_FLOAT;
      // from_chars ignores the locale and reports a value outside the double range, such as 1e999,
      // as an error.
      auto r = std::from_chars(p, q, tok_.f);
      if (r.ec != std::errc() || r.ptr != q) return fail(at_, "number out of range");
    } else {
      tok_.kind = T_INT;
      uint64_t m = 0;
      for (const char* d = p; d < q; ++d) {
        uint64_t digit = static_cast<uint64_t>(*d - '0');
        // The limit is 2^63 = 9223372036854775808, one above INT64_MAX, because the sign is not
        // known here. The first test keeps m * 10 from wrapping; the second makes room for the
        // digit: from m = 922337203685477580 the digit 8 just fits and 9 is refused.
        if (m > (UINT64_C(1) << 63) / 10 || m * 10 > (UINT64_C(1) << 63) - digit) return fail(at_, "integer out of the 64-bit range");
        m = m * 10 + digit;
      }
      tok_.magnitude = m;
    }
  } else if (c == '"') {
    const char* q = p + 1;
    string value;
    while (q < end && *q != '"') {
      // A backslash makes the next byte literal, whatever it is: \" gives a quote without closing
      // the string, and \n gives the letter n.
      if (*q == '\\' && q + 1 < end) ++q;
      value += *q;
      ++q;
    }
    if (q >= end) return fail(at_, "string not closed by '\"'");
    tok_.kind = T_STRING;
    tok_.value = value;
    tok_.len = static_cast<size_t>(q + 1 - p);
  } else {
    switch (c) {
      case '(': tok_.kind = T_LPAREN; tok_.len = 1; break;
      case ')': tok_.kind = T_RPAREN; tok_.len = 1; break;
      case '{': tok_.kind = T_LBRACE; tok_.len = 1; break;
      case '}': tok_.kind = T_RBRACE; tok_.len = 1; break;
      case ',': tok_.kind = T_COMMA; tok_.len = 1; break;
      case '=':
        if (two('=')) op(EXPR_EQ, 2);
        else { tok_.kind = T_ASSIGN; tok_.len = 1; }
        break;
      case '!': two('=') ? op(EXPR_NE, 2) : op(EXPR_NOT, 1); break;
      case '<': two('=') ? op(EXPR_LE, 2) : op(EXPR_LT, 1); break;
      case '>': two('=') ? op(EXPR_GE, 2) : op(EXPR_GT, 1); break;
      case '&':
        if (!two('&')) return fail(at_, "'&' stands alone; the conjunction is \"&&\"");
        op(EXPR_AND, 2);
        break;
      case '|':
        if (!two('|')) return fail(at_, "'|' stands alone; the disjunction is \"||\"");
        op(EXPR_OR, 2);
        break;
      case '+': op(EXPR_PLUS, 1); break;
      case '-': op(EXPR_MINUS, 1); break;
      case '*': op(EXPR_MUL, 1); break;
      case '/': op(EXPR_DIV, 1); break;
      default: {
        char what[64];
        unsigned char u = static_cast<unsigned char>(c);
        if (u > 32 && u < 127) snprintf(what, sizeof what, "unexpected character '%c'", c);
        else snprintf(what, sizeof what, "unexpected character 0x%02x", u);
        return fail(at_, what);
      }
    }
  }
  at_ += tok_.len;
  return true;
}

void Parser::emitOp(int code) {
  ELEM el;
  el.type = code;
  el.text = expr_op_symbol(code);
  out_->push_back(std::move(el));
}

// Raises the level for one parenthesis or unary operator; the caller lowers it again once the
// operand is read. After a failure the count is not restored, as the whole parse ends there.
bool Parser::expectNesting() {
  if (++nesting_ > EXPR_MAX_NESTING) {
    char what[80];
    snprintf(what, sizeof what, "the expression is nested deeper than %d levels", EXPR_MAX_NESTING);
    return fail(tok_.pos, what);
  }
  return true;
}

bool Parser::parse(EXPR& e) {
  out_ = &e.elems;
  if (!lex()) return false;
  // "NAME = expr" is a statement; anything else a bare expression.
  if (tok_.kind == T_NAME) {
    // A name may open a statement or a bare expression, and only the token after it tells. The
    // name token and the offset behind it are kept, so that for "a + 1" scanning can return to a
    // and parseOr sees it first.
    Token first = tok_;
    size_t after = at_;
    if (!lex()) return false;
    if (tok_.kind == T_ASSIGN) {
      e.name = string(text_ + first.pos, first.len);
      if (!lex()) return false;
    } else {
      at_ = after;
      tok_ = first;
    }
  }
  if (!parseOr()) return false;
  // Reached when the '=' does not directly follow a leading name, as in "a + b = c", or is a
  // second one, as in "x = y = 3".
  if (tok_.kind == T_ASSIGN) return fail(tok_.pos, "'=' inside an expression; the comparison is \"==\"");
  if (tok_.kind != T_END) return failFound("an operator or the end of the text");
  // Taken before the end marker is added, so count covers the real elements alone.
  e.count = static_cast<int>(e.elems.size());
  e.elems.emplace_back();  // the end marker
  return true;
}

// The loosest level. The binary levels from here to parseProduct read their operands through the
// next tighter one and emit an operator after its right operand, which groups equal precedence to
// the left.
bool Parser::parseOr() {
  if (!parseAnd()) return false;
  while (tok_.kind == T_OP && tok_.op == EXPR_OR) {
    if (!lex() || !parseAnd()) return false;
    emitOp(EXPR_OR);
  }
  return true;
}

bool Parser::parseAnd() {
  if (!parseEquality()) return false;
  while (tok_.kind == T_OP && tok_.op == EXPR_AND) {
    if (!lex() || !parseEquality()) return false;
    emitOp(EXPR_AND);
  }
  return true;
}

bool Parser::parseEquality() {
  if (!parseRelation()) return false;
  while (tok_.kind == T_OP && (tok_.op == EXPR_EQ || tok_.op == EXPR_NE)) {
    // Saved because reading the right operand overwrites tok_.
    int code = tok_.op;
    if (!lex() || !parseRelation()) return false;
    emitOp(code);
  }
  return true;
}

// Chained relations are not a range test: "1 < 2 < 3" becomes 1 2 < 3 <, which compares the truth
// of the first relation with 3.
bool Parser::parseRelation() {
  if (!parseSum()) return false;
  while (tok_.kind == T_OP && (tok_.op == EXPR_LT || tok_.op == EXPR_LE || tok_.op == EXPR_GT || tok_.op == EXPR_GE)) {
    int code = tok_.op;
    if (!lex() || !parseSum()) return false;
    emitOp(code);
  }
  return true;
}

// "10 - 4 - 3" becomes 10 4 - 3 -, which is 3 and not 9.
bool Parser::parseSum() {
  if (!parseProduct()) return false;
  while (tok_.kind == T_OP && (tok_.op == EXPR_PLUS || tok_.op == EXPR_MINUS)) {
    int code = tok_.op;
    if (!lex() || !parseProduct()) return false;
    emitOp(code);
  }
  return true;
}

bool Parser::parseProduct() {
  if (!parseUnary()) return false;
  while (tok_.kind == T_OP && (tok_.op == EXPR_MUL || tok_.op == EXPR_DIV)) {
    int code = tok_.op;
    if (!lex() || !parseUnary()) return false;
    emitOp(code);
  }
  return true;
}

bool Parser::parseUnary() {
  if (tok_.kind != T_OP || (tok_.op != EXPR_NOT && tok_.op != EXPR_MINUS && tok_.op != EXPR_PLUS))
    return parsePrimary();
  int code = tok_.op;
  if (!expectNesting() || !lex()) return false;
  bool ok;
  if (code == EXPR_MINUS && (tok_.kind == T_INT || tok_.kind == T_FLOAT)) {
    // A minus right before a number is part of the constant, so that "-5" is one value
    // (and -9223372036854775808 can be written at all). Negative magnitudes always fit.
    ELEM el;
    numberElem(el, true);
    // Must be built before lex() replaces tok_.
    el.text = string("-") + tokenText();
    out_->push_back(std::move(el));
    ok = lex();
  } else {
    // Operators apply from the inside out, so "!-x" emits x, then EXPR_NEG, then EXPR_NOT; a unary
    // plus emits nothing.
    ok = parseUnary();
    if (ok && code == EXPR_NOT) emitOp(EXPR_NOT);
    if (ok && code == EXPR_MINUS) emitOp(EXPR_NEG);
  }
  --nesting_;
  return ok;
}

// Fills el from the number in tok_. False comes only from 2^63 without a minus, which passes lex's
// limit but has no positive int64.
bool Parser::numberElem(ELEM& el, bool negative) {
  el.text = tokenText();
  if (tok_.kind == T_FLOAT) {
    el.type = EXPR_FLOAT;
    el.f = negative ? -tok_.f : tok_.f;
    return true;
  }
  uint64_t m = tok_.magnitude;
  if (!negative && m > static_cast<uint64_t>(INT64_MAX)) return false;
  // 2^63 is mapped to INT64_MIN directly, since it has no int64 form that could be negated.
  int64_t v = negative ? (m == (UINT64_C(1) << 63) ? INT64_MIN : -static_cast<int64_t>(m)) : static_cast<int64_t>(m);
  // The value picks the type: 2147483647 is EXPR_INT, 2147483648 is EXPR_INT64, and -2147483648 is
  // still EXPR_INT.
  el.type = (v >= INT32_MIN && v <= INT32_MAX) ? EXPR_INT : EXPR_INT64;
  el.i = v;
  return true;
}

bool Parser::parsePrimary() {
  ELEM el;
  switch (tok_.kind) {
    case T_NAME:
      el.type = EXPR_NAME;
      el.s = tokenText();
      el.text = el.s;
      break;
    case T_INT:
    case T_FLOAT:
      if (!numberElem(el, false)) return fail(tok_.pos, "integer out of the 64-bit range");
      break;
    case T_STRING:
      el.type = EXPR_QSTRING;
      el.s = tok_.value;
      el.text = tokenText();
      break;
    case T_TRUE:
    case T_FALSE:
      el.type = EXPR_BOOL;
      el.i = tok_.kind == T_TRUE ? 1 : 0;
      el.text = tokenText();
      break;
    case T_LBRACE:
      return parseSet();
    case T_LPAREN: {
      // Parentheses emit no element of their own; the order of the elements already expresses the
      // grouping.
      if (!expectNesting() || !lex() || !parseOr()) return false;
      if (tok_.kind != T_RPAREN) return failFound("\")\"");
      --nesting_;
      return lex();
    }
    default:
      return failFound("a value");
  }
  out_->push_back(std::move(el));
  return lex();
}

// Builds one element holding the constants of a set. Names, TRUE, FALSE and nested sets are
// refused; {} gives an empty set.
bool Parser::parseSet() {
  ELEM set;
  set.type = EXPR_LIST;
  set.text = "{";
  size_t open = tok_.pos;
  if (!lex()) return false;
  while (tok_.kind != T_RBRACE) {
    ELEM item;
    bool negative = false;
    size_t itemPos = tok_.pos;
    if (tok_.kind == T_OP && tok_.op == EXPR_MINUS) {
      negative = true;
      if (!lex()) return false;
      if (tok_.kind != T_INT && tok_.kind != T_FLOAT) return failFound("a number after '-'");
    }
    if (tok_.kind == T_STRING) {
      item.type = EXPR_STRING;
      item.s = tok_.value;
      item.text = tok_.value;
    } else if (tok_.kind == T_INT || tok_.kind == T_FLOAT) {
      if (!numberElem(item, negative)) return fail(itemPos, "integer out of the 64-bit range");
      if (negative) item.text = string("-") + item.text;
    } else if (tok_.kind == T_END) {
      return fail(open, "set not closed by '}'");
    } else {
      return failFound("a quoted string or a number in the set");
    }
    if (!set.items.empty()) set.text += " ";
    // The set's text is rebuilt with one space between items whatever stood there, so {1,2} is
    // listed as {1 2}; strings keep their quotes and escapes.
    set.text += item.type == EXPR_STRING ? tokenText() : item.text;
    set.items.push_back(std::move(item));
    if (!lex()) return false;
    // The comma is optional, so {1 2} and {1, 2,} are both accepted, but at most one may follow an
    // item.
    if (tok_.kind == T_COMMA && !lex()) return false;
  }
  set.text += "}";
  out_->push_back(std::move(set));
  return lex();
}

}  // namespace

// Returns a new EXPR that the caller owns, or null with the reason in error if that is given; on
// success error is left alone.
EXPR* scan(const char* text, string* error) {
  if (!text) {
    if (error) *error = "no expression text";
    return nullptr;
  }
  // Reading stops one byte past the limit, enough to recognize a text that is too long without
  // walking all of it.
  size_t len = strnlen(text, EXPR_MAX_TEXT + 1);
  if (len > EXPR_MAX_TEXT) {
    if (error) {
      char buf[80];
      snprintf(buf, sizeof buf, "the expression text is longer than %d bytes", EXPR_MAX_TEXT);
      *error = buf;
    }
    return nullptr;
  }
  auto e = std::make_unique<EXPR>();
  Parser parser(text, len);
  // A failed parse may have filled part of *e; the unique_ptr discards it.
  if (!parser.parse(*e)) {
    if (error) *error = parser.error();
    return nullptr;
  }
  return e.release();
}
