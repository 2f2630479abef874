// Cost of reading a document with many keys through the strict reader, at 4,000 and
// 40,000 keys: a JSON object of that many members and a zentrix.toml with that many
// service tables. Linear reading shows as a time per key that stays flat between the
// two sizes (the counter `per_key`); the reading that searched each object for every
// new key grew ten times per key.
//
//   build/dev/bench/record_reader_bench

#include <benchmark/benchmark.h>

#include <string>

#include "base/record_reader.h"
#include "config/config.h"

namespace {

std::string json_object(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::string toml_services(std::int64_t tables) {
  std::string text;
  for (std::int64_t i = 0; i < tables; ++i) text += "[performance.services.s" + std::to_string(i) + "]\nmin_mb = 1\n";
  return text;
}

// Seconds per key, shown with an SI prefix.
void per_key(benchmark::State& state) {
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_JsonKeys(benchmark::State& state) {
  const std::string text = json_object(state.range(0));
  for (auto _ : state) {
    auto doc = zentrix::base::parse_json_doc(text);
    if (!doc) state.SkipWithError("not read");
    benchmark::DoNotOptimize(doc);
  }
  per_key(state);
}
BENCHMARK(BM_JsonKeys)->Arg(4'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_TomlServiceTables(benchmark::State& state) {
  const std::string text = toml_services(state.range(0));
  for (auto _ : state) {
    auto config = zentrix::config::config_from_toml(text);
    if (!config || config->performance.services.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("not read");
    }
    benchmark::DoNotOptimize(config);
  }
  per_key(state);
}
BENCHMARK(BM_TomlServiceTables)->Arg(4'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
