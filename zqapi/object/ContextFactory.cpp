/*
 * Keeps one allocator per record kind in a table behind Context::allocate_context; registering
 * locks it exclusively, lookups share the lock, and a null allocator removes the entry.
 */
#include "zqapi/object/ContextFactory.h"

void ContextFactory::add_context_allocator(ZQ_Type kind, Allocator allocator) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  if (allocator)
    allocators_[kind] = allocator;
  else
    allocators_.erase(kind);
}

Context* ContextFactory::allocate(ZQ_Type kind) {
  Allocator allocator = nullptr;
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto it = allocators_.find(kind);
    if (it != allocators_.end()) allocator = it->second;
  }
  // Called after the lock is released, so an allocator may use the factory itself; an unregistered
  // kind gives null.
  return allocator ? allocator() : nullptr;
}

ContextFactory& context_factory() {
  static ContextFactory factory;
  return factory;
}

Context* Context::allocate_context(ZQ_Type kind) { return context_factory().allocate(kind); }
