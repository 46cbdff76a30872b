#include "detail/message_io.hpp"

#include <capnp/serialize.h>
#include <kj/io.h>

#include <algorithm>

#include "detail/utf8.hpp"

namespace zarn_package::detail {

capnp::ReaderOptions capnp_reader_options() {
  capnp::ReaderOptions options;
  // No traversal limit, so that packages beyond 64 MiB read; the nesting limit keeps
  // its default of 64.
  options.traversalLimitInWords = kj::maxValue;
  return options;
}

Result<std::string> read_text(capnp::Text::Reader text) {
  return decode_utf8(std::string_view(text.begin(), text.size()));
}

namespace {

// Appends everything written to a byte vector; cannot fail.
class VectorAppendStream final : public kj::OutputStream {
 public:
  explicit VectorAppendStream(std::vector<std::uint8_t>& output) : output_(output) {}
  void write(const void* buffer, size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    output_.insert(output_.end(), bytes, bytes + size);
  }

 private:
  std::vector<std::uint8_t>& output_;
};

}  // namespace

void append_message(std::vector<std::uint8_t>& output, capnp::MessageBuilder& message) {
  const std::size_t words = capnp::computeSerializedSizeInWords(message);
  const std::size_t needed = output.size() + words * sizeof(capnp::word);
  // Growth at least doubles the capacity, so that appending message after message into
  // one vector copies each byte a constant number of times on average; a message into a
  // vector without capacity takes exactly its size.
  if (needed > output.capacity()) {
    output.reserve(std::max(needed, std::min(2 * output.capacity(), output.max_size())));
  }
  VectorAppendStream stream(output);
  capnp::writeMessage(stream, message);
}

}  // namespace zarn_package::detail
