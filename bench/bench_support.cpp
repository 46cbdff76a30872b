/*
 * Implements the shared benchmark helpers: seeded generators of test bytes with different
 * compressibility, a builder of blob-heavy models, lazily built package fixtures, one-shot SHA-256
 * and zstd reference calls that abort on failure, and median and ratio reporting for side-by-side
 * timings. Each fixture is a function-local static, built on its first call and then shared by
 * every benchmark. Sizes come from quick(), so set_quick must run before the first fixture or size
 * call. fixture_of writes the package and records each blob as the writer would store it.
 */
#include "bench_support.hpp"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace zarn_bench {

namespace {

bool quick_mode = false;

// Aborts instead of returning, so a failed reference call ends the run rather than timing a broken
// result.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "zarn_bench: %s\n", what);
  std::abort();
}

}  // namespace

bool quick() { return quick_mode; }

// ru_minflt counts faults since the process started, so callers subtract a reading taken before
// the measured body.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}
void set_quick(bool value) { quick_mode = value; }

std::vector<std::uint8_t> compressible_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t draw = random();
    // Seven draws in eight copy 4..15 bytes from up to 64 back; the rest are literals.
    if (i >= 64 && draw % 8 < 7) {
      // i - back stays at or above zero because i is at least 64 and back at most 64. A back
      // smaller than the length repeats the copy's own output; back 1 gives a run of one letter.
      const std::size_t back = 1 + (draw >> 8) % 64;
      const std::size_t length = 4 + (draw >> 16) % 12;
      // Stops at size, so the last copy may be cut short.
      for (std::size_t k = 0; k < length && i < size; ++k, ++i) bytes[i] = bytes[i - back];
    } else {
      // Bits 32..35 pick one of 16 letters from 'a'.
      bytes[i++] = static_cast<std::uint8_t>('a' + ((draw >> 32) & 0x0f));
    }
  }
  return bytes;
}

std::vector<std::uint8_t> dense_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t draw = random();
    // Runs are 170 + draw % 340, so 170..509 bytes, clipped to what is left: with 100 bytes left
    // the last run is 100. Bits 40..47 give the byte.
    const std::size_t run = std::min<std::size_t>(170 + draw % 340, size - i);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(i), run,
                static_cast<std::uint8_t>(draw >> 40));
    i += run;
  }
  return bytes;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  std::size_t i = 0;
  // Eight bytes per draw, low byte first; a tail under eight bytes takes the low byte of one draw
  // each.
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t draw = random();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(draw >> (8 * k));
  }
  for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(random());
  return bytes;
}

zarn_package::Application blob_heavy_application(std::size_t blob_bytes, std::size_t blob_size,
                                                 const BlobMaker& make) {
  zarn_package::Application app;
  zarn_package::TileImage tile{.physical_tile = 0, .segments = {}};
  // Integer division drops the remainder: 10 MiB in 4 MiB blobs gives two blobs.
  const std::size_t count = blob_bytes / blob_size;
  constexpr std::uint32_t SEGMENT_BYTES = 4096;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t blob = app.add_blob(make(blob_size, i));
    // Segment i starts i * 4096 past TILE_MEMORY_BASE and spans 4096 bytes, so the segments do not
    // overlap.
    tile.segments.push_back(
        {.address = zarn_package::TILE_MEMORY_BASE + static_cast<std::uint32_t>(i) * SEGMENT_BYTES,
         .memory_size = SEGMENT_BYTES,
         .blob = blob,
         .file_size = SEGMENT_BYTES});
  }
  app.tiles.push_back(std::move(tile));
  return app;
}

std::size_t package_blob_bytes() { return quick() ? 16 * MiB : 128 * MiB; }
std::size_t package_blob_size() { return quick() ? 1 * MiB : 4 * MiB; }

namespace {

std::unique_ptr<PackageFixture> fixture_of(zarn_package::Application app) {
  auto made = std::make_unique<PackageFixture>();
  made->app = std::move(app);
  for (const auto& blob : made->app.blobs) {
    auto frame = zstd_compress(blob.bytes, zarn_package::BLOB_ZSTD_LEVEL);
    // The frame is kept only when strictly shorter, else the raw bytes are copied; size is the
    // decoded length, later the decompression capacity.
    const bool compressed = frame.size() < blob.bytes.size();
    made->stored.push_back(
        {compressed, compressed ? std::move(frame) : blob.bytes, blob.bytes.size()});
    made->blob_bytes += blob.bytes.size();
  }
  // An empty package tells benchmarks that the write failed.
  if (auto written = made->app.write(made->package); !written) made->package.clear();
  return made;
}

}  // namespace

const PackageFixture& package_fixture() {
  static const std::unique_ptr<PackageFixture> instance = fixture_of(blob_heavy_application(
      package_blob_bytes(), package_blob_size(), [](std::size_t size, std::uint64_t i) {
        // Even-numbered blobs are compressible and odd ones random, so the two kinds alternate.
        return i % 2 == 0 ? compressible_bytes(size, i) : random_bytes(size, i);
      }));
  return *instance;
}

const PackageFixture& zstd_package_fixture(BlobKind kind) {
  // Control passes both declarations on any call, so the first call builds both fixtures whatever
  // kind it asks for.
  static const std::unique_ptr<PackageFixture> compressible = fixture_of(
      blob_heavy_application(package_blob_bytes(), package_blob_size(), compressible_bytes));
  static const std::unique_ptr<PackageFixture> dense =
      fixture_of(blob_heavy_application(package_blob_bytes(), package_blob_size(), dense_bytes));
  return kind == BlobKind::Dense ? *dense : *compressible;
}

zarn_package::Digest sha256(std::span<const std::uint8_t> bytes) {
  zarn_package::Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    fail("EVP_Digest failed");
  }
  return digest;
}

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  // The compress bound is the worst-case frame size, so one call always has room. The context is
  // freed before the error check.
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  const std::size_t written =
      ZSTD_compressCCtx(context, out.data(), out.size(), bytes.data(), bytes.size(), level);
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) fail("ZSTD_compressCCtx failed");
  out.resize(written);
  return out;
}

std::vector<std::uint8_t> zstd_decompress(std::span<const std::uint8_t> frame,
                                          std::size_t capacity) {
  // capacity must cover the decoded size, or decompression reports an error and the run aborts.
  std::vector<std::uint8_t> out(capacity);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  const std::size_t written =
      ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(written)) fail("ZSTD_decompressDCtx failed");
  out.resize(written);
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  // For an even count this takes the upper middle value: {1, 2, 3, 4} gives 3.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void report_ratio(benchmark::State& state, const SideBySide& times, double goal,
                  double subject_scale) {
  state.counters["limit_ms"] = times.limit_s * 1e3;
  // Subject 30 ms, scale 2 and limit 10 ms give a ratio of 1.5. A zero limit reports 0 instead of
  // dividing.
  state.counters["ratio"] = times.limit_s > 0 ? times.subject_s / subject_scale / times.limit_s : 0;
  state.counters["goal"] = goal;
}

}  // namespace zarn_bench
