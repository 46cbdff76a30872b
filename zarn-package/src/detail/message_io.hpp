// Message-layer helpers shared by the package and profile code: the readers' options,
// text access in both directions, list sizes and appending a whole message to a byte
// vector.
#pragma once

#include <capnp/blob.h>
#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zarn_package/error.hpp"

namespace zarn_package::detail {

// The message layer's defaults with the traversal limit switched off (nesting limit 64);
// each reader then bounds traversal by the size of the bytes it received.
capnp::ReaderOptions capnp_reader_options();

// The text's bytes (without the closing NUL) when they are strict UTF-8, else `Utf8`.
[[nodiscard]] Result<std::string> read_text(capnp::Text::Reader text);

// Words that one element of a list of `Struct` takes: its data and pointer sections.
template <class Struct>
constexpr std::uint64_t words_per_element() {
  return std::uint64_t{Struct::_capnpPrivate::dataWordSize} + Struct::_capnpPrivate::pointerCount;
}

// A length or position handed to the message layer, which takes 32 bits; the writers'
// limit checks have bounded every one of them before it is built.
inline std::uint32_t count32(std::size_t size) { return static_cast<std::uint32_t>(size); }

inline capnp::Text::Reader text_of(const std::string& text) { return {text.data(), text.size()}; }

inline capnp::Data::Reader data_of(std::span<const std::uint8_t> bytes) {
  return {bytes.data(), bytes.size()};
}

// Appends `message` in the standard unpacked framing to `output`. When it lacks room,
// `output` grows once, to the larger of the size needed and twice its capacity. Throws
// what the message layer throws, leaving `output` as it was.
void append_message(std::vector<std::uint8_t>& output, capnp::MessageBuilder& message);

}  // namespace zarn_package::detail
