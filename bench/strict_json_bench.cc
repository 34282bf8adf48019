// Reading and writing a protocol-sized document with the strict JSON rules.
#include <benchmark/benchmark.h>

#include "core/strict_json.h"

namespace {

// Builds 200 entries that mix the costly cases: backslashes that need escaping, and i / 7.0, which
// mostly gives long fractions (1 / 7.0 = 0.142857...) but whole numbers at multiples of 7.
quorvan::Json sample_document() {
  quorvan::Json entries = quorvan::Json::array();
  for (int i = 0; i < 200; ++i)
    entries.push_back({{"index", i}, {"name", "Scan destination " + std::to_string(i)},
                       {"address", "\\\\host\\ScanFolder"}, {"ratio", i / 7.0}, {"active", i % 2 == 0}});
  return {{"version", 1}, {"action", "list_entries"}, {"entries", entries}};
}

// Parses the compact form of the sample, written once before the loop, and reports throughput in
// bytes.
void read_strict(benchmark::State& state) {
  std::string bytes = quorvan::write_compact_json(sample_document());
  for (auto _ : state) benchmark::DoNotOptimize(quorvan::read_strict_json(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(read_strict);

// Only the writing is timed, since the document is built beforehand.
void write_compact(benchmark::State& state) {
  quorvan::Json document = sample_document();
  for (auto _ : state) benchmark::DoNotOptimize(quorvan::write_compact_json(document));
}
BENCHMARK(write_compact);

// Uses the same document as write_compact, so the two writers can be compared directly.
void write_state(benchmark::State& state) {
  quorvan::Json document = sample_document();
  for (auto _ : state) benchmark::DoNotOptimize(quorvan::write_state_json(document));
}
BENCHMARK(write_state);

}  // namespace
