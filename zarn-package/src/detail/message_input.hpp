// Taking one message from untrusted bytes with memory bounded by what was received.
//
// The standard unpacked framing is: u32 (segment count - 1), one u32 word count per
// segment, 4 bytes of padding when the count is even, then the segments. We parse the
// table ourselves so that no declared size is trusted before the bytes behind it have
// arrived: the count must be 1..511 and every declared segment must be present. The
// words are read in place when the caller's bytes are 8-byte aligned, else copied into
// one aligned buffer of exactly the message's size. A framing failure carries the text
// that Cap'n Proto's own reader gives for it.
#pragma once

#include <capnp/serialize.h>
#include <kj/array.h>
#include <kj/io.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zarn_package/error.hpp"

namespace zarn_package::detail {

// One message taken from a byte source, owning its words, ready to be read.
class ReceivedMessage {
 public:
  // `words` holds the segments back to back (and may be longer than their sum).
  ReceivedMessage(kj::Array<capnp::word> words, const std::vector<std::uint32_t>& segment_sizes);
  // The same over words that the caller keeps alive for the reader's whole life.
  ReceivedMessage(const capnp::word* words, const std::vector<std::uint32_t>& segment_sizes);
  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;

  // The message reader over the owned words. Its traversal limit is derived from the
  // message's own size (see the .cpp), so that a read can build no more records than
  // the bytes received can account for, while every message a writer produces reads.
  capnp::MessageReader& reader() { return *reader_; }

  // Total words of all segments.
  std::uint64_t total_words() const { return total_words_; }

 private:
  void attach(const capnp::word* words, const std::vector<std::uint32_t>& segment_sizes);

  kj::Array<capnp::word> owned_;  // empty when the words are borrowed
  std::uint64_t total_words_ = 0;
  std::vector<kj::ArrayPtr<const capnp::word>> segments_;
  // Declared last: it refers to the two members above and must go first.
  std::unique_ptr<capnp::SegmentArrayMessageReader> reader_;
};

// Both overloads throw what the message layer, the allocator and the caller's stream
// throw: call them inside `guard_capnp`.
//
// Takes exactly one message from the front of `input`; `Capnp` with the flat-array
// reader's text when the bytes do not hold a whole message (e.g. "Message ends
// prematurely in first segment."). Bytes after the message are not examined. The message may read
// `input` in place, so `input` must outlive it.
Result<std::unique_ptr<ReceivedMessage>> receive_message(std::span<const std::uint8_t> input);

// The same from a stream, failing as the stream reader does ("Premature EOF" for input
// that ends early): reads the table, then the segments in bounded chunks, so that
// memory follows the bytes actually received. Never reads past the message.
Result<std::unique_ptr<ReceivedMessage>> receive_message(kj::InputStream& input);

// True when `from_span` and `from_stream`, the outcomes of one input read through the
// two overloads, are the same failure: equal, or the input ending early, which each
// reader words its own way (the stream reader as "Premature EOF" wherever it ends).
bool same_failure(const PackageError& from_span, const PackageError& from_stream);

}  // namespace zarn_package::detail
