/*
 * Holds a number with its unit label and renders it in a scaled form, or hands it out as a clamped
 * long.
 */
#include "zqapi/util/ScaledNumber.h"

#include <climits>
#include <cmath>
#include <cstdio>

ScaledNumber::ScaledNumber(double value, const char* label) : value_(value), label_(label) {}

void ScaledNumber::createUnitLabels(const char* label) { label_ = label; }

string ScaledNumber::format(int unit_type) const {
  static const char prefixes[] = "KMGTPE";
  const double step = unit_type == DECIMAL ? 1000.0 : 1024.0;
  double v = value_;
  int p = -1;
  // The magnitude decides, so -1536 without a label gives "-1.5 K"; past E no step is left and the
  // number just grows.
  while (p + 1 < static_cast<int>(sizeof prefixes - 1) && std::fabs(v) >= step) {
    v /= step;
    p++;
  }
  char buf[96];
  const char* sep = label_.empty() && p < 0 ? "" : " ";
  if (p < 0)
    snprintf(buf, sizeof buf, "%.0f%s%s", v, sep, label_.data());
  else
    snprintf(buf, sizeof buf, "%.1f %c%s", v, prefixes[p], label_.data());
  return string(buf);
}

ScaledNumber::operator long() const {
  if (std::isnan(value_)) return 0;
  // LONG_MAX can round up when made a double, so >= also stops the values whose cast would be
  // undefined.
  if (value_ >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  if (value_ <= static_cast<double>(LONG_MIN)) return LONG_MIN;
  return static_cast<long>(value_);
}
