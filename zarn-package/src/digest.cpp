#include "zarn_package/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include "detail/little_endian.hpp"
#include "detail/seeded_hash.hpp"

namespace zarn_package {

namespace {

// libcrypto fails here only when it cannot allocate or has no SHA-256 at all; the
// digest interface has no error result, so this is fatal.
[[noreturn]] void libcrypto_failed(const char* call) {
  std::fprintf(stderr, "zarn_package: SHA-256: %s failed\n", call);
  std::abort();
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A bijective 64-bit finaliser: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

using HashSeed = std::array<std::uint64_t, 4>;

// Drawn once per process. Without a random device the clock and the address of a
// static (randomised by the loader) still differ between runs.
HashSeed draw_hash_seed() {
  HashSeed seed{};
  try {
    std::random_device device;
    for (std::uint64_t& word : seed) {
      word = (std::uint64_t{device()} << 32) ^ std::uint64_t{device()};
    }
    return seed;
  } catch (const std::exception&) {
    static const char anchor = 0;
    std::uint64_t state =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<std::uintptr_t>(&anchor);
    for (std::uint64_t& word : seed) {
      state += 0x9e3779b97f4a7c15ULL;
      word = mix(state);
    }
    return seed;
  }
}

const HashSeed& hash_seed() {
  static const HashSeed seed = draw_hash_seed();
  return seed;
}

}  // namespace

std::uint64_t detail::seeded_hash(std::string_view bytes) {
  const HashSeed& seed = hash_seed();
  std::uint64_t value = mix(seed[0] ^ bytes.size());
  std::size_t done = 0;
  for (; bytes.size() - done >= sizeof(std::uint64_t); done += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + done, sizeof word);
    value = mix(value ^ word ^ seed[1]);
  }
  std::uint64_t tail = 0;
  if (done < bytes.size()) std::memcpy(&tail, bytes.data() + done, bytes.size() - done);
  return mix(value ^ tail ^ seed[2]);
}

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  const HashSeed& seed = hash_seed();
  std::uint64_t value = 0;
  for (std::size_t word = 0; word < seed.size(); ++word) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, digest.data() + word * sizeof bytes, sizeof bytes);
    value = mix(value ^ bytes ^ seed[word]);
  }
  return static_cast<std::size_t>(value);
}

// Writes smaller than the buffer are gathered, so that the build digest's 4- and
// 8-byte items cost a memcpy each rather than an EVP call each.
struct Sha256::State {
  static constexpr std::size_t BUFFER_SIZE = 256;

  EVP_MD_CTX* context = nullptr;
  std::array<std::uint8_t, BUFFER_SIZE> buffer{};
  std::size_t buffered = 0;

  State() : context(EVP_MD_CTX_new()) {
    if (context == nullptr) libcrypto_failed("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      libcrypto_failed("EVP_DigestInit_ex");
    }
  }
  ~State() { EVP_MD_CTX_free(context); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void hash(const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(context, data, size) != 1) libcrypto_failed("EVP_DigestUpdate");
  }

  void flush() {
    if (buffered == 0) return;
    hash(buffer.data(), buffered);
    buffered = 0;
  }

  void update(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (size >= BUFFER_SIZE) {
      flush();
      hash(data, size);
      return;
    }
    if (size > BUFFER_SIZE - buffered) flush();
    std::memcpy(buffer.data() + buffered, data, size);
    buffered += size;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  state_->update(bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  state_->update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Digest Sha256::finalize() {
  state_->flush();
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    libcrypto_failed("EVP_DigestFinal_ex");
  }
  return digest;
}

Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    libcrypto_failed("EVP_Digest");
  }
  return digest;
}

void hash_len(Sha256& hash, std::uint64_t length) { hash.update(detail::little_endian(length)); }

void hash_string(Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

std::string hex_digest(const Digest& digest) {
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    text.push_back(HEX_DIGITS[byte >> 4]);
    text.push_back(HEX_DIGITS[byte & 0x0f]);
  }
  return text;
}

}  // namespace zarn_package
