/*
 * Compares every line-end conversion level this processor runs against plain reference loops. On
 * reading, stored blocks are expanded, carrying a leading run of bytes to skip, and text stops at
 * a terminator. On writing, text is stored, with each pair or lone line feed collapsed to one
 * carriage return. The helpers build block layouts, fill outputs with a guard byte and check
 * output, the ended flag and the stored length at each level. Fixed tables pin down single cases;
 * exhaustive positions and random texts cover every vector edge.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/LineEnds.h"
#include "tests/support/LineEndsReference.h"

using plat::TLineEndLevel;

namespace {

// Every level this processor runs; each is checked against the plain loops below.
std::vector<TLineEndLevel> Levels() {
  std::vector<TLineEndLevel> levels;
  // Every enum value up to Avx512 is tried, and only those the processor reports it can run are
  // kept.
  for (int l = 0; l <= static_cast<int>(TLineEndLevel::Avx512); ++l)
    if (plat::LineEndLevelRuns(static_cast<TLineEndLevel>(l)))
      levels.push_back(static_cast<TLineEndLevel>(l));
  return levels;
}

const char* Name(TLineEndLevel Level) { return plat::LineEndLevelName(Level); }

std::string ReferenceExpand(const std::vector<uint8_t>& Raw, size_t BlockSize, size_t Skip,
                            bool SupressCrLf, bool& Ended) {
  // Only whole blocks are passed on; a trailing partial block is ignored, just as it is in
  // CheckExpand.
  return tdbtest::ReferenceExpand(Raw.data(), Raw.size() / BlockSize, BlockSize, Skip, SupressCrLf,
                                  Ended);
}

std::string ReferenceStore(const std::string& In) {
  return tdbtest::ReferenceStore(In.data(), In.size());
}

// Bytes past the room a call is given; they must come back untouched.
constexpr size_t kGuard = 64;
constexpr char kGuardByte = '\x5a';

bool GuardIntact(const std::vector<char>& Out, size_t Room) {
  for (size_t i = Room; i < Out.size(); ++i)
    if (Out[i] != kGuardByte) return false;
  return true;
}

// Expands Raw (whole blocks) at Level and compares with the reference, both
// ways of SupressCrLf; Out is exactly the documented room plus a guard.
void CheckExpand(TLineEndLevel Level, const std::vector<uint8_t>& Raw, size_t BlockSize,
                 size_t Skip, const std::string& What) {
  const size_t blocks = Raw.size() / BlockSize;
  // The room is sized from the text bytes alone, that is, blocks times (BlockSize - Skip), so
  // skipped bytes must never need output space.
  const size_t room = plat::ExpandRoom(blocks * (BlockSize - Skip));
  for (const bool supress : {false, true}) {
    bool refEnded = false;
    const std::string want = ReferenceExpand(Raw, BlockSize, Skip, supress, refEnded);
    std::vector<char> out(room + kGuard, kGuardByte);
    // The flag starts opposite to the expected answer, so the call must set it whether or not text
    // ended.
    bool ended = !refEnded;
    const size_t n = plat::ExpandLineEnds(Level, Raw.data(), blocks, BlockSize, Skip, out.data(),
                                          supress, ended);
    ASSERT_EQ(std::string(out.data(), n), want)
        << What << ", level " << Name(Level) << ", block " << BlockSize << " skip " << Skip
        << ", supress " << supress;
    ASSERT_EQ(ended, refEnded) << What << ", level " << Name(Level);
    ASSERT_TRUE(GuardIntact(out, room)) << What << ", level " << Name(Level);
  }
}

void CheckStore(TLineEndLevel Level, const std::string& In, const std::string& What) {
  const std::string want = ReferenceStore(In);
  const size_t room = plat::StoreRoom(In.size());
  std::vector<char> out(room + kGuard, kGuardByte);
  const size_t n = plat::StoreLineEnds(Level, In.data(), In.size(), out.data());
  ASSERT_EQ(std::string(out.data(), n), want) << What << ", level " << Name(Level);
  ASSERT_TRUE(GuardIntact(out, room)) << What << ", level " << Name(Level);
  // The length-only pass must agree with the bytes the store actually produced.
  ASSERT_EQ(plat::StoredLength(Level, In.data(), In.size()), want.size())
      << What << ", level " << Name(Level);
}

// Blocks whose leading Skip bytes hold line ends and terminators, which
// belong to no text and must never show.
std::vector<uint8_t> Blocks(const std::string& Text, size_t BlockSize, size_t Skip,
                            uint8_t Filler = 'x') {
  const size_t text = BlockSize - Skip;
  // The division rounds up and yields at least one block, so empty text still gives one block; a
  // 5-byte block with skip 4 carries one text byte, so 5 letters need 5 blocks.
  const size_t blocks = std::max<size_t>(1, (Text.size() + text - 1) / text);
  std::vector<uint8_t> raw(blocks * BlockSize, Filler);
  // Skipped bytes cycle through zero, CR, LF and 26, so any that leaked into the output would
  // either add a line end or end the text early.
  const uint8_t link[] = {0, 13, 10, 26};
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t s = 0; s < Skip; ++s) raw[b * BlockSize + s] = link[(b + s) % 4];
    // Unused text bytes of the last block keep the Filler value.
    for (size_t i = 0; i < text && b * text + i < Text.size(); ++i)
      raw[b * BlockSize + Skip + i] = static_cast<uint8_t>(Text[b * text + i]);
  }
  return raw;
}

struct TExpandCase {
  // Size is given explicitly because several stored strings hold zero bytes.
  const char* Stored;
  size_t Size;
  bool Supress;
  const char* Text;
  bool Ended;
};

// A CR expands to CR LF, or to a space when suppressed. A lone LF becomes a space. Zero or 26 ends
// the text, drops what follows and sets ended. Other control and high bytes pass through
// unchanged.
const TExpandCase kExpandCases[] = {
    {"a\rb", 3, false, "a\r\nb", false},
    {"a\rb", 3, true, "a b", false},
    {"a\nb", 3, false, "a b", false},
    {"\r\r\n", 3, false, "\r\n\r\n ", false},
    {"ab\0cd", 5, false, "ab", true},
    {"ab\x1a\rcd", 6, false, "ab", true},
    {"\0", 1, false, "", true},
    {"\t\x1b\x7f\x80\xff\x01", 6, false, "\t\x1b\x7f\x80\xff\x01", false},
};

TEST(LineEnds, ExpandsLineEndsAndStopsAtTerminators) {
  for (const TLineEndLevel level : Levels()) {
    for (const auto& c : kExpandCases) {
      // One block whose link is zero, holding the case.
      std::vector<uint8_t> raw(4, 0);
      raw.insert(raw.end(), c.Stored, c.Stored + c.Size);
      std::vector<char> out(plat::ExpandRoom(c.Size));
      bool ended = false;
      const size_t n =
          plat::ExpandLineEnds(level, raw.data(), 1, raw.size(), 4, out.data(), c.Supress, ended);
      EXPECT_EQ(std::string(out.data(), n), c.Text) << c.Stored << " at " << Name(level);
      EXPECT_EQ(ended, c.Ended) << c.Stored << " at " << Name(level);
    }
  }
}

TEST(LineEnds, StoresPairsAndLoneLineFeedsAsOneCarriageReturn) {
  // Unlike expansion, storing copies zero and 26 unchanged; only line ends are rewritten, and CR
  // LF LF gives two CRs because the second LF stands alone.
  const std::pair<std::string, std::string> kCases[] = {
      {"a\r\nb", "a\rb"}, {"\n", "\r"},
      {"\r", "\r"},       {"\n\r", "\r\r"},
      {"\r\n\n", "\r\r"}, {"\r\r\n\n", "\r\r\r"},
      {"", ""},           {std::string("a\0\x1a\n", 4), std::string("a\0\x1a\r", 4)},
  };
  for (const TLineEndLevel level : Levels()) {
    for (const auto& [in, stored] : kCases) {
      std::vector<char> out(plat::StoreRoom(in.size()));
      const size_t n = plat::StoreLineEnds(level, in.data(), in.size(), out.data());
      EXPECT_EQ(std::string(out.data(), n), stored) << in << " at " << Name(level);
      EXPECT_EQ(plat::StoredLength(level, in.data(), in.size()), stored.size());
    }
  }
}

// Block layouts: memo blocks, large ones, ones shorter than any vector, and
// texts that are not a multiple of a vector.
const std::pair<size_t, size_t> kLayouts[] = {{256, 4}, {4096, 4}, {512, 0}, {20, 4},
                                              {5, 4},   {37, 4},   {100, 3}, {64, 0}};

// The marks include a terminator after a CR, to check that expansion stops even in the middle of a
// line end.
const std::string kMarks[] = {"\r", "\n", "\r\r", std::string(1, '\0'), "\x1a", "\r\x1a"};

TEST(LineEnds, LineEndAtEveryPositionOfABlockAndAVector) {
  for (const TLineEndLevel level : Levels()) {
    for (const auto& [blockSize, skip] : kLayouts) {
      const size_t text = blockSize - skip;
      // Past two block ends and every vector width; near the start and the
      // end of each block's text, where the vectors' edges fall.
      const size_t length = std::max<size_t>(std::min(3 * text, 2 * text + 300), 200);
      for (size_t k = 0; k < length; ++k) {
        // Only long blocks have such a middle: for 4092 text bytes, offsets 200 to 4021 of each
        // block are skipped.
        if (k % text >= 200 && k % text + 70 < text) continue;
        for (const std::string& mark : kMarks) {
          std::string t(length, 'a');
          // A mark that would run past the end is cut short, so the string keeps its length; at k
          // = 199 of 200, "\r\r" becomes a single CR.
          t.replace(k, std::min(mark.size(), length - k), mark, 0, length - k);
          CheckExpand(level, Blocks(t, blockSize, skip), blockSize, skip,
                      "mark at " + std::to_string(k));
        }
      }
    }
  }
}

TEST(LineEnds, PairSplitAtEveryVectorBoundaryIsStoredOnce) {
  for (const TLineEndLevel level : Levels()) {
    // Lengths sit on either side of 32 and 64 bytes, so that a CR LF pair falls across a vector
    // edge.
    for (size_t length : {1, 2, 31, 32, 33, 63, 64, 65, 200}) {
      for (size_t k = 0; k < length; ++k) {
        for (const std::string mark : {"\r\n", "\n", "\r", "\n\n", "\r\r\n"}) {
          std::string t(length, 'b');
          t.replace(k, std::min(mark.size(), length - k), mark, 0, length - k);
          CheckStore(level, t, "mark at " + std::to_string(k) + " of " + std::to_string(length));
        }
      }
    }
  }
}

// Random text over a small alphabet in which line ends come every Gap bytes
// on average; Terminators adds 0 and 26.
std::string RandomText(std::mt19937& Rng, size_t Length, unsigned Gap, bool Terminators) {
  std::string t(Length, 'a');
  for (auto& c : t) {
    // Four values in every 4*Gap give a line end, so one comes about every Gap bytes; half the
    // remaining bytes take any value from 0 to 255.
    const unsigned r = Rng() % (Gap * 4);
    if (r == 0)
      c = '\r';
    else if (r == 1)
      c = '\n';
    else if (r == 2 && Terminators && Rng() % 8 == 0)
      c = Rng() % 2 ? 0 : 26;
    else if (r < 4)
      c = Rng() % 2 ? '\r' : '\n';
    else
      c = static_cast<char>(Rng() % 2 ? 'a' + Rng() % 26 : Rng() % 256);
  }
  return t;
}

TEST(LineEnds, RandomTextsMatchThePlainLoops) {
  // A fixed seed makes any failing round repeatable.
  std::mt19937 rng(20261213);
  for (const TLineEndLevel level : Levels()) {
    for (const unsigned gap : {1u, 3u, 100u}) {
      for (int round = 0; round < 60; ++round) {
        const size_t length = rng() % 3000;
        const std::string text = RandomText(rng, length, gap, round % 3 == 0);
        CheckStore(level, text, "round " + std::to_string(round));
        // Rounds rotate through the layouts, so each gap size meets all of them.
        const auto& [blockSize, skip] = kLayouts[round % std::size(kLayouts)];
        // Line-end bytes past the last text keep the block's tail dirty.
        CheckExpand(level, Blocks(text, blockSize, skip, '\r'), blockSize, skip,
                    "round " + std::to_string(round));
      }
    }
  }
}

TEST(LineEnds, LevelsBeyondTheProcessorAreServedByOneItRuns) {
  const std::string text = "one\r\ntwo\nthree";
  std::vector<char> out(plat::StoreRoom(text.size()));
  // Avx512 is requested even where the processor lacks it, and the call must still give the right
  // result.
  const size_t n = plat::StoreLineEnds(TLineEndLevel::Avx512, text.data(), text.size(), out.data());
  EXPECT_EQ(std::string(out.data(), n), "one\rtwo\rthree");
  std::printf("line-end conversions run at level %s\n", Name(plat::BestLineEndLevel()));
  EXPECT_TRUE(plat::LineEndLevelRuns(plat::BestLineEndLevel()));
}

TEST(LineEnds, BlocksWithoutTextGiveNothing) {
  const std::vector<uint8_t> raw(8, 'a');
  char out[64];
  bool ended = true;
  // Two 4-byte blocks with skip 4 hold no text; the output is empty and the ended flag, which
  // started true, is cleared.
  EXPECT_EQ(plat::ExpandLineEnds(raw.data(), 2, 4, 4, out, false, ended), 0u);
  EXPECT_FALSE(ended);
  EXPECT_EQ(plat::ExpandLineEnds(raw.data(), 0, 256, 4, out, false, ended), 0u);
  // A null input of length zero is accepted and stores nothing.
  EXPECT_EQ(plat::StoreLineEnds(nullptr, 0, out), 0u);
}

}  // namespace
