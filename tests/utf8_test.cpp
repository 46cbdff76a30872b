/*
 * Tests check_utf8 and decode_utf8 together. Valid text gives no error from check_utf8, and
 * decode_utf8 returns it unchanged. Invalid text gives a Utf8Error of the first bad sequence's
 * byte position and length, and decode_utf8 reports that same Utf8Error. A final sweep encodes
 * every code point and checks the checker's verdict on each.
 */
#include "detail/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn_package::detail {
namespace {

// Taking ints lets bytes above 0x7F be written as plain hex values without string escapes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct ValidCase {
  const char* reason;
  std::string text;
};

TEST(Utf8Test, AcceptsValidTexts) {
  // The cases sit at the edges of each encoding length and on either side of the surrogate range,
  // plus an embedded NUL, which is valid text.
  const std::vector<ValidCase> cases = {
      {"empty", ""},
      {"ascii", "accumulate"},
      {"nul inside", std::string("a\0b", 3)},
      {"U+007F highest one-byte", bytes({0x7F})},
      {"U+0080 lowest two-byte", bytes({0xC2, 0x80})},
      {"U+07FF highest two-byte", bytes({0xDF, 0xBF})},
      {"U+0800 lowest three-byte", bytes({0xE0, 0xA0, 0x80})},
      {"U+D7FF below the surrogates", bytes({0xED, 0x9F, 0xBF})},
      {"U+E000 above the surrogates", bytes({0xEE, 0x80, 0x80})},
      {"U+FFFF highest three-byte", bytes({0xEF, 0xBF, 0xBF})},
      {"U+10000 lowest four-byte", bytes({0xF0, 0x90, 0x80, 0x80})},
      {"U+1F600 four-byte", "\xF0\x9F\x98\x80"},
      {"U+10FFFF highest code point", bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"mixed across the eight-byte chunks",
       "gemm_f32_\xC3\xA9t\xE2\x82\xAC"
       "accumulate\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(check_utf8(c.text), std::nullopt);
    const auto decoded = decode_utf8(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.text);
  }
}

struct InvalidCase {
  const char* reason;
  std::string text;
  Utf8Error expected;
};

TEST(Utf8Test, RefusesInvalidTextsWithPositionAndLength) {
  const std::string ascii16 = "0123456789abcdef";
  // The length counts the bytes of the longest valid prefix, at least 1. E2 82 41 gives 2, while
  // E0 80 gives 1 because 80 is already wrong after E0. A nullopt length means the text ends
  // inside a sequence that was valid so far. Positions count from the start, so 16 + 3 ASCII bytes
  // put the stray 0x80 at 19.
  const std::vector<InvalidCase> cases = {
      {"overlong NUL", bytes({0xC0, 0x80}), {0, 1}},
      {"overlong C1 lead", bytes({0xC1, 0xBF}), {0, 1}},
      {"overlong three-byte", bytes({0xE0, 0x80, 0x80}), {0, 1}},
      {"overlong three-byte just below U+0800", bytes({0xE0, 0x9F, 0xBF}), {0, 1}},
      {"overlong four-byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), {0, 1}},
      {"surrogate D800", bytes({0xED, 0xA0, 0x80}), {0, 1}},
      {"surrogate DFFF", bytes({0xED, 0xBF, 0xBF}), {0, 1}},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), {0, 1}},
      {"F5 lead", bytes({0xF5, 0x80, 0x80, 0x80}), {0, 1}},
      {"FF byte", bytes({0xFF}), {0, 1}},
      {"five-byte lead", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), {0, 1}},
      {"six-byte lead", bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), {0, 1}},
      {"lone continuation", bytes({0x61, 0x80, 0x62}), {1, 1}},
      {"two-byte lead then ascii", bytes({0xC3, 0x41}), {0, 1}},
      {"three-byte broken at third", bytes({0xE2, 0x82, 0x41}), {0, 2}},
      {"four-byte broken at third", bytes({0xF0, 0x9F, 0x41, 0x80}), {0, 2}},
      {"four-byte broken at fourth", bytes({0xF0, 0x9F, 0x98, 0x41}), {0, 3}},
      {"error after a valid multibyte prefix", "\xC3\xA9\xFF", {2, 1}},
      {"error after a run of ascii", ascii16 + "abc\x80", {19, 1}},
      {"first of two errors wins", bytes({0x61, 0xC0, 0x80, 0xFF}), {1, 1}},
      {"truncated two-byte at end", bytes({0x61, 0xC3}), {1, std::nullopt}},
      {"truncated three-byte at end", bytes({0xE2, 0x82}), {0, std::nullopt}},
      {"truncated four-byte after one", bytes({0xF0}), {0, std::nullopt}},
      {"truncated four-byte after three", ascii16 + "\xF0\x9F\x98", {16, std::nullopt}},
      {"truncated but already invalid", bytes({0xE0, 0x80}), {0, 1}},
      {"truncated surrogate is invalid", bytes({0xED, 0xA0}), {0, 1}},
  };
  // decode_utf8 must fail with an error of the UTF-8 kind whose payload equals check_utf8's
  // result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(check_utf8(c.text), std::optional<Utf8Error>(c.expected));
    const auto decoded = decode_utf8(c.text);
    ASSERT_FALSE(decoded.has_value());
    ASSERT_TRUE(decoded.error().is_utf8());
    EXPECT_EQ(decoded.error().utf8(), c.expected);
  }
}

// Every code point encodes to bytes that the checker accepts, and every surrogate
// encoding is refused at its first byte.
TEST(Utf8Test, AgreesWithTheEncodingOfEveryCodePoint) {
  // This is the plain bit layout for each length with no surrogate exclusion, so U+D800..U+DFFF
  // come out as ED A0..BF sequences.
  auto encode = [](std::uint32_t cp) {
    std::string out;
    auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | (cp >> 6));
      put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | (cp >> 12));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
    return out;
  };
  // Each of the 1,114,112 code points follows an "x", so a refused surrogate is reported at
  // position 1 with length 1, since A0..BF is not allowed after ED. ASSERT stops at the first
  // mismatch.
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string text = "x" + encode(cp);
    const auto result = check_utf8(text);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      ASSERT_EQ(result, std::optional<Utf8Error>(Utf8Error{1, 1})) << "code point " << cp;
    } else {
      ASSERT_EQ(result, std::nullopt) << "code point " << cp;
    }
  }
}

}  // namespace
}  // namespace zarn_package::detail
