#include "idgen/idgen.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace runbolt::idgen {
namespace {

// Hands out a fixed byte sequence and records every read request.
class ScriptedSource : public RandomSource {
 public:
  explicit ScriptedSource(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  Error read(std::span<unsigned char> buf) override {
    reads.push_back(buf.size());
    if (pos_ + buf.size() > bytes_.size()) return Error::New("script exhausted");
    for (unsigned char& b : buf) b = bytes_[pos_++];
    return {};
  }
  std::size_t consumed() const { return pos_; }
  std::vector<std::size_t> reads;

 private:
  std::vector<unsigned char> bytes_;
  std::size_t pos_ = 0;
};

class FailingSource : public RandomSource {
 public:
  Error read(std::span<unsigned char>) override {
    ++calls;
    return err;
  }
  Error err = Error::New("entropy unavailable");
  int calls = 0;
};

bool inAlphabet(char c) { return kIDAlphabet.find(c) != std::string_view::npos; }

TEST(GenerateID, ScriptedBytesMapThroughLowSixBitsAndRejectTopTwo) {
  // One byte per attempt; only the low 6 bits count. 62 and 63 (in any high-bit dress) are
  // dropped and a fresh byte is read, never folded onto 'a' or 'b'.
  ScriptedSource src({0, 61, 62, 63, 0xFE, 0xFF, 26, 0x40 | 1, 0xC0 | 52, 0x80 | 25, 51, 35});
  Result<std::string> id = GenerateID(8, src);
  ASSERT_FALSE(id.err) << id.err.text();
  EXPECT_EQ(id.value, "a9Ab0zZJ");
  EXPECT_EQ(src.consumed(), 12u);
  for (std::size_t n : src.reads) EXPECT_EQ(n, 1u);
}

TEST(GenerateID, ZeroLengthReadsNothing) {
  FailingSource src;
  Result<std::string> id = GenerateID(0, src);
  EXPECT_FALSE(id.err);
  EXPECT_EQ(id.value, "");
  EXPECT_EQ(src.calls, 0);
}

TEST(Generators, FailingSourceGivesEmptyTextAndItsError) {
  FailingSource src;
  Result<std::string> id = GenerateID(8, src);
  EXPECT_EQ(id.err, src.err);
  EXPECT_EQ(id.value, "");
  EXPECT_EQ(src.calls, 1);

  Result<std::string> tok = GenerateToken(src);
  EXPECT_EQ(tok.err, src.err);
  EXPECT_EQ(tok.value, "");
}

TEST(GenerateID, NoPartialIdentifierWhenSourceFailsMidway) {
  ScriptedSource src({1, 2, 3});  // runs out on the fourth character
  Result<std::string> id = GenerateID(8, src);
  EXPECT_TRUE(id.err);
  EXPECT_EQ(id.value, "");
}

TEST(GenerateID, SystemSourceIsUniformOverTheAlphabet) {
  std::array<int, 62> counts{};
  std::set<std::string> seen;
  const int kIDs = 20000;
  for (int i = 0; i < kIDs; ++i) {
    Result<std::string> id = GenerateID(8);
    ASSERT_FALSE(id.err) << id.err.text();
    ASSERT_EQ(id.value.size(), 8u);
    for (char c : id.value) {
      ASSERT_TRUE(inAlphabet(c)) << c;
      ++counts[kIDAlphabet.find(c)];
    }
    seen.insert(id.value);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIDs));
  // 160,000 draws: expected 2580.6 per character, sd about 50. Folding 62/63 onto 'a' and 'b'
  // would push those two to about 5000; the bounds sit at more than 7 sd from the mean.
  const double expected = 8.0 * kIDs / 62;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], expected - 360) << kIDAlphabet[i];
    EXPECT_LT(counts[i], expected + 360) << kIDAlphabet[i];
  }
}

TEST(GenerateToken, ReadsFortyEightBytesAtOnceAndUsesUrlSafeAlphabet) {
  // Bytes 0xFB 0xFF 0xBF encode to "-_-_" in URL-safe base64 ("+/+/" in the standard one).
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 16; ++i) bytes.insert(bytes.end(), {0xFB, 0xFF, 0xBF});
  ScriptedSource src(bytes);
  Result<std::string> tok = GenerateToken(src);
  ASSERT_FALSE(tok.err);
  EXPECT_EQ(src.reads, std::vector<std::size_t>{48});
  std::string want;
  for (int i = 0; i < 16; ++i) want += "-_-_";
  EXPECT_EQ(tok.value, want);

  ScriptedSource zeros(std::vector<unsigned char>(48, 0));
  EXPECT_EQ(GenerateToken(zeros).value, std::string(64, 'A'));
}

TEST(GenerateToken, SystemTokensAreSixtyFourUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    Result<std::string> tok = GenerateToken();
    ASSERT_FALSE(tok.err);
    ASSERT_EQ(tok.value.size(), 64u);
    for (char c : tok.value) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    }
    seen.insert(tok.value);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(SystemSource, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::array<std::set<std::string>, 4> perThread;
  for (std::size_t t = 0; t < perThread.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) perThread[t].insert(GenerateID(8).value);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& s : perThread) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_FALSE(all.contains(""));
}

}  // namespace
}  // namespace runbolt::idgen
