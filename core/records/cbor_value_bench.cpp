// Reading a hostile CBOR value tree: nested arrays that each declare 32,768 elements and
// hold one, the input that made every level reserve its full declared length.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/records/cbor_value.h"

namespace kitewharf::records {
namespace {

void BM_CborValueNestedDeclaredArrays(benchmark::State& state) {
  std::vector<std::uint8_t> input;
  for (int i = 0; i < 250; ++i) input.insert(input.end(), {0x99, 0x80, 0x00});
  for (auto _ : state) {
    CborReader reader(input);
    auto value = read_cbor_value(reader);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CborValueNestedDeclaredArrays)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kitewharf::records
