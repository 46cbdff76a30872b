// Package write and read of a blob-heavy model against what the work needs at the
// least: for write, one zstd level-3 one-shot compression per blob; for read, one zstd
// decompression per stored-compressed blob and one SHA-256 per blob.
#include <optional>
#include <string>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

using zarn_package::Application;

void set_sizes(benchmark::State& state, const PackageFixture& fix) {
  state.counters["blob_MiB"] = static_cast<double>(fix.blob_bytes) / MiB;
  state.counters["package_MiB"] = static_cast<double>(fix.package.size()) / MiB;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fix.blob_bytes));
}

void write_vs_zstd(benchmark::State& state) {
  const PackageFixture& fix = package_fixture();
  if (fix.package.empty()) {
    state.SkipWithError("the model does not write");
    return;
  }
  const SideBySide times = side_by_side(
      state,
      [&] {
        std::vector<std::uint8_t> out;
        const double taken = seconds([&] {
          auto written = fix.app.write(out);
          benchmark::DoNotOptimize(written);
        });
        if (out.size() != fix.package.size()) state.SkipWithError("write changed its output");
        return taken;
      },
      [&] {
        double taken = 0;
        for (const auto& blob : fix.app.blobs) {
          taken += seconds([&] {
            auto frame = zstd_compress(blob.bytes, zarn_package::BLOB_ZSTD_LEVEL);
            benchmark::DoNotOptimize(frame.data());
          });
        }
        return taken;
      });
  set_sizes(state, fix);
  report_ratio(state, times, 1.10);
}

void read_vs_zstd_sha256(benchmark::State& state) {
  const PackageFixture& fix = package_fixture();
  if (fix.package.empty()) {
    state.SkipWithError("the model does not write");
    return;
  }
  const SideBySide times = side_by_side(
      state,
      [&] {
        std::optional<zarn_package::Result<Application>> read;
        const double taken = seconds([&] {
          read.emplace(Application::read(fix.package));
          benchmark::DoNotOptimize(*read);
        });
        if (!*read) state.SkipWithError("the package does not read");
        return taken;
      },
      [&] {
        double taken = 0;
        for (const StoredBlob& blob : fix.stored) {
          std::vector<std::uint8_t> decoded;
          taken += seconds([&] {
            if (blob.compressed) {
              decoded = zstd_decompress(blob.data, blob.size);
              benchmark::DoNotOptimize(sha256(decoded));
            } else {
              benchmark::DoNotOptimize(sha256(blob.data));
            }
          });
        }
        return taken;
      });
  set_sizes(state, fix);
  report_ratio(state, times, 1.15);
}

}  // namespace

void register_package_io_benchmarks() {
  const double min_time = quick() ? 0.2 : 2.0;
  benchmark::RegisterBenchmark("package_write_vs_zstd", write_vs_zstd)
      ->UseManualTime()
      ->MinTime(min_time)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("package_read_vs_zstd_sha256", read_vs_zstd_sha256)
      ->UseManualTime()
      ->MinTime(min_time)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zarn_bench
