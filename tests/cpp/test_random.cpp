#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/random.hpp"

using namespace orvex;

namespace {

std::vector<uint32_t> words(RandomStream& s, std::size_t count) {
  std::vector<uint32_t> out(count);
  for (auto& w : out) w = next_word32(s);
  return out;
}

}  // namespace

// Published ChaCha8 keystream (64-bit counter and nonce layout) for the
// all-zero key and nonce: blocks 0 and 1 as little-endian words.
TEST(ChaCha8, ZeroKeyKeystream) {
  const std::vector<uint32_t> expected = {
      0x2fef003e, 0xd6405f89, 0xe8b85b7f, 0xa1a5091f, 0xc30e842c, 0x3b7f9ace, 0x88e11b18,
      0x1e1a71ef, 0x72e14c98, 0x416f21b9, 0x6753449f, 0x19566d45, 0xa3424a31, 0x01b086da,
      0xb8fd7b38, 0x42fe0c0e, 0x0dfaaed2, 0x51c1a5ea, 0x6cdb0abf, 0xada5f201, 0x1258fdc0,
      0xaaa2f959, 0x8f0ff2dc, 0x6ba266d5, 0x38ec3250, 0x98dac5bb, 0x566f0cee, 0x652a878b,
      0x25bf8aa0, 0xbb21eb1d, 0xd8e5564b, 0xaa681e82};
  RandomStream zero;  // all-zero key, counter 0, empty buffer
  EXPECT_EQ(words(zero, 32), expected);
  EXPECT_EQ(zero.counter, 4u);

  uint32_t block[16];
  chacha8_block(std::array<uint32_t, 8>{}, 1, 0, block);
  EXPECT_EQ(std::vector<uint32_t>(block, block + 16),
            std::vector<uint32_t>(expected.begin() + 16, expected.end()));
}

// The four-block refill hands out exactly the single-block keystream, also
// when the block counter carries into its high word.
TEST(ChaCha8, RefillMatchesBlockFunction) {
  for (const uint64_t start : {uint64_t{0}, (uint64_t{1} << 32) - 2}) {
    RandomStream s = stream_from_seed(7);
    s.counter = start;
    const std::vector<uint32_t> got = words(s, 64 * 5);
    for (uint64_t b = 0; b < 20; ++b) {
      uint32_t block[16];
      chacha8_block(s.key, start + b, 0, block);
      for (int i = 0; i < 16; ++i) ASSERT_EQ(got[b * 16 + i], block[i]) << b << " " << i;
    }
  }
  // Word 0 of blocks 2^32-2 .. 2^32+1 under seed 7, from an independent
  // implementation.
  RandomStream s = stream_from_seed(7);
  s.counter = (uint64_t{1} << 32) - 2;
  const std::vector<uint32_t> got = words(s, 64);
  EXPECT_EQ(got[0], 0xa3eb3facu);
  EXPECT_EQ(got[16], 0xa8588ff0u);
  EXPECT_EQ(got[32], 0x99fef427u);
  EXPECT_EQ(got[48], 0x5f548d0eu);
}

TEST(RandomStream, SeedExpansionAndWords) {
  struct Case {
    uint64_t seed;
    std::array<uint32_t, 8> key;
    std::array<uint32_t, 4> first;
    std::array<uint32_t, 5> around_refill;  // words 62..66
    uint32_t word200;
  };
  const Case cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2,
        0xfe7d8ad7},
       {0xa79a3b6c, 0xb585f767, 0xbad8c037, 0x7746a55f},
       {0x68ac854e, 0x57a1550c, 0xd39cb892, 0x66bbd30e, 0x6640103e},
       0x62163f4a},
      {42,
       {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d,
        0xf220dfe4},
       {0x395d5ba1, 0xae90bfb5, 0x25799188, 0xf3453fc6},
       {0xdd054437, 0x198f3a0a, 0x4947cb17, 0x33dff09c, 0xdaba4bec},
       0x4f3b72e3},
  };
  for (const Case& c : cases) {
    RandomStream s = stream_from_seed(c.seed);
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.counter, 0u);
    EXPECT_EQ(s.nonce, 0u);
    EXPECT_EQ(s.pos, 64u);
    const std::vector<uint32_t> w = words(s, 201);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], c.first[i]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(w[62 + i], c.around_refill[i]);
    EXPECT_EQ(w[200], c.word200);
  }
}

TEST(RandomStream, Word64StraddlesRefill) {
  RandomStream ref = stream_from_seed(3);
  const std::vector<uint32_t> w = words(ref, 130);
  RandomStream s = stream_from_seed(3);
  for (int i = 0; i < 63; ++i) next_word32(s);
  // One word left: the low half is the old buffer's last word, the high
  // half the first word of the next refill.
  EXPECT_EQ(next_word64(s), uint64_t{w[63]} | (uint64_t{w[64]} << 32));
  EXPECT_EQ(s.pos, 1u);
  EXPECT_EQ(next_word64(s), uint64_t{w[65]} | (uint64_t{w[66]} << 32));
}

TEST(RandomStream, UnitConversions) {
  EXPECT_EQ(unit_f32(0), 0.0f);
  EXPECT_EQ(unit_f32(255), 0.0f);
  EXPECT_EQ(unit_f32(256), 0x1p-24f);
  EXPECT_EQ(unit_f32(0xFFFFFFFFu), 1.0f - 0x1p-24f);
  EXPECT_EQ(unit_f64(0), 0.0);
  EXPECT_EQ(unit_f64(2047), 0.0);
  EXPECT_EQ(unit_f64(2048), 0x1p-53);
  EXPECT_EQ(unit_f64(~uint64_t{0}), 1.0 - 0x1p-53);
}

TEST(DrawIndex, ShiftedRejectionZone) {
  // b = 2: zone 0x7FFFFFFF, so a word is taken only when bit 30 is clear;
  // the result is its bit 31.
  {
    RandomStream ref = stream_from_seed(11);
    const std::vector<uint32_t> w = words(ref, 400);
    RandomStream s = stream_from_seed(11);
    std::size_t next = 0;
    int rejected = 0;
    for (int call = 0; call < 100; ++call) {
      while (w[next] & 0x40000000u) ++next, ++rejected;
      ASSERT_EQ(draw_index(s, 2), w[next] >> 31) << call;
      ++next;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_EQ(next_word32(s), w[next]);  // rejected words were consumed
  }
  // b = 2^32 takes the 64-bit path: zone 2^63 - 1 accepts a pair whose low
  // word has bit 31 clear and returns its high word.
  {
    RandomStream ref = stream_from_seed(12);
    const std::vector<uint32_t> w = words(ref, 400);
    RandomStream s = stream_from_seed(12);
    std::size_t next = 0;
    int rejected = 0;
    for (int call = 0; call < 50; ++call) {
      while (w[next] & 0x80000000u) next += 2, ++rejected;
      ASSERT_EQ(draw_index(s, uint64_t{1} << 32), w[next + 1]) << call;
      next += 2;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_EQ(next_word32(s), w[next]);
  }
  // b = 1 always gives 0 but still rejects words with bit 31 set.
  {
    RandomStream ref = stream_from_seed(13);
    const std::vector<uint32_t> w = words(ref, 64);
    RandomStream s = stream_from_seed(13);
    std::size_t next = 0;
    for (int call = 0; call < 20; ++call) {
      while (w[next] & 0x80000000u) ++next;
      ASSERT_EQ(draw_index(s, 1), 0u);
      ++next;
    }
    EXPECT_EQ(next_word32(s), w[next]);
  }
  // Mixed bounds against an independent implementation.
  RandomStream s = stream_from_seed(123);
  EXPECT_EQ(draw_index(s, 1000), 903u);
  EXPECT_EQ(draw_index(s, 7), 5u);
  EXPECT_EQ(draw_index(s, uint64_t{1} << 32), 530616251u);
  EXPECT_EQ(draw_index(s, (uint64_t{1} << 40) + 3), 750551139524u);
  EXPECT_EQ(draw_index(s, 2), 0u);
  testing::internal::CaptureStderr();
  EXPECT_THROW(draw_index(s, 0), Fault);
  testing::internal::GetCapturedStderr();
}

TEST(Shuffle, FromEndDrawsAndElementTypes) {
  std::vector<uint32_t> ten(10);
  std::iota(ten.begin(), ten.end(), 0u);
  RandomStream s = stream_from_seed(0);
  shuffle_from_end(s, std::span<uint32_t>(ten));
  EXPECT_EQ(ten, (std::vector<uint32_t>{3, 8, 5, 2, 7, 1, 0, 4, 9, 6}));

  // The element type does not change the draws.
  std::vector<uint64_t> wide(1000);
  std::iota(wide.begin(), wide.end(), uint64_t{0});
  std::vector<uint32_t> narrow(wide.begin(), wide.end());
  RandomStream a = stream_from_seed(5), b = stream_from_seed(5);
  shuffle_from_end(a, std::span<uint64_t>(wide));
  shuffle_from_end(b, std::span<uint32_t>(narrow));
  EXPECT_TRUE(std::equal(wide.begin(), wide.end(), narrow.begin()));
  EXPECT_EQ(next_word32(a), next_word32(b));

  // One element: no words; two elements: exactly one draw_index(2).
  RandomStream one = stream_from_seed(9), ref = stream_from_seed(9);
  std::vector<uint32_t> single{4};
  shuffle_from_end(one, std::span<uint32_t>(single));
  EXPECT_EQ(one.pos, 64u);
  EXPECT_EQ(one.counter, 0u);
  std::vector<uint32_t> pair{0, 1};
  shuffle_from_end(one, std::span<uint32_t>(pair));
  const uint64_t j = draw_index(ref, 2);
  EXPECT_EQ(pair, j == 1 ? (std::vector<uint32_t>{0, 1}) : (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(next_word32(one), next_word32(ref));
}

// The shuffle takes its draws a batch ahead: the same permutation and the
// same words as one draw_index per swap, for lengths around the batch and
// across powers of two (where about half the words are rejected), from
// every buffer offset.
TEST(Shuffle, BatchedDrawsMatchOneDrawPerSwap) {
  for (const std::size_t len : {2u, 3u, 63u, 64u, 65u, 66u, 129u, 257u, 1000u, 4099u, 70000u}) {
    for (const uint64_t skip : {uint64_t{0}, uint64_t{1}, uint64_t{37}, uint64_t{63}}) {
      RandomStream a = stream_from_seed(len + skip), b = stream_from_seed(len + skip);
      for (uint64_t w = 0; w < skip; ++w) {
        next_word32(a);
        next_word32(b);
      }
      std::vector<uint32_t> got(len), want(len);
      std::iota(got.begin(), got.end(), 0u);
      std::iota(want.begin(), want.end(), 0u);
      shuffle_from_end(a, std::span<uint32_t>(got));
      for (std::size_t i = len; i-- > 1;) std::swap(want[i], want[draw_index(b, i + 1)]);
      ASSERT_EQ(got, want) << len << " " << skip;
      EXPECT_EQ(a.counter, b.counter);
      EXPECT_EQ(a.pos, b.pos);
    }
  }
  RandomStream s = stream_from_seed(1);
  uint32_t out[4];
  testing::internal::CaptureStderr();
  EXPECT_THROW(draws_from_end(s, 4, out, 4), Fault);  // a bound of 1 would come last
  testing::internal::GetCapturedStderr();
}
