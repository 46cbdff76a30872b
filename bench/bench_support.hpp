// Shared pieces of the benchmarks: deterministic test bytes, the reference operations
// that the library is measured against, and side-by-side timing of a subject and its
// limit on the same input.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zarn_package/model.hpp"

namespace zarn_bench {

inline constexpr std::size_t MiB = std::size_t{1} << 20;

// True under `--quick`: every benchmark shrinks its inputs so that a full run takes
// seconds rather than minutes.
bool quick();
void set_quick(bool value);

// Bytes that zstd at level 3 compresses about 5x: a 16-letter alphabet with most of
// the stream made of short back references.
std::vector<std::uint8_t> compressible_bytes(std::size_t size, std::uint64_t seed);
// Bytes that zstd at level 3 compresses about 160x: runs of one byte, 170 to 509 long.
std::vector<std::uint8_t> dense_bytes(std::size_t size, std::uint64_t seed);
// Bytes that no compressor shortens.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed);

// A valid model whose blobs hold `blob_bytes` in blobs of `blob_size` bytes, blob i made by
// `make(blob_size, i)`, each loaded by one segment of one tile.
using BlobMaker = std::function<std::vector<std::uint8_t>(std::size_t, std::uint64_t)>;
zarn_package::Application blob_heavy_application(std::size_t blob_bytes, std::size_t blob_size,
                                                 const BlobMaker& make);

// The blob sizes of the package benchmarks: at least 128 MiB in 4 MiB blobs (16 MiB in
// 1 MiB blobs under `--quick`).
std::size_t package_blob_bytes();
std::size_t package_blob_size();

// A blob as the writer stores it: zstd when strictly shorter, else raw.
struct StoredBlob {
  bool compressed = false;
  std::vector<std::uint8_t> data;
  std::size_t size = 0;
};

// The blob-heavy model of the package benchmarks (blobs alternately compressible and
// incompressible), its package and its blobs as stored; built on first use and kept for
// the run. `package` is empty when the write failed.
struct PackageFixture {
  zarn_package::Application app;
  std::vector<std::uint8_t> package;
  std::vector<StoredBlob> stored;
  std::size_t blob_bytes = 0;
};
const PackageFixture& package_fixture();

// The same for a model whose blobs are all of one kind, every one stored compressed:
// about 5x (`compressible_bytes`) or about 160x (`dense_bytes`).
enum class BlobKind { Compressible, Dense };
const PackageFixture& zstd_package_fixture(BlobKind kind);

// The reference operations, each in a fresh context as the library uses them.
zarn_package::Digest sha256(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes, int level);
std::vector<std::uint8_t> zstd_decompress(std::span<const std::uint8_t> frame,
                                          std::size_t capacity);

// Minor page faults of this process so far: each is a fresh page touched for the first
// time, which on some virtual machines costs far more than the bytes written to it.
long minor_faults();

// Seconds taken by `body()`.
template <class Body>
double seconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

double median(std::vector<double> values);

// Benchmarks of each file, registered by main once the options are known.
void register_blob_store_benchmarks();
void register_tile_image_benchmarks();
void register_rules_scaling_benchmarks();
void register_package_io_benchmarks();
void register_memory_benchmarks();
void register_zstd_codec_benchmarks();
void register_append_benchmarks();

// Median times of a subject and its limit, measured alternately in one run.
struct SideBySide {
  double subject_s = 0;
  double limit_s = 0;
};

// Runs `subject` and `limit` once each per benchmark iteration, alternating which goes
// first, and reports the subject's time as the iteration time (register the benchmark
// with UseManualTime). Each callable returns the seconds of its timed part, so that
// set-up and tear-down stay outside the measurement.
template <class Subject, class Limit>
SideBySide side_by_side(benchmark::State& state, Subject&& subject, Limit&& limit) {
  std::vector<double> subject_times;
  std::vector<double> limit_times;
  bool subject_first = true;
  for (auto _ : state) {
    double subject_time = 0;
    if (subject_first) {
      subject_time = subject();
      limit_times.push_back(limit());
    } else {
      limit_times.push_back(limit());
      subject_time = subject();
    }
    subject_times.push_back(subject_time);
    state.SetIterationTime(subject_time);
    subject_first = !subject_first;
  }
  return {median(subject_times), median(limit_times)};
}

// Sets "limit_ms", "ratio" (subject over limit, after dividing the subject's time by
// `subject_scale`) and "goal" on the benchmark.
void report_ratio(benchmark::State& state, const SideBySide& times, double goal,
                  double subject_scale = 1.0);

}  // namespace zarn_bench
