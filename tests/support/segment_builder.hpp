// One way to write a segment in the tests. The blob and its offset are both 64-bit, so
// positional arguments would let a copied call trade them without a warning; here every
// field past the span is set by its own name.
#pragma once

#include <cstdint>

#include "zarn_package/model.hpp"

namespace zarn_test {

class SegmentBuilder {
 public:
  SegmentBuilder(std::uint32_t address, std::uint32_t memory_size) {
    segment_.address = address;
    segment_.memory_size = memory_size;
  }

  SegmentBuilder file_size(std::uint32_t value) const {
    SegmentBuilder copy = *this;
    copy.segment_.file_size = value;
    return copy;
  }
  SegmentBuilder blob(std::uint64_t value) const {
    SegmentBuilder copy = *this;
    copy.segment_.blob = value;
    return copy;
  }
  SegmentBuilder blob_offset(std::uint64_t value) const {
    SegmentBuilder copy = *this;
    copy.segment_.blob_offset = value;
    return copy;
  }

  operator zarn_package::Segment() const { return segment_; }  // NOLINT: a builder's purpose

 private:
  zarn_package::Segment segment_;
};

// A segment at `address` of `memory_size` bytes over blob 0, with no file bytes and no
// flags until the named setters say otherwise:
// `segment(0x4c000, 8).file_size(4).blob_offset(1)`.
inline SegmentBuilder segment(std::uint32_t address, std::uint32_t memory_size) {
  return SegmentBuilder(address, memory_size);
}

}  // namespace zarn_test
