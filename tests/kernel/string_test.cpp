// Bounded string copies: truncation, termination and results.
#include <gtest/gtest.h>

#include <string>

#include <linux/string.h>

namespace {

struct copy_case {
  const char* src;
  size_t size;
  const char* expected;  // dest afterwards
  ssize_t strscpy_result;
};

// dest is pre-filled with '#' so a missing terminator or an overrun shows.
const copy_case kCases[] = {
    {"", 1, "", 0},          {"abc", 1, "", -E2BIG},
    {"abc", 2, "a", -E2BIG}, {"abc", 3, "ab", -E2BIG},
    {"abc", 4, "abc", 3},    {"abc", 16, "abc", 3},
    {"sdb", 32, "sdb", 3},   {"partition", 9, "partitio", -E2BIG},
};

TEST(String, StrlcpyTruncatesAndTerminates) {
  for (const auto& c : kCases) {
    char dest[40];
    memset(dest, '#', sizeof(dest));
    EXPECT_EQ(strlcpy(dest, c.src, c.size), strlen(c.src)) << c.src << " into " << c.size;
    EXPECT_STREQ(dest, c.expected) << c.src << " into " << c.size;
    EXPECT_EQ(dest[c.size], '#') << "wrote past the buffer";
  }
  char untouched[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(strlcpy(untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched[0], '#');
}

TEST(String, StrscpyReportsTruncation) {
  for (const auto& c : kCases) {
    char dest[40];
    memset(dest, '#', sizeof(dest));
    EXPECT_EQ(strscpy(dest, c.src, c.size), c.strscpy_result) << c.src << " into " << c.size;
    EXPECT_STREQ(dest, c.expected) << c.src << " into " << c.size;
    EXPECT_EQ(dest[c.size], '#') << "wrote past the buffer";
  }
  char untouched[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(strscpy(untouched, "abc", 0), -E2BIG);
  EXPECT_EQ(untouched[0], '#');
}

// strscpy reads no more than count bytes of src, so an unterminated source buffer is safe.
TEST(String, StrscpyStopsReadingAtCount) {
  char src[4] = {'w', 'x', 'y', 'z'};  // no terminator
  char dest[4];
  EXPECT_EQ(strscpy(dest, src, sizeof(dest)), -E2BIG);
  EXPECT_STREQ(dest, "wxy");
}

}  // namespace
