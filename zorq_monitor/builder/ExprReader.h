#pragma once
// Reading a requirements, preferences or Grallix requirements expression back into the
// builder's items: the classification of what the items can hold, and the walk over the
// scanner's postfix elements that fills them through their setters.
#include <functional>
#include <string>

#include "zorq_monitor/builder/Builder.h"
#include "zqapi/expr/Expr.h"

class ParseStack;

enum { ZQB_PREFERENCES = 0, ZQB_REQUIREMENTS = 1, ZQB_GRALLIX = 2 };

// 0 when every term of e can be shown as an item of which, 4 when the expression uses a form
// the items cannot hold, 16 when it names an attribute outside the twelve; found_adapter
// gets the adapter terms seen before it stopped.
//
// Arch, OpSys, Machine and Feature may come in more than one term: the writer writes an item
// of several words as one term per word, and the walk joins them again. ZQ_Version is read
// with the comparison the writer uses for which (at least in requirements, equal in
// preferences), so that an item read back means what it was written to mean.
int display_requirements(const EXPR* e, int which, int& found_adapter);

// The words of a set ("{", "}" and double quotes become blanks), separated by single blanks.
std::string build_strip_set(const std::string& text);

class ExprReader {
 public:
  explicit ExprReader(Builder& builder) : b(builder) {}
  Builder& b;
  // An adapter requirement handed to the network dialog.
  std::function<void(const std::string&)> adapter_to_network;

  // Fills the items of which from e; show also reports what the window would (a ZQ_Version
  // that is not quoted).
  void build_parse_requirements(const EXPR* e, int which, int show);

 private:
  // Accumulated words, as long as the expression gives them: Machine, Feature, Arch, OpSys,
  // Adapter.
  std::string acc_[5];
  std::string build_CreateSubExpr(const std::string& op, ParseStack* stack, int which, int show);
};
