// Writes the seed corpus of the fuzz targets into <dir>/package_read_fuzz/,
// <dir>/profile_read_fuzz/ and <dir>/blob_decode_fuzz/: packages and reports that the
// library writes (the test fixtures, a message spanning several segments, trailing
// bytes), hand-built hostile packages and reports, and zstd frames under output limits.
// The committed corpus under fuzz/corpus/ is the one source of seeds: run
// `zarn_fuzz_seeds fuzz/corpus` to rewrite these named seeds in it when the fixtures
// change; inputs merged from fuzzing runs stay beside them. Every seed is deterministic.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zarn_package/schema/profile.capnp.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "detail/zstd_codec.hpp"
#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "support/zstd_frames.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace {

namespace fs = std::filesystem;
using zarn_package::Application;
using zarn_package::ProfileReport;
using Bytes = std::vector<std::uint8_t>;
using zarn_test::operator+;

bool failed = false;

void save(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    failed = true;
  }
}

Bytes package_of(const Application& app) {
  Bytes bytes;
  if (auto written = app.write(bytes); !written) {
    std::fprintf(stderr, "a seed model does not write: %s\n",
                 zarn_package::debug_string(written.error()).c_str());
    failed = true;
  }
  return bytes;
}

Bytes report_of(const ProfileReport& report) {
  Bytes bytes;
  if (auto written = report.write(bytes); !written) {
    std::fprintf(stderr, "a seed report does not write: %s\n",
                 zarn_package::debug_string(written.error()).c_str());
    failed = true;
  }
  return bytes;
}

// A written rich package changed by `edit`, framed again.
Bytes edited(const std::function<void(zarn_test::schema::Application::Builder)>& edit) {
  zarn_test::PackageEditor editor(zarn_test::rich_application());
  edit(editor.root());
  return editor.bytes();
}

// The first blob of the rich package stored with zstd.
zarn_test::schema::Blob::Builder zstd_blob(zarn_test::schema::Application::Builder root) {
  for (auto blob : root.getBlobs()) {
    if (blob.getCodec() == zarn_test::schema::BlobCodec::ZSTD) return blob;
  }
  std::fprintf(stderr, "the rich package holds no zstd blob\n");
  failed = true;
  return root.getBlobs()[0];
}

void write_hostile_package_seeds(const fs::path& dir) {
  using Root = zarn_test::schema::Application::Builder;
  constexpr std::uint32_t MAX_COUNT = (std::uint32_t{1} << 29) - 1;
  save(dir, "header_only", zarn_test::header_only_message());
  save(dir, "codec_2", edited([](Root root) {
         root.getBlobs()[0].setCodec(static_cast<zarn_test::schema::BlobCodec>(2));
       }));
  save(dir, "claimed_size_2_to_62",
       edited([](Root root) { zstd_blob(root).setUncompressedSize(std::uint64_t{1} << 62); }));
  save(dir, "claimed_size_0", edited([](Root root) { zstd_blob(root).setUncompressedSize(0); }));
  save(dir, "wrong_blob_digest", edited([](Root root) {
         root.getBlobs()[0].setSha256(kj::arrayPtr(zarn_test::wrong_digest().data(), 32));
       }));
  save(dir, "no_build_digest", edited([](Root root) { root.disownBuildDigest(); }));
  save(dir, "target_not_utf8", edited([](Root root) {
         const char target[] =
             "zarn\xff"
             "1";
         root.setTarget(capnp::Text::Reader(target, sizeof target - 1));
       }));
  save(dir, "tiles_as_half_a_billion_empty_records", edited([&](Root root) {
         capnp::AnyStruct::Builder(kj::mv(root))
             .getPointerSection()[3]
             .initAsListOfAnyStruct(0, 0, MAX_COUNT);
       }));
  save(dir, "tiles_pointer_out_of_bounds", edited([](Root root) {
         zarn_test::set_raw_pointer(kj::mv(root), 3, zarn_test::struct_pointer(1 << 20, 2, 1));
       }));
  save(dir, "512_segments", zarn_test::framed(std::vector<std::uint32_t>(512, 0), {}));
  save(dir, "segment_of_2_to_32_words", zarn_test::framed({0xffffffff}, Bytes(8, 0)));

  // The same bytes twice, both put straight into the blob list with their digest.
  Application twice = zarn_test::sample_application();
  twice.blobs.push_back(twice.blobs[0]);
  save(dir, "duplicate_blob", package_of(twice));
}

void write_package_seeds(const fs::path& dir) {
  save(dir, "sample", package_of(zarn_test::sample_application()));
  save(dir, "round_trip_sample", package_of(zarn_test::sample_round_trip_application()));
  const Bytes rich = package_of(zarn_test::rich_application());
  save(dir, "rich", rich);

  Bytes trailing = rich;
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0});
  save(dir, "rich_trailing_bytes", trailing);

  // More than the first segment's 1024 words, so the message spans several segments.
  Application large = zarn_test::rich_application();
  large.add_blob(zarn_test::incompressible_bytes(12'000, 7));
  large.add_blob(std::vector<std::uint8_t>(20'000, 0x5a));
  save(dir, "multi_segment", package_of(large));

  write_hostile_package_seeds(dir);
}

// A report message built field by field, for the versions and values that the writer
// never produces.
Bytes profile_message(
    std::uint32_t version,
    const std::function<void(zarn_package::profile_capnp::Profile::Builder)>& fill) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<zarn_package::profile_capnp::Profile>();
  root.setSchemaVersion(version);
  root.setClockHz(1000);
  fill(root);
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

void write_profile_seeds(const fs::path& dir) {
  save(dir, "empty", report_of(ProfileReport{}));
  save(dir, "rich", report_of(zarn_test::rich_profile_report()));

  ProfileReport large = zarn_test::rich_profile_report();
  for (std::uint32_t i = 0; i < 60; ++i)
    large.tiles[0].samples.push_back(large.tiles[1].samples[i % 4]);
  save(dir, "multi_segment", report_of(large));

  auto one_sample = [](zarn_package::profile_capnp::Profile::Builder root) {
    auto sample = root.initTiles(1)[0].initSamples(1)[0];
    auto step = sample.initStep();
    step.setOperation("op");
    step.setKernel("k");
    auto entry = step.initMetadata(1)[0];
    entry.setName("n");
    entry.setValue("v");
  };
  save(dir, "version_1", profile_message(1, one_sample));
  save(dir, "version_0", profile_message(0, one_sample));
  save(dir, "version_4", profile_message(4, one_sample));
  save(dir, "null_step",
       profile_message(3, [](auto root) { root.initTiles(1)[0].initSamples(2); }));
  save(dir, "kind_4", profile_message(3, [](auto root) {
         auto step = root.initTiles(1)[0].initSamples(1)[0].initStep();
         step.setKind(static_cast<zarn_package::profile_capnp::StepKind>(4));
       }));
  save(dir, "metadata_value_ff", profile_message(3, [](auto root) {
         auto entry = root.initTiles(1)[0].initSamples(1)[0].initStep().initMetadata(1)[0];
         entry.setName("n");
         const char invalid[] = "\xff";  // the reader wants the NUL behind the byte
         entry.setValue(capnp::Text::Reader(invalid, 1));
       }));
}

// A blob decoder input: the output limit in three little-endian bytes, then the frames.
Bytes blob_input(std::uint32_t limit, const Bytes& frames) {
  Bytes input = {static_cast<std::uint8_t>(limit), static_cast<std::uint8_t>(limit >> 8),
                 static_cast<std::uint8_t>(limit >> 16)};
  input.insert(input.end(), frames.begin(), frames.end());
  return input;
}

Bytes frame_of(const Bytes& bytes) {
  auto frame = zarn_package::detail::zstd_compress(bytes, 3);
  if (!frame) {
    std::fprintf(stderr, "a seed blob does not compress\n");
    failed = true;
    return {};
  }
  return *frame;
}

void write_blob_seeds(const fs::path& dir) {
  const Bytes zeros = frame_of(Bytes(4096, 0));
  const Bytes mixed = frame_of(zarn_test::incompressible_bytes(3000, 3));
  Bytes two = zeros;
  two.insert(two.end(), mixed.begin(), mixed.end());
  save(dir, "zeros_exact", blob_input(4096, zeros));
  save(dir, "zeros_one_short", blob_input(4095, zeros));
  save(dir, "zeros_roomy", blob_input(1 << 20, zeros));
  save(dir, "two_frames", blob_input(8000, two));
  const Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 9, 9, 9};
  Bytes skipping = skippable;
  skipping.insert(skipping.end(), zeros.begin(), zeros.end());
  save(dir, "skippable_then_frame", blob_input(4096, skipping));
  // v0.7 format: 10 raw bytes and the end block.
  save(dir, "legacy_v07",
       blob_input(100, {0x27, 0xb5, 0x2f, 0xfd, 0x20, 10,  0x40, 0,   10,   'a', 'b',
                        'c',  'd',  'e',  'f',  'g',  'h', 'i',  'j', 0xc0, 0,   0}));
  // Declares 5 bytes, a raw block of 10.
  save(dir, "declared_size_smaller",
       blob_input(100,
                  {0x28, 0xb5, 0x2f, 0xfd, 0x20, 5, 0x51, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // 64 compressed blocks of two bytes each, no content size.
  Bytes bogus = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x70};
  for (int i = 0; i < 64; ++i) {
    bogus.insert(bogus.end(), {static_cast<std::uint8_t>(i == 63 ? 0x15 : 0x14), 0, 0, 0xff, 0xff});
  }
  save(dir, "bogus_compressed_blocks", blob_input(1 << 20, bogus));
  // A block of more than 128 KiB that the library produces only with little room: at a
  // capacity of its output, a little above it, and with room to spare.
  const Bytes room_dependent = zarn_test::UNSIZED_FRAME_HEADER + zarn_test::raw_block(1, false) +
                               zarn_test::long_match_block(1, true, 10000);
  save(dir, "room_literals_exact", blob_input(141075, room_dependent));
  save(dir, "room_literals_above", blob_input(141115, room_dependent));
  save(dir, "room_literals_roomy", blob_input(1 << 20, room_dependent));
  // Output beyond the room that the frame's stored length allows.
  save(dir, "matches_beyond_room",
       blob_input(1 << 20, zarn_test::UNSIZED_FRAME_HEADER + zarn_test::raw_block(1, false) +
                               zarn_test::long_match_block(8, true)));
  // No output room: libzstd tells a null output apart from an empty one.
  save(dir, "no_room_rle_literals", blob_input(0, zarn_test::rle_literals_frame(200000)));
  save(dir, "no_room_bad_bitstream", blob_input(0, zarn_test::bad_bitstream_frame()));
  // A limit beyond the room bound: the capacity is cut with the margin past it, and here
  // the match block finds exactly the room with which the library decodes it.
  const Bytes run_then_match = zarn_test::UNSIZED_FRAME_HEADER +
                               zarn_test::block(1, 645361, false, {7}) +
                               zarn_test::long_match_block(1, true, 10000);
  save(dir, "cut_room_at_the_margin", blob_input(1 << 20, run_then_match));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  const fs::path packages = root / "package_read_fuzz";
  const fs::path profiles = root / "profile_read_fuzz";
  const fs::path blobs = root / "blob_decode_fuzz";
  std::error_code error;
  fs::create_directories(packages, error);
  fs::create_directories(profiles, error);
  fs::create_directories(blobs, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  write_package_seeds(packages);
  write_profile_seeds(profiles);
  write_blob_seeds(blobs);
  return failed ? 1 : 0;
}
