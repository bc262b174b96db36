/*
 * Checks the time formatters against fixed instants under chosen zones. RFC 3339 text follows the
 * local zone and trims the fraction. The stored form is fixed-width UTC that parses back exactly.
 * The log and statement forms shorten or drop the fraction.
 */
#include "model/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace runbolt::model {
namespace {

// Runs a block with TZ set to zone.
class ZoneTest : public ::testing::Test {
 protected:
  // Calls tzset after setting TZ so the C library's local-time conversions use the new zone at
  // once; a test may switch zones several times.
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Clears the zone so one chosen here does not carry into later tests.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

constexpr std::int64_t k2024_05_29_12 = 1716984000;  // 2024-05-29T12:00:00Z

TEST_F(ZoneTest, RFC3339) {
  zone("UTC");
  EXPECT_EQ(FormatRFC3339(Time{k2024_05_29_12 * kSecond}), "2024-05-29T12:00:00Z");
  // Trailing fraction zeros are dropped: 500000000 ns prints as .5, and 1000 ns as .000001.
  EXPECT_EQ(FormatRFC3339(Time{k2024_05_29_12 * kSecond + 500'000'000}), "2024-05-29T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(Time{k2024_05_29_12 * kSecond + 123'456'789}),
            "2024-05-29T12:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339(Time{k2024_05_29_12 * kSecond + 1'000}), "2024-05-29T12:00:00.000001Z");
  zone("Asia/Shanghai");
  EXPECT_EQ(FormatRFC3339(Time{k2024_05_29_12 * kSecond}), "2024-05-29T20:00:00+08:00");
  zone("America/St_Johns");  // -02:30 in summer
  EXPECT_EQ(FormatRFC3339(Time{k2024_05_29_12 * kSecond}), "2024-05-29T09:30:00-02:30");
}

TEST_F(ZoneTest, StoredFormRoundTripsAndSortsInTimeOrder) {
  // Across a daylight-saving change the local text would go backwards; the stored text does not.
  zone("Europe/Berlin");
  const std::int64_t fall_back = 1729990800;  // 2024-10-27T01:00:00Z, clocks go 03:00 -> 02:00
  std::string prev;
  // Nine instants 900 s apart, each with three nanosecond offsets, give 27 texts that must rise
  // strictly; prev starts empty, which sorts before any text.
  for (std::int64_t s = fall_back - 3600; s <= fall_back + 3600; s += 900) {
    for (std::int64_t ns : {0LL, 1LL, 999'999'999LL}) {
      Time t{s * kSecond + ns};
      std::string text = FormatStored(t);
      // 10 date characters, T, 8 time characters, a dot, 9 digits and Z make 30.
      EXPECT_EQ(text.size(), 30u);
      auto back = ParseStored(text);
      ASSERT_FALSE(back.err) << text;
      EXPECT_EQ(back.value, t);
      EXPECT_LT(prev, text);
      prev = text;
    }
  }
  EXPECT_EQ(FormatStored(Time{k2024_05_29_12 * kSecond + 5}), "2024-05-29T12:00:00.000000005Z");
  EXPECT_TRUE(ParseStored("2024-05-29 12:00:00").err);
  EXPECT_TRUE(ParseStored("2999-01-01T00:00:00.000000000Z").err);  // beyond what ns can hold
  EXPECT_TRUE(ParseStored("2024-05-29T12:00:00.00000000xZ").err);
}

TEST_F(ZoneTest, LogAndStatementForms) {
  zone("UTC");
  Time t{k2024_05_29_12 * kSecond + 120'000'000};
  EXPECT_EQ(FormatLogStamp(t), "2024/05/29 12:00:00");
  EXPECT_EQ(FormatLocalMillis(t), "2024-05-29 12:00:00.12");
  // 120000000 ns above prints as .12, while 999999 ns is under a millisecond and leaves no
  // fraction at all.
  EXPECT_EQ(FormatLocalMillis(Time{k2024_05_29_12 * kSecond + 999'999}), "2024-05-29 12:00:00");
}

}  // namespace
}  // namespace runbolt::model
