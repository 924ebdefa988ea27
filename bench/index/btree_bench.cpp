// Insert, locate, delete and walk over 100000 records, in random key order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "lib/util/BTree.h"

namespace {

// Times four uses of a BTree holding 100000 distinct ints: filling it, looking every key up,
// emptying it and walking it from first to last. keys() supplies one shuffled order that all the
// benchmarks share, and byValue orders the records. A BT_Path does the work, with a PathList
// carrying the position from one call to the next, so each insert or delete follows a locate on
// the same list.
constexpr int kRecords = 100000;

int byValue(void* stored, void* key) {
  int a = *static_cast<int*>(stored), b = *static_cast<int*>(key);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The seed is fixed, so every run inserts and looks up in the same order. The shuffle happens
// once, at the first call.
const std::vector<int>& keys() {
  static const std::vector<int> k = [] {
    std::vector<int> v(kRecords);
    for (int i = 0; i < kRecords; ++i) v[i] = i;
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    return v;
  }();
  return k;
}

// The tree is handed pointers into recs, so recs must outlive it and must not reallocate; callers
// declare recs before the tree.
void fill(BTree& tree, std::vector<int>& recs) {
  BT_Path path(&tree);
  BT_Path::PathList list(0, 5);
  for (int& r : recs) {
    path.locate_value(list, &r, nullptr);
    path.insert_element(list, &r);
  }
}

void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int> recs = keys();
    BTree tree(byValue);
    fill(tree, recs);
    benchmark::DoNotOptimize(tree.count());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_Locate(benchmark::State& state) {
  std::vector<int> recs = keys();
  BTree tree(byValue);
  fill(tree, recs);
  BT_Path path(&tree);
  BT_Path::PathList list(0, 5);
  for (auto _ : state) {
    for (int k : keys()) benchmark::DoNotOptimize(path.locate_value(list, &k, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_Delete(benchmark::State& state) {
  for (auto _ : state) {
    // Deleting empties the tree, so each iteration needs a newly filled one, built with the clock
    // stopped.
    state.PauseTiming();
    std::vector<int> recs = keys();
    auto tree = std::make_unique<BTree>(byValue);
    fill(*tree, recs);
    BT_Path path(tree.get());
    BT_Path::PathList list(0, 5);
    state.ResumeTiming();
    for (int k : keys()) {
      path.locate_value(list, &k, nullptr);
      path.delete_element(list);
    }
    benchmark::DoNotOptimize(tree->count());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_Walk(benchmark::State& state) {
  std::vector<int> recs = keys();
  BTree tree(byValue);
  fill(tree, recs);
  BT_Path path(&tree);
  BT_Path::PathList list(0, 5);
  for (auto _ : state) {
    for (void* p = path.locate_first(list); p; p = path.locate_next(list)) benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

}  // namespace

BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Locate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);
