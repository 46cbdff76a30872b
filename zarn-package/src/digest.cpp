#include "zarn_package/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "detail/little_endian.hpp"
#include "detail/seeded_hash.hpp"

namespace zarn_package {

namespace {

// libcrypto fails here only when it cannot allocate (SHA-256 is built in), so its failure
// is reported as the failed allocation it is, which the readers and writers answer as
// every other one. What it queued on the thread's error queue goes with it.
[[noreturn]] void libcrypto_failed() {
  ERR_clear_error();
  throw std::bad_alloc();
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
  return static_cast<std::size_t>(detail::seeded_hash(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
}

// Writes smaller than the buffer are gathered, so that the build digest's 4- and
// 8-byte items cost a memcpy each rather than an EVP call each.
struct Sha256::State {
  static constexpr std::size_t BUFFER_SIZE = 256;

  std::unique_ptr<EVP_MD_CTX, ContextFree> context;
  std::array<std::uint8_t, BUFFER_SIZE> buffer{};
  std::size_t buffered = 0;

  State() : context(EVP_MD_CTX_new()) {
    if (context == nullptr) libcrypto_failed();
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) libcrypto_failed();
  }

  void hash(const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(context.get(), data, size) != 1) libcrypto_failed();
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
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    libcrypto_failed();
  }
  return digest;
}

Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    libcrypto_failed();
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
