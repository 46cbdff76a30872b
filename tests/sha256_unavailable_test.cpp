// SHA-256 where libcrypto cannot give it: under a configuration that activates only the
// null provider, which implements nothing (a configuration fault, not a shortage of
// memory, and the caller's libcrypto error queue untouched by it), and after libcrypto's
// own cleanup at exit. libcrypto reads OPENSSL_CONF once, when it starts, and cleans up
// once, so the checks run in a fresh process: this binary again, with the directory
// holding the configuration and the packages to read named in its environment.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/error.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

namespace fs = std::filesystem;

// Set in the child only: the directory holding the configuration and the packages.
constexpr const char* CHILD_DIRECTORY = "ZARN_TEST_SHA256_UNAVAILABLE_DIRECTORY";
constexpr const char* NULL_PROVIDER_ONLY =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "[provider_sect]\n"
    "null = null_sect\n"
    "[null_sect]\n"
    "activate = 1\n";
constexpr const char* UNAVAILABLE = "SHA-256 is unavailable: unsupported";
constexpr int CALLERS_REASON = 42;

using Bytes = std::vector<std::uint8_t>;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A valid model that holds no blob: one tile without segments.
Application without_blobs_model() {
  Application app;
  app.tiles.push_back(TileImage{});
  return app;
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "success" : debug_string(result.error());
}

// What a call that hashes ended with, in words a failure message can show.
std::string outcome_of_throwing(const std::function<void()>& call) {
  try {
    call();
    return "no exception";
  } catch (const Sha256Unavailable& unavailable) {
    return std::string("Sha256Unavailable: ") + unavailable.what();
  } catch (const std::exception& other) {
    return std::string("another exception: ") + other.what();
  }
}

// Empties the thread's error queue, returning its entries oldest first as
// "library:reason data".
std::vector<std::string> drained_error_queue() {
  std::vector<std::string> entries;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long entry = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
       entry != 0; entry = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    entries.push_back(std::to_string(ERR_GET_LIB(entry)) + ":" +
                      std::to_string(ERR_GET_REASON(entry)) + " " + data);
  }
  return entries;
}

// The checks, in the process that cannot have SHA-256.
void check_without_sha256(const fs::path& directory) {
  // The configuration took: neither the built-in name nor a fetch reaches SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest("", 0, digest, &length, EVP_sha256(), nullptr), 0);
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_free(fetched);
  ASSERT_EQ(fetched, nullptr);
  ERR_clear_error();

  const std::string with_blob = read_file(directory / "with_blob");
  const std::string without_blobs = read_file(directory / "without_blobs");
  ASSERT_FALSE(with_blob.empty());
  ASSERT_FALSE(without_blobs.empty());

  const std::string failed =
      debug_string(PackageError(CapnpError{CapnpErrorKind::Failed, UNAVAILABLE}));
  const std::string thrown = std::string("Sha256Unavailable: ") + UNAVAILABLE;
  struct Call {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  const std::vector<Call> calls = {
      // Stops at the blob's digest.
      {"read a package with a blob",
       [&] { return outcome(Application::read(as_bytes(with_blob))); }, failed},
      // Stops at the build digest.
      {"read a package without blobs",
       [&] { return outcome(Application::read(as_bytes(without_blobs))); }, failed},
      {"write",
       [] {
         Bytes output;
         return outcome(without_blobs_model().write(output));
       },
       failed},
      {"add_blob",
       [] {
         Application app;
         return outcome_of_throwing([&] { app.add_blob({1, 2, 3, 4}); });
       },
       thrown},
      {"build_digest",
       [] { return outcome_of_throwing([] { (void)Application().build_digest(); }); }, thrown},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    {
      SCOPED_TRACE("the caller's queue empty");
      EXPECT_EQ(call.run(), call.expected);
      EXPECT_EQ(drained_error_queue(), std::vector<std::string>());
    }
    {
      SCOPED_TRACE("the caller's queue holding an entry and a mark");
      ERR_raise_data(ERR_LIB_USER, CALLERS_REASON, "the caller's");
      ERR_set_mark();
      EXPECT_EQ(call.run(), call.expected);
      EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_USER, 0, CALLERS_REASON));
      // The caller's mark is where it was, and no other: popping to it takes off only
      // what came after, and then no mark is left.
      ERR_raise(ERR_LIB_USER, CALLERS_REASON + 1);
      EXPECT_EQ(ERR_pop_to_mark(), 1);
      EXPECT_EQ(ERR_clear_last_mark(), 0);
      EXPECT_EQ(drained_error_queue(),
                std::vector<std::string>{std::to_string(ERR_LIB_USER) + ":" +
                                         std::to_string(CALLERS_REASON) + " the caller's"});
    }
  }
  write_file(directory / "checked", "");
}

// A fresh directory holding the packages the children read.
fs::path directory_with_packages() {
  std::string pattern = (fs::path(::testing::TempDir()) / "zarn-sha256-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path directory = pattern;
  const Bytes with_blob = zarn_test::written(zarn_test::sample_application());
  const Bytes without_blobs = zarn_test::written(without_blobs_model());
  write_file(directory / "with_blob", std::string(with_blob.begin(), with_blob.end()));
  write_file(directory / "without_blobs", std::string(without_blobs.begin(), without_blobs.end()));
  return directory;
}

// Runs the current test again in a child process that finds `directory` in its
// environment (and `openssl_conf`, when given, as libcrypto's configuration), and expects
// it to exit with status 0.
void run_in_child(const fs::path& directory, const char* openssl_conf) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (openssl_conf != nullptr) setenv("OPENSSL_CONF", (directory / openssl_conf).c_str(), 1);
    setenv(CHILD_DIRECTORY, directory.c_str(), 1);
    execl("/proc/self/exe", "sha256_unavailable_test", filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child failed (its output is above); wait status " << status
      << (WIFSIGNALED(status) ? ", killed by signal " + std::to_string(WTERMSIG(status)) : "");
}

TEST(Sha256Unavailable, ReadersWritersAndHashingSaySoAndKeepTheCallersErrorQueue) {
  if (const char* directory = std::getenv(CHILD_DIRECTORY)) {
    check_without_sha256(directory);
    return;
  }
  const fs::path directory = directory_with_packages();
  ASSERT_FALSE(directory.empty());
  write_file(directory / "openssl.cnf", NULL_PROVIDER_ONLY);
  run_in_child(directory, "openssl.cnf");
  EXPECT_TRUE(fs::exists(directory / "checked")) << "the child did not run the checks";
  fs::remove_all(directory);
}

// Run at exit after libcrypto's own cleanup, where no SHA-256 was fetched before: every
// call that hashes, in the order a program would make them, with what it ended with.
void calls_after_libcrypto_cleanup() {
  const fs::path directory = std::getenv(CHILD_DIRECTORY);
  const std::string with_blob = read_file(directory / "with_blob");
  std::string outcomes;
  Application app;
  outcomes += "add_blob: " + outcome_of_throwing([&] { app.add_blob({1, 2, 3, 4}); }) + "\n";
  Bytes output;
  outcomes += "write: " + outcome(without_blobs_model().write(output)) + "\n";
  outcomes += "read: " + outcome(Application::read(as_bytes(with_blob))) + "\n";
  write_file(directory / "outcomes", outcomes);
}

TEST(Sha256Unavailable, CallsAfterLibcryptosCleanupSaySoAndDoNotCrash) {
  if (std::getenv(CHILD_DIRECTORY) != nullptr) {
    // Registered before libcrypto starts, so that libcrypto's cleanup, registered when
    // it starts, runs first.
    ASSERT_EQ(std::atexit(calls_after_libcrypto_cleanup), 0);
    unsigned char bytes[16];
    ASSERT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
    return;
  }
  const fs::path directory = directory_with_packages();
  ASSERT_FALSE(directory.empty());
  run_in_child(directory, nullptr);
  const std::string cleaned_up =
      "SHA-256 is unavailable: libcrypto was cleaned up or could not start";
  const std::string failed =
      debug_string(PackageError(CapnpError{CapnpErrorKind::Failed, cleaned_up}));
  EXPECT_EQ(read_file(directory / "outcomes"), "add_blob: Sha256Unavailable: " + cleaned_up +
                                                   "\nwrite: " + failed + "\nread: " + failed +
                                                   "\n");
  fs::remove_all(directory);
}

}  // namespace
}  // namespace zarn_package
