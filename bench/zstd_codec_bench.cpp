// Decoding a corrupt zstd blob: a frame of many 5-byte compressed blocks whose header
// claims 128 KiB per block, and whose first block is broken. The codec must cost time
// and fresh memory in proportion to the frame's bytes, not to what it claims; the limit
// is the library's one-shot call into a buffer no larger than the frame itself, which
// fails on the same first block. "fresh_KiB_per_input_KiB" counts the pages the codec
// touched for the first time, per KiB of frame.
#include <unistd.h>
#include <zstd.h>

#include <string>

#include "bench_support.hpp"
#include "detail/zstd_codec.hpp"

namespace zarn_bench {

namespace {

constexpr std::uint64_t BLOCK_CLAIM = 128 * 1024;

std::vector<std::uint8_t> bogus_blocks(std::uint64_t blocks) {
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};
  for (int shift = 0; shift < 64; shift += 8) {
    frame.push_back(static_cast<std::uint8_t>((blocks * BLOCK_CLAIM) >> shift));
  }
  for (std::uint64_t i = 0; i < blocks; ++i) {
    frame.insert(frame.end(),
                 {static_cast<std::uint8_t>(i + 1 == blocks ? 0x15 : 0x14), 0, 0, 0xff, 0xff});
  }
  return frame;
}

void corrupt_blocks_vs_zstd(benchmark::State& state) {
  const auto blocks = static_cast<std::uint64_t>(state.range(0));
  const std::vector<std::uint8_t> frame = bogus_blocks(blocks);
  long faults = 0;
  const SideBySide times = side_by_side(
      state,
      [&] {
        const long before = minor_faults();
        const double taken = seconds([&] {
          auto decoded = zarn_package::detail::zstd_decompress(frame, blocks * BLOCK_CLAIM);
          if (decoded) state.SkipWithError("a corrupt frame decoded");
          benchmark::DoNotOptimize(decoded);
        });
        faults += minor_faults() - before;
        return taken;
      },
      [&] {
        return seconds([&] {
          std::vector<std::uint8_t> out(frame.size());
          ZSTD_DCtx* context = ZSTD_createDCtx();
          benchmark::DoNotOptimize(
              ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size()));
          ZSTD_freeDCtx(context);
        });
      });
  const double input_kib = static_cast<double>(frame.size()) / 1024;
  const double page_kib = static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
  state.counters["input_KiB"] = input_kib;
  state.counters["fresh_KiB_per_input_KiB"] =
      static_cast<double>(faults) * page_kib / static_cast<double>(state.iterations()) / input_kib;
  state.counters["ns_per_input_byte"] = times.subject_s * 1e9 / static_cast<double>(frame.size());
  report_ratio(state, times, 5.0);
}

}  // namespace

void register_zstd_codec_benchmarks() {
  benchmark::RegisterBenchmark("zstd_corrupt_blocks_vs_zstd", corrupt_blocks_vs_zstd)
      ->Arg(1024)
      ->Arg(8192)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace zarn_bench
