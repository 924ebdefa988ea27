#pragma once
// A record that holds resources on the backfill time line (a running or starting step, a top
// dog, a reservation, a schedule window, or a list of such): what the step model reads of it.
class cmStep;

class ResourceUpdatingContainer {
 public:
  enum Type {
    LIST = 0,
    STEP = 1,
    STARTING_STEP = 2,
    TOP_DOG = 3,
    RESERVATION = 4,
    SCHED_WINDOW = 5
  };
  virtual ~ResourceUpdatingContainer() = default;
  virtual int type() const = 0;
  // The step the container stands for: a step's own, a starting step record's or a top
  // dog's; null for the other kinds.
  virtual cmStep* containerStep() const { return nullptr; }
  // A list's first element; null for other kinds and an empty list.
  virtual ResourceUpdatingContainer* firstElement() const { return nullptr; }
};
