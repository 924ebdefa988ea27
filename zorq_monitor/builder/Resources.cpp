// The resources statement, composed from the builder's inputs and read back into them.
#include "zorq_monitor/builder/Resources.h"

#include <strings.h>

#include <cctype>

#include "zorq_monitor/MonitorCore.h"
#include "zorq_monitor/builder/Builder.h"
#include "zqapi/util/ConsumableResource.h"

namespace {

std::string bare(const std::string& name) {
  return !name.empty() && name.back() == '*' ? name.substr(0, name.size() - 1) : name;
}
bool is(const std::string& name, const char* what) { return strcasecmp(name.c_str(), what) == 0; }
bool isMemory(const std::string& name) {
  return is(name, "ConsumableMemory") || is(name, "ConsumableVirtualMemory");
}
bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

}  // namespace

bool zqb_compose_resources(const std::vector<std::string>& names, const std::vector<std::string>& values,
                           int cpus_check, std::string& out, ResourceRefusal& refusal) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    const std::string name = bare(names[i]);
    const std::string& v = values[i];
    if (blank(v)) continue;
    text += name + "(";
    if (is(name, "ConsumableCpus")) {
      const long n = strtol(v.c_str(), nullptr, 10);
      if (cpus_check && n < 1) {
        refusal = {266, zqb_format("2539-186 The resource requirement %1$s must have a value greater than zero.",
                                   {name})};
        return false;
      }
      if (!cpus_check && n < 0) {
        refusal = {304, zqb_format("2539-121 The resource requirement %1$s must have a value greater than or "
                                   "equal to zero.",
                                   {name})};
        return false;
      }
      text += v;
    } else if (isMemory(name)) {
      const std::string number = xzorq::get_int_value(v.c_str() + v.find_first_not_of(' '));
      if (number.empty()) {
        refusal = {270, zqb_format("2539-190 The value %1$s in the input field for %2$s does not start with an "
                                   "integer.",
                                   {v, name})};
        return false;
      }
      if (strtoll(number.c_str(), nullptr, 10) < 1) {
        refusal = {266, zqb_format("2539-186 The resource requirement %1$s must have a value greater than zero.",
                                   {name})};
        return false;
      }
      std::string unit;
      if (!xzorq::get_unit_value(v.c_str(), unit)) {
        refusal = {269, zqb_format("2539-189 Unexpected value %1$s is found in input field for %2$s.", {v, name})};
        return false;
      }
      text += number + unit;
    } else {
      text += v;
    }
    text += ") ";
  }
  out = text;
  return true;
}

int zqb_read_resources(const std::string& text, const std::vector<std::string>& names, int cpus_check,
                       std::vector<std::string>& values,
                       const std::function<void(int, const std::string&)>& report) {
  values.assign(names.size(), "");
  size_t p = 0;
  auto skip = [&] {
    while (p < text.size() && text[p] == ' ') ++p;
  };
  for (;;) {
    skip();
    if (p >= text.size()) return 0;
    if (!isalpha(static_cast<unsigned char>(text[p]))) {
      report(271, zqb_format("2539-191 Syntax error in resource requirement: %1$s.\n", {text.substr(p)}));
      return -1;
    }
    const size_t from = p;
    while (p < text.size() && text[p] != ' ' && text[p] != '(') ++p;
    const std::string name = text.substr(from, p - from);
    skip();
    if (!IsAValidConsumableResourceName(name.c_str())) {
      report(287, zqb_format("2539-200 The string \"%1$s\" is not a valid consumable resource name.\n", {name}));
      return -1;
    }
    if (p >= text.size() || (text[p] != '(' && !isdigit(static_cast<unsigned char>(text[p])))) {
      report(264, zqb_format("2539-184 The resource requirement %1$s does not have a value.\n", {name}));
      return -1;
    }
    if (text[p] == '(') {
      ++p;
      skip();
    }
    if (p >= text.size() || !isdigit(static_cast<unsigned char>(text[p]))) {
      report(265, zqb_format("2539-185 The resource requirement %1$s does not have a valid value: %2$s.\n",
                             {name, "()"}));
      return -1;
    }
    const size_t digits = p;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) ++p;
    std::string value = text.substr(digits, p - digits);
    const bool low = value.find_first_not_of('0') == std::string::npos;
    if (low && (isMemory(name) || (is(name, "ConsumableCpus") && (cpus_check == 1 || cpus_check == 2)))) {
      report(266, zqb_format("2539-186 The resource requirement %1$s must have a value greater than zero.\n",
                             {name}));
      return -1;
    }
    if (isMemory(name)) {
      skip();
      const size_t u = p;
      while (p < text.size() && text[p] != ' ' && text[p] != ')' && !isdigit(static_cast<unsigned char>(text[p])))
        ++p;
      std::string unit;
      const std::string written = text.substr(u, p - u);
      if (!xzorq::get_unit_value(("0 " + written).c_str(), unit))
        // A unit the helper does not know: the number alone is shown, and the unit named.
        report(269, zqb_format("2539-189 Unexpected value %1$s is found in input field for %2$s.\n",
                               {written, name}));
      else if (unit != " ")
        value += unit;
    }
    skip();
    if (p >= text.size() || text[p] != ')') {
      report(267, zqb_format("2539-187 The value of the resource requirement %1$s is not followed by a \")\".\n",
                             {name}));
      return -1;
    }
    ++p;
    bool found = false;
    for (size_t i = 0; i < names.size(); ++i)
      if (strcasecmp(bare(names[i]).c_str(), name.c_str()) == 0) {
        values[i] = value;
        found = true;
      }
    if (!found)
      report(268, zqb_format("2539-188 The consumable resource %1$s is not defined.  It is ignored.\n", {name}));
  }
}
