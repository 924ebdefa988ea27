#pragma once
// The reference-counted records an accumulator holds (a Grallix partition, a scale-across
// share of tasks): what the accumulator needs of them.
class AccumulatorHeld {
 public:
  virtual ~AccumulatorHeld() = default;
  virtual int get_ref(const char* label) = 0;
  virtual int rel_ref(const char* label) = 0;
};
