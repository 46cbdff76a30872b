// The digest type and its seeded hash, SHA-256, and the helpers of the build digest
// encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarn_package {

// A SHA-256 digest, as blobs and the build digest carry it.
using Digest = std::array<std::uint8_t, 32>;

// A hash of the whole digest under a per-process random seed. The blob store's digests
// are SHA-256 of input bytes, and enough tries find bytes whose digest starts with any
// chosen bits; an unknown seed leaves nothing to aim at.
struct DigestHash {
  std::size_t operator()(const Digest& digest) const noexcept;
};

// Thrown where libcrypto cannot provide SHA-256 for a reason other than memory (a
// configuration that loads no implementation of it, say, or a first use after
// libcrypto's cleanup at exit: "libcrypto was cleaned up or could not start"); what() is
// "SHA-256 is unavailable: " followed by the reason.
class Sha256Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running SHA-256 state over libcrypto. Small writes are gathered before they reach
// the hash, so feeding many integers one at a time stays cheap. Once SHA-256 has been
// fetched in the process (the first state made), every operation throws std::bad_alloc
// when libcrypto cannot allocate, and Sha256Unavailable when it fails otherwise. The first
// fetch under memory shortage may instead give Sha256Unavailable, leave libcrypto 3.0
// without SHA-256 for the process, or crash inside it: libcrypto 3.0 does not always
// report the allocation it failed, and may leave its default context half made. Either
// way the calling thread's libcrypto error queue is left as it was, unless it was full
// (15 entries): then its oldest entry gives way.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far; the state must not be used afterwards.
  Digest finalize();

  // One-shot digest of `bytes`.
  static Digest of(std::span<const std::uint8_t> bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Feeds `length` as 8 little-endian bytes.
void hash_len(Sha256& hash, std::uint64_t length);
// Feeds the byte length of `value` (as `hash_len`) and then its bytes.
void hash_string(Sha256& hash, std::string_view value);
// 64 lowercase hexadecimal digits, high nibble first.
std::string hex_digest(const Digest& digest);

}  // namespace zarn_package
