#include "zarn_package/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "detail/little_endian.hpp"
#include "detail/seeded_hash.hpp"

namespace zarn_package {

namespace {

constexpr std::size_t DIGEST_SIZE = std::tuple_size_v<Digest>;

// What the libcrypto calls made while a scope lives queue on the calling thread's error
// queue is taken off when it ends, so that the caller finds its own entries and marks
// as it left them; libcrypto keeps 15 entries, so of a caller's 15 the oldest (with a
// mark on it) gives way to the first entry queued here.
class ErrorQueueScope {
 public:
  ErrorQueueScope() : above_callers_(ERR_set_mark() == 1) {}
  ~ErrorQueueScope() { ERR_pop_to_mark(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;

  // Throws for the call that just failed: std::bad_alloc when libcrypto queued an
  // allocation failure or nothing at all (recording an entry takes memory too),
  // otherwise Sha256Unavailable with the reason of the entry that decides: the first one
  // it queued on an empty queue, the newest above the caller's entries.
  [[noreturn]] void fail() const {
    unsigned long first = 0;
    bool allocation = false;
    if (above_callers_) {
      // Above the caller's entries libcrypto 3.0 shows only the newest one, so that one
      // decides (an allocation failure that a fetch met lies below it, unseen).
      first = ERR_peek_last_error();
      allocation = ERR_GET_REASON(first) == ERR_R_MALLOC_FAILURE;
    } else {
      // Every entry is ours, oldest first; the scope would take them off anyway.
      for (unsigned long entry = ERR_get_error(); entry != 0; entry = ERR_get_error()) {
        if (first == 0) first = entry;
        allocation = allocation || ERR_GET_REASON(entry) == ERR_R_MALLOC_FAILURE;
      }
    }
    if (first == 0 || allocation) throw std::bad_alloc();
    throw Sha256Unavailable("SHA-256 is unavailable: " + reason_of(first));
  }

 private:
  static std::string reason_of(unsigned long entry) {
    if (const char* reason = ERR_reason_error_string(entry)) return reason;
    std::array<char, 256> text{};
    ERR_error_string_n(entry, text.data(), text.size());
    return text.data();
  }

  // libcrypto 3.0 marks only a queue that holds entries.
  bool above_callers_;
};

// SHA-256's implementation, fetched apart from the initialisation, whose failure alone
// cannot tell a missing implementation from a failed allocation, and once per process,
// since a fetch takes a lock and a lookup. A failed fetch is not kept, so a later call
// tries again; the one kept is never freed, as libcrypto's own state is not.
const EVP_MD* sha256_implementation(const ErrorQueueScope& scope) {
  static std::atomic<EVP_MD*> kept{nullptr};
  if (EVP_MD* implementation = kept.load(std::memory_order_acquire)) return implementation;
  // Once libcrypto has been cleaned up (a first call from an atexit handler or a static
  // object's destructor that runs after its own) a fetch reaches freed state and crashes;
  // starting libcrypto then just answers 0.
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    throw Sha256Unavailable("SHA-256 is unavailable: libcrypto was cleaned up or could not start");
  }
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (fetched == nullptr) scope.fail();
  // The final step writes as many bytes as the implementation says a digest has.
  if (const int size = EVP_MD_get_size(fetched); size != static_cast<int>(DIGEST_SIZE)) {
    EVP_MD_free(fetched);
    throw Sha256Unavailable("SHA-256 is unavailable: digests of " + std::to_string(size) +
                            " bytes");
  }
  EVP_MD* expected = nullptr;
  if (kept.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) return fetched;
  EVP_MD_free(fetched);
  return expected;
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

  // Each step runs inside a scope its caller opened, one per call of ours that reaches
  // libcrypto.
  explicit State(const ErrorQueueScope& scope) {
    const EVP_MD* implementation = sha256_implementation(scope);
    // With the implementation in hand only allocation is left to fail: of the context,
    // or of the implementation's own state, for which libcrypto 3.0 queues just
    // "initialization error".
    context.reset(EVP_MD_CTX_new());
    if (context == nullptr || EVP_DigestInit_ex(context.get(), implementation, nullptr) != 1) {
      throw std::bad_alloc();
    }
  }

  void hash(const std::uint8_t* data, std::size_t size, const ErrorQueueScope& scope) {
    if (EVP_DigestUpdate(context.get(), data, size) != 1) scope.fail();
  }

  void flush(const ErrorQueueScope& scope) {
    if (buffered == 0) return;
    hash(buffer.data(), buffered, scope);
    buffered = 0;
  }

  void update(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (size < BUFFER_SIZE && size <= BUFFER_SIZE - buffered) {
      std::memcpy(buffer.data() + buffered, data, size);
      buffered += size;
      return;
    }
    const ErrorQueueScope scope;
    flush(scope);
    if (size >= BUFFER_SIZE) {
      hash(data, size, scope);
      return;
    }
    std::memcpy(buffer.data(), data, size);
    buffered = size;
  }

  Digest finish(const ErrorQueueScope& scope) {
    flush(scope);
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) scope.fail();
    return digest;
  }
};

Sha256::Sha256() {
  const ErrorQueueScope scope;
  state_ = std::make_unique<State>(scope);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  state_->update(bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  state_->update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Digest Sha256::finalize() {
  const ErrorQueueScope scope;
  return state_->finish(scope);
}

Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  const ErrorQueueScope scope;
  State state(scope);
  state.hash(bytes.data(), bytes.size(), scope);
  return state.finish(scope);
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
