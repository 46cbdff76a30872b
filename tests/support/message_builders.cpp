/*
 * Builds and inspects Cap'n Proto messages for the package tests. Written packages come from
 * written; MessageView reads such bytes back after copying them into aligned words, and
 * PackageEditor deep-copies that root into its own builder, which frame turns back into bytes.
 * set_raw_pointer, struct_pointer and framed forge pointer words and segment tables that no
 * builder makes. flat_reader_failure and stream_reader_failure report what the library's readers
 * throw on such input.
 */
#include "support/message_builders.hpp"

#include <gtest/gtest.h>
#include <kj/io.h>

#include <cstring>
#include <functional>

#include "detail/message_io.hpp"

namespace zarn_test {

using zarn_package::Application;

std::vector<std::uint8_t> frame(capnp::MessageBuilder& message) {
  // Produces the segment table followed by every segment as whole words; the bytes are copied out
  // so the result outlives the array.
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> written(const Application& app) {
  std::vector<std::uint8_t> bytes;
  const auto result = app.write(bytes);
  // EXPECT rather than ASSERT, so a refusal marks the test failed but still returns whatever bytes
  // were written, with the error text printed beside it.
  EXPECT_TRUE(result.has_value()) << result.error();
  return bytes;
}

MessageView::MessageView(std::span<const std::uint8_t> bytes) {
  // The copy puts the bytes in word-aligned storage; trailing bytes short of a whole word are
  // dropped.
  words_ = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words_.begin(), bytes.data(), words_.size() * sizeof(capnp::word));
  std::uint32_t count = 0;
  // The first table entry is the segment count minus one, so count + 1 sizes follow at offsets 4,
  // 8, and so on. The input must hold the whole table, since these reads are not checked against
  // its length.
  std::memcpy(&count, bytes.data(), sizeof count);
  for (std::uint32_t i = 0; i <= count; ++i) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + 4 + 4 * i, sizeof size);
    segment_sizes_.push_back(size);
  }
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kj::maxValue;
  // The reader points into words_, which is declared before reader_ and so outlives it.
  reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), options);
}

schema::Application::Reader MessageView::root() { return reader_->getRoot<schema::Application>(); }

PackageEditor::PackageEditor(const Application& app) {
  const std::vector<std::uint8_t> bytes = written(app);
  MessageView view(bytes);
  // setRoot deep-copies the root into builder_, which is needed because view and its bytes die
  // when the constructor returns.
  builder_.setRoot(view.root());
}

schema::Application::Builder PackageEditor::root() {
  return builder_.getRoot<schema::Application>();
}

std::vector<std::uint8_t> PackageEditor::bytes() { return frame(builder_); }

void set_header(schema::Application::Builder root) {
  root.setSchemaVersion(zarn_package::SCHEMA_VERSION);
  root.setTarget("zarn21");
  root.setTileMemoryBase(zarn_package::TILE_MEMORY_BASE);
  root.setTileMemorySize(zarn_package::TILE_MEMORY_SIZE);
}

std::vector<std::uint8_t> header_only_message() {
  capnp::MallocMessageBuilder message;
  set_header(message.initRoot<schema::Application>());
  return frame(message);
}

void set_raw_pointer(capnp::AnyStruct::Builder target, unsigned index, std::uint64_t word) {
  // A struct's pointer section follows its data section directly.
  std::uint8_t* pointers = target.getDataSection().end();
  // index must be below the struct's pointer count; nothing here checks it.
  std::memcpy(pointers + index * sizeof(capnp::word), &word, sizeof word);
}

std::uint64_t struct_pointer(std::int32_t offset_words, std::uint16_t data_words,
                             std::uint16_t pointers) {
  // Example: offset 1, 2 data words and 1 pointer give 0x0001000200000004. A negative offset keeps
  // its two's-complement bits in the upper 30 bits of the low half.
  const auto offset = static_cast<std::uint32_t>(offset_words) << 2;  // kind 0: struct
  return std::uint64_t{offset} | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

std::vector<std::uint8_t> framed(const std::vector<std::uint32_t>& sizes,
                                 std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> bytes;
  const auto put = [&bytes](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  put(static_cast<std::uint32_t>(sizes.size() - 1));
  for (const std::uint32_t size : sizes) put(size);
  // The table is 4 + 4 × n bytes, a whole word only when n is odd: two sizes take 12 bytes and get
  // 4 bytes of padding to reach 16. An empty sizes writes count 0xffffffff, no sizes, then
  // padding.
  if (sizes.size() % 2 == 0) put(0);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

zarn_package::Digest wrong_digest() {
  zarn_package::Digest digest{};
  digest.fill(0x5a);
  return digest;
}

namespace {

std::string failure_of(const std::function<void()>& read) {
  // Only kj exceptions are caught, and their description is returned; a read that throws none
  // yields the empty string.
  kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions(read);
  KJ_IF_MAYBE (exception, failure) {
    return exception->getDescription().cStr();
  }
  return {};
}

}  // namespace

std::string flat_reader_failure(std::span<const std::uint8_t> input) {
  auto words = kj::heapArray<capnp::word>(input.size() / sizeof(capnp::word));
  // Skipped for inputs under one word, which leave the word array empty.
  if (words.size() != 0)
    std::memcpy(words.begin(), input.data(), words.size() * sizeof(capnp::word));
  return failure_of([&] {
    capnp::FlatArrayMessageReader reader(words, zarn_package::detail::capnp_reader_options());
    reader.getRoot<capnp::AnyPointer>();
  });
}

std::string stream_reader_failure(std::span<const std::uint8_t> input) {
  // The stream reads the input in place, with no aligned copy.
  kj::ArrayInputStream stream(kj::arrayPtr(input.data(), input.size()));
  return failure_of([&] {
    capnp::InputStreamMessageReader reader(stream, zarn_package::detail::capnp_reader_options());
    reader.getRoot<capnp::AnyPointer>();
  });
}

}  // namespace zarn_test
