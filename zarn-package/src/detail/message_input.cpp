#include "detail/message_input.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "detail/capnp_boundary.hpp"
#include "detail/message_io.hpp"

namespace zarn_package::detail {
namespace {

// A count above this is refused before any segment size is looked at.
constexpr std::uint64_t MAX_SEGMENTS = 511;
constexpr std::size_t WORD_BYTES = sizeof(capnp::word);
// Stream reads grow the message by at most this much ahead of the bytes received.
constexpr std::size_t STREAM_CHUNK_BYTES = std::size_t{1} << 20;

// A framing failure carries the message layer's own text for it: that of the flat-array
// reader for a byte span, of the stream reader for a stream. The flat-array reader sets
// no segment limit, so both overloads refuse too many segments in the stream reader's
// words. A message without a root is left to the message layer to refuse.
constexpr const char* TOO_MANY_SEGMENTS = "Message has too many segments.";
constexpr const char* ENDS_IN_TABLE = "Message ends prematurely in segment table.";
constexpr const char* ENDS_IN_FIRST_SEGMENT = "Message ends prematurely in first segment.";
constexpr const char* ENDS_IN_LATER_SEGMENT = "Message ends prematurely.";
constexpr const char* PREMATURE_EOF = "Premature EOF";

PackageError framing_error(const char* description) {
  return CapnpError{CapnpErrorKind::Failed, description};
}

std::uint32_t load_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Segment count from the table's first word, computed in 64 bits so 0xFFFFFFFF does
// not wrap to zero.
Result<std::uint64_t> segment_count(std::uint32_t first_word) {
  const std::uint64_t count = std::uint64_t{first_word} + 1;
  if (count > MAX_SEGMENTS) return framing_error(TOO_MANY_SEGMENTS);
  return count;
}

// Bytes of the whole segment table for `count` segments, padding included.
std::size_t table_bytes(std::uint64_t count) {
  const std::uint64_t words_of_table = (count + 2) / 2;  // (1 + count) u32 values, rounded up
  return static_cast<std::size_t>(words_of_table * WORD_BYTES);
}

std::vector<std::uint32_t> segment_sizes(const std::uint8_t* table, std::uint64_t count) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    sizes.push_back(load_u32(table + 4 + 4 * i));
  }
  return sizes;
}

std::uint64_t total_words(const std::vector<std::uint32_t>& sizes) {
  std::uint64_t total = 0;
  for (const std::uint32_t size : sizes) total += size;  // at most 511 * 2^32: no wrap
  return total;
}

// Reads up to `size` bytes, repeating short reads; returns how many arrived before EOF.
std::size_t read_fully(kj::InputStream& input, void* buffer, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = input.tryRead(bytes + done, 1, size - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace

ReceivedMessage::ReceivedMessage(kj::Array<capnp::word> words,
                                 const std::vector<std::uint32_t>& segment_sizes)
    : owned_(std::move(words)) {
  attach(owned_.begin(), segment_sizes);
}

ReceivedMessage::ReceivedMessage(const capnp::word* words,
                                 const std::vector<std::uint32_t>& segment_sizes) {
  attach(words, segment_sizes);
}

void ReceivedMessage::attach(const capnp::word* words,
                             const std::vector<std::uint32_t>& segment_sizes) {
  segments_.reserve(segment_sizes.size());
  std::size_t start = 0;
  for (const std::uint32_t size : segment_sizes) {
    segments_.emplace_back(words + start, size);
    start += size;
  }
  total_words_ = start;
  // Every pointer a reader follows charges its target's words, and a list of empty
  // elements charges one word per element. A limit of twice the message's own words
  // lets every message a writer produces (each object fetched once) read, while no
  // input can make a read visit, or build records for, more than it carries.
  capnp::ReaderOptions options = capnp_reader_options();
  options.traversalLimitInWords = 2 * total_words_ + 8;
  reader_ = std::make_unique<capnp::SegmentArrayMessageReader>(
      kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(segments_.data(), segments_.size()),
      options);
}

Result<std::unique_ptr<ReceivedMessage>> receive_message(std::span<const std::uint8_t> input) {
  // Less than one word is an empty message, as for the flat-array reader: the message
  // layer itself then refuses to find a root in it.
  if (input.size() < WORD_BYTES) {
    return std::make_unique<ReceivedMessage>(kj::Array<capnp::word>(),
                                             std::vector<std::uint32_t>{});
  }
  auto count = segment_count(load_u32(input.data()));
  if (!count) return std::move(count).error();
  const std::size_t table_size = table_bytes(*count);
  if (input.size() < table_size) return framing_error(ENDS_IN_TABLE);
  const std::vector<std::uint32_t> sizes = segment_sizes(input.data(), *count);
  const std::uint64_t words = total_words(sizes);
  // Compared in words so that no byte count can overflow.
  const std::uint64_t available = (input.size() - table_size) / WORD_BYTES;
  if (sizes.front() > available) return framing_error(ENDS_IN_FIRST_SEGMENT);
  if (words > available) return framing_error(ENDS_IN_LATER_SEGMENT);
  const std::uint8_t* const first_word = input.data() + table_size;
  if (reinterpret_cast<std::uintptr_t>(first_word) % alignof(capnp::word) == 0) {
    return std::make_unique<ReceivedMessage>(reinterpret_cast<const capnp::word*>(first_word),
                                             sizes);
  }
  // The reader needs whole, aligned words: one copy of exactly the message.
  auto message = kj::heapArray<capnp::word>(static_cast<std::size_t>(words));
  if (words != 0) {
    std::memcpy(message.begin(), first_word, static_cast<std::size_t>(words) * WORD_BYTES);
  }
  return std::make_unique<ReceivedMessage>(std::move(message), sizes);
}

Result<std::unique_ptr<ReceivedMessage>> receive_message(kj::InputStream& caller_input) {
  CallerInputStream input(caller_input);
  // The count and the first size come first, as every table holds both.
  std::uint8_t first[8];
  if (read_fully(input, first, sizeof first) != sizeof first) {
    return framing_error(PREMATURE_EOF);
  }
  auto count = segment_count(load_u32(first));
  if (!count) return std::move(count).error();
  const std::size_t table_size = table_bytes(*count);
  std::vector<std::uint8_t> table(table_size);
  std::memcpy(table.data(), first, sizeof first);
  const std::size_t rest = table_size - sizeof first;
  if (read_fully(input, table.data() + sizeof first, rest) != rest) {
    return framing_error(PREMATURE_EOF);
  }
  const std::vector<std::uint32_t> sizes = segment_sizes(table.data(), *count);
  const std::uint64_t words = total_words(sizes);

  // Grow with the bytes that actually arrive: the buffer is at most twice what was
  // received plus one chunk, whatever the table declares.
  kj::Array<capnp::word> message;
  std::uint64_t received = 0;
  while (received < words) {
    const std::uint64_t chunk_words =
        std::min<std::uint64_t>(words - received, STREAM_CHUNK_BYTES / WORD_BYTES);
    if (received + chunk_words > message.size()) {
      const std::uint64_t capacity = std::min<std::uint64_t>(
          words, std::max<std::uint64_t>(2 * received, received + chunk_words));
      auto grown = kj::heapArray<capnp::word>(static_cast<std::size_t>(capacity));
      if (received != 0) {
        std::memcpy(grown.begin(), message.begin(),
                    static_cast<std::size_t>(received) * WORD_BYTES);
      }
      message = std::move(grown);
    }
    const std::size_t chunk_bytes = static_cast<std::size_t>(chunk_words) * WORD_BYTES;
    if (read_fully(input, message.begin() + received, chunk_bytes) != chunk_bytes) {
      return framing_error(PREMATURE_EOF);
    }
    received += chunk_words;
  }
  return std::make_unique<ReceivedMessage>(std::move(message), sizes);
}

bool same_failure(const PackageError& from_span, const PackageError& from_stream) {
  if (from_span == from_stream) return true;
  if (!(from_stream == framing_error(PREMATURE_EOF)) || !from_span.is_capnp()) return false;
  const CapnpError& span = from_span.capnp();
  // Less than a word reaches the flat-array reader as an empty message, without a root.
  return span.kind == CapnpErrorKind::Failed &&
         (span.description == ENDS_IN_TABLE || span.description == ENDS_IN_FIRST_SEGMENT ||
          span.description == ENDS_IN_LATER_SEGMENT ||
          std::string_view(span.description).ends_with("Message did not contain a root pointer."));
}

}  // namespace zarn_package::detail
