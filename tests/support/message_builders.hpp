// Builders of package messages for the tests: framing, a view of written bytes, an
// editable copy of a written package, and raw segment tables for hostile framings.
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>
#include <zarn_package/schema/application.capnp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zarn_package/model.hpp"

namespace zarn_test {

namespace schema = zarn_package::application_capnp;

// `message` in the standard unpacked framing.
std::vector<std::uint8_t> frame(capnp::MessageBuilder& message);

// The bytes that `app.write` produces; fails the calling test when it refuses.
std::vector<std::uint8_t> written(const zarn_package::Application& app);

// Reads one framed message (copied into aligned words) with no traversal limit, for
// inspecting what a writer produced.
class MessageView {
 public:
  explicit MessageView(std::span<const std::uint8_t> bytes);
  schema::Application::Reader root();
  // Segment sizes in words, as the segment table gives them.
  const std::vector<std::uint32_t>& segment_sizes() const { return segment_sizes_; }

 private:
  kj::Array<capnp::word> words_;
  std::vector<std::uint32_t> segment_sizes_;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
};

// A written package copied into a builder, to be changed field by field and framed
// again: the mutation of a valid fixture.
class PackageEditor {
 public:
  explicit PackageEditor(const zarn_package::Application& app);
  schema::Application::Builder root();
  std::vector<std::uint8_t> bytes();

 private:
  capnp::MallocMessageBuilder builder_;
};

// A root with the correct header (version, target, memory base and size) and nothing else.
void set_header(schema::Application::Builder root);

// Bytes of a message with only the correct header.
std::vector<std::uint8_t> header_only_message();

// Overwrites pointer `index` of `target` with a raw pointer word, for pointers that no
// builder would make (out of bounds, wrong kind).
void set_raw_pointer(capnp::AnyStruct::Builder target, unsigned index, std::uint64_t word);

// A struct pointer word whose target lies `offset_words` past the pointer.
std::uint64_t struct_pointer(std::int32_t offset_words, std::uint16_t data_words,
                             std::uint16_t pointers);

// A segment table for `sizes` (count - 1, then the sizes, padded to a whole word),
// followed by `body` bytes.
std::vector<std::uint8_t> framed(const std::vector<std::uint32_t>& sizes,
                                 std::span<const std::uint8_t> body);

// What Cap'n Proto's own readers say about `input`, read as the library's two overloads
// read it: the flat-array reader over the whole words of an aligned copy, the stream
// reader over a stream; empty when the reader finds a root. Both trust the segment
// table, so only inputs that declare little may be handed to them.
std::string flat_reader_failure(std::span<const std::uint8_t> input);
std::string stream_reader_failure(std::span<const std::uint8_t> input);

// A 32-byte value that is not a digest of anything used in the tests.
zarn_package::Digest wrong_digest();

}  // namespace zarn_test
