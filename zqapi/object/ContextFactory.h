#pragma once
// Makes records by kind. Each program registers, per record kind, the allocator of its own
// subclass (the negotiator its job, step and machine classes, the job queue daemon its own),
// so that a record decoded from a stream is of the program's class. A kind without an
// allocator makes nothing: a decode that meets it fails.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "lib/object/Context.h"

class ContextFactory {
 public:
  typedef Context* (*Allocator)();

  // Registers (or, for a kind registered before, replaces) the allocator of kind; a null
  // allocator removes it.
  void add_context_allocator(ZQ_Type kind, Allocator allocator);
  // A new record of kind, or null.
  Context* allocate(ZQ_Type kind);

 private:
  std::shared_mutex lock_;
  std::unordered_map<int, Allocator> allocators_;
};

// The process's factory.
ContextFactory& context_factory();
