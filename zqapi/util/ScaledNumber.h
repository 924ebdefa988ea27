#pragma once
// A value shown in a short scaled form with its unit label: 1536 with the label "B" reads
// "1.5 KB", 2500000 with no label "2.4 M".
#include "lib/util/String.h"

class ScaledNumber {
 public:
  // Unit types of format(): 0 steps of 1024, 1 steps of 1000.
  enum { BINARY = 0, DECIMAL = 1 };

  explicit ScaledNumber(double value = 0, const char* label = "");
  // Sets the base label ("B", or "" for plain counts); the scaled labels put K, M, G, T, P
  // or E in front of it.
  void createUnitLabels(const char* label);
  // One decimal once the value is scaled ("1.5 KB"), none below the first step ("512 B").
  string format(int unit_type = BINARY) const;
  double value() const { return value_; }
  // The value as an integer, clamped to the range of long.
  operator long() const;

 private:
  double value_;
  string label_;
};
