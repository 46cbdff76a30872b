// Package write and read of a blob-heavy model against what the work needs at the
// least: for write, one zstd level-3 one-shot compression per blob; for read, one zstd
// decompression per stored-compressed blob and one SHA-256 per blob. The reference keeps
// its outputs (frames, decoded blobs) until the end of the run, as the package and the
// model keep theirs.
//
// "fresh_MiB" and "limit_fresh_MiB" count the pages that each side touches for the first
// time (minor faults), the cost that dominates on machines with slow page faults.
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

using zarn_package::Application;

// Seconds of `body()`, adding its minor faults to `faults`.
template <class Body>
double counted(long& faults, Body&& body) {
  const long before = minor_faults();
  const double taken = seconds(std::forward<Body>(body));
  faults += minor_faults() - before;
  return taken;
}

void set_sizes(benchmark::State& state, const PackageFixture& fix, long subject_faults,
               long limit_faults) {
  const double page_mib = static_cast<double>(sysconf(_SC_PAGESIZE)) / MiB;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["blob_MiB"] = static_cast<double>(fix.blob_bytes) / MiB;
  state.counters["package_MiB"] = static_cast<double>(fix.package.size()) / MiB;
  state.counters["fresh_MiB"] = static_cast<double>(subject_faults) * page_mib / iterations;
  state.counters["limit_fresh_MiB"] = static_cast<double>(limit_faults) * page_mib / iterations;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fix.blob_bytes));
}

void write_vs_zstd(benchmark::State& state) {
  const PackageFixture& fix = package_fixture();
  if (fix.package.empty()) {
    state.SkipWithError("the model does not write");
    return;
  }
  long subject_faults = 0;
  long limit_faults = 0;
  const SideBySide times = side_by_side(
      state,
      [&] {
        std::vector<std::uint8_t> out;
        const double taken = counted(subject_faults, [&] {
          auto written = fix.app.write(out);
          benchmark::DoNotOptimize(written);
        });
        if (out != fix.package) state.SkipWithError("write changed its output");
        return taken;
      },
      [&] {
        std::vector<std::vector<std::uint8_t>> frames;
        frames.reserve(fix.app.blobs.size());
        return counted(limit_faults, [&] {
          for (const auto& blob : fix.app.blobs) {
            frames.push_back(zstd_compress(blob.bytes, zarn_package::BLOB_ZSTD_LEVEL));
          }
          benchmark::DoNotOptimize(frames.data());
        });
      });
  set_sizes(state, fix, subject_faults, limit_faults);
  report_ratio(state, times, 1.10);
}

void read_fixture_vs_zstd_sha256(benchmark::State& state, const PackageFixture& fix, double goal) {
  if (fix.package.empty()) {
    state.SkipWithError("the model does not write");
    return;
  }
  long subject_faults = 0;
  long limit_faults = 0;
  const SideBySide times = side_by_side(
      state,
      [&] {
        std::optional<zarn_package::Result<Application>> read;
        const double taken = counted(subject_faults, [&] {
          read.emplace(Application::read(fix.package));
          benchmark::DoNotOptimize(*read);
        });
        if (!*read || !(**read == fix.app)) state.SkipWithError("the package does not read back");
        return taken;
      },
      [&] {
        std::vector<std::vector<std::uint8_t>> decoded;
        decoded.reserve(fix.stored.size());
        return counted(limit_faults, [&] {
          for (const StoredBlob& blob : fix.stored) {
            if (blob.compressed) {
              decoded.push_back(zstd_decompress(blob.data, blob.size));
              benchmark::DoNotOptimize(sha256(decoded.back()));
            } else {
              benchmark::DoNotOptimize(sha256(blob.data));
            }
          }
        });
      });
  set_sizes(state, fix, subject_faults, limit_faults);
  report_ratio(state, times, goal);
}

void read_vs_zstd_sha256(benchmark::State& state) {
  read_fixture_vs_zstd_sha256(state, package_fixture(), 1.15);
}

// Every blob stored compressed, about 5x and about 160x: decoding dominates.
void read_compressible_vs_zstd_sha256(benchmark::State& state) {
  read_fixture_vs_zstd_sha256(state, zstd_package_fixture(BlobKind::Compressible), 1.10);
}
void read_dense_vs_zstd_sha256(benchmark::State& state) {
  read_fixture_vs_zstd_sha256(state, zstd_package_fixture(BlobKind::Dense), 1.25);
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
  benchmark::RegisterBenchmark("package_read_vs_zstd_sha256/zstd_5x",
                               read_compressible_vs_zstd_sha256)
      ->UseManualTime()
      ->MinTime(min_time)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("package_read_vs_zstd_sha256/zstd_160x", read_dense_vs_zstd_sha256)
      ->UseManualTime()
      ->MinTime(min_time)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zarn_bench
