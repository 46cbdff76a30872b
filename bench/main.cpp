// The benchmark runner, with one option of its own: `--quick` shrinks every input
// (blob bytes, record counts) for a smoke run in seconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_support.hpp"

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      zarn_bench::set_quick(true);
    } else {
      arguments.push_back(argv[i]);
    }
  }
  zarn_bench::register_blob_store_benchmarks();
  zarn_bench::register_tile_image_benchmarks();
  zarn_bench::register_rules_scaling_benchmarks();
  zarn_bench::register_package_io_benchmarks();
  zarn_bench::register_memory_benchmarks();
  zarn_bench::register_zstd_codec_benchmarks();
  zarn_bench::register_append_benchmarks();
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
