// Measures the life of a large report: recording events one by one into one
// status, folding statuses of one event each into it as a validating step
// does, and formatting the report. Each runs at several sizes and fits the
// times to a complexity, so that a cost that grows faster than the number
// of events shows.
//
//   event_benchmark
//
// scripts/bench --reports builds and runs it.
#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "packaging/tools/events/event_publisher.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/event_codes.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// The path of the i-th of many game files that are symlinks.
std::string LinkPath(int64_t i) {
  return absl::StrCat("C:/games/lantern/assets/pack", i % 100, "/link", i,
                      ".dat");
}

absl::Status RecordLinks(int64_t count) {
  absl::Status status = MakeEventStatus();
  for (int64_t i = 0; i < count; ++i) {
    status = RecordEvent(std::move(status), EventCode::GAME_FILE_IS_SYMLINK,
                         {{"GAME_FILE_PATH", LinkPath(i)}});
  }
  return status;
}

void BM_RecordEvent(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(RecordLinks(state.range(0)));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MergeEvents(benchmark::State& state) {
  for (auto _ : state) {
    absl::Status status = MakeEventStatus();
    for (int64_t i = 0; i < state.range(0); ++i) {
      status = MergeEvents(std::move(status),
                           RecordEvent(EventCode::GAME_FILE_IS_SYMLINK,
                                       {{"GAME_FILE_PATH", LinkPath(i)}}));
    }
    benchmark::DoNotOptimize(status);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FormatCollectedEvents(benchmark::State& state) {
  const absl::Status status = RecordLinks(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatCollectedEvents(status));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// All three in a row, as one failed run has them: 20,000 events are the
// case to watch.
void BM_RecordMergeAndFormat(benchmark::State& state) {
  for (auto _ : state) {
    absl::Status status = MakeEventStatus();
    status = MergeEvents(std::move(status), RecordLinks(state.range(0)));
    benchmark::DoNotOptimize(FormatCollectedEvents(status));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(2)
      ->Range(2500, 20000)
      ->Unit(benchmark::kMillisecond)
      ->Complexity();
}

BENCHMARK(BM_RecordEvent)->Apply(Sizes);
BENCHMARK(BM_MergeEvents)->Apply(Sizes);
BENCHMARK(BM_FormatCollectedEvents)->Apply(Sizes);
BENCHMARK(BM_RecordMergeAndFormat)->Apply(Sizes);

}  // namespace
}  // namespace torv_kestrane_packaging

BENCHMARK_MAIN();
