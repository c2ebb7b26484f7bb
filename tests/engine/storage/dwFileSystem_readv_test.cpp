#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

using namespace tdb;

namespace {

// A file of Size bytes where byte i holds i * 7 + 3 (mod 256).
std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Counts FileRead calls; its vectored reads must come through them.
class CountingReads : public TdwOSFileSystem {
 public:
  using TdwOSFileSystem::TdwOSFileSystem;
  int Reads = 0;
  int32_t FileRead(int32_t H, int64_t Pos, void* D, int32_t N) override {
    ++Reads;
    return TdwOSFileSystem::FileRead(H, Pos, D, N);
  }
};

struct SliceCase {
  const char* What;
  int64_t Pos;
  std::vector<int32_t> Counts;
  int32_t Expected;  // bytes read
};

// The file holds 10000 bytes.
const SliceCase kSlices[] = {
    {"one slice", 100, {4096}, 4096},
    {"several slices", 1, {8192, 7, 0, 500}, 8699},
    {"short at the end, later slices untouched", 9000, {600, 600, 600}, 1000},
    {"beyond the end", 12000, {10, 10}, 0},
    {"no slices", 0, {}, 0},
    {"a negative position", -5, {10}, 0},
};

}  // namespace

// Both the one-call read of the OS files and the slice-by-slice default must
// fill the slices as one read into their concatenation would.
TEST(FileReadV, FillsSlicesLikeOneReadIntoTheirConcatenation) {
  tdbtest::TempDir dir;
  const std::string data = Pattern(10000);
  WriteFile(dir.File("v.dat"), data);
  TdwOSFileSystem os(plat::FromUtf8(dir.Str()));
  CountingReads counting(plat::FromUtf8(dir.Str()));
  for (TdwOSFileSystem* fs : {&os, static_cast<TdwOSFileSystem*>(&counting)}) {
    const int32_t h = fs->OpenFile(u"v.dat", kOpenRead | kShareDenyNone);
    ASSERT_GE(h, 0);
    for (const SliceCase& c : kSlices) {
      std::vector<std::vector<uint8_t>> bufs;
      std::vector<TdwReadSlice> slices;
      for (int32_t n : c.Counts) bufs.emplace_back(static_cast<size_t>(n) + 1, 0xEE);
      for (size_t i = 0; i < bufs.size(); ++i) slices.push_back({bufs[i].data(), c.Counts[i]});
      ASSERT_EQ(fs->FileReadV(h, c.Pos, slices.data(), static_cast<int32_t>(slices.size())),
                c.Expected)
          << c.What;
      int64_t at = c.Pos;  // file position of the slice's first byte
      for (size_t i = 0; i < bufs.size(); ++i) {
        for (int32_t k = 0; k <= c.Counts[i]; ++k) {
          const int64_t pos = at + k;
          const bool filled = k < c.Counts[i] && pos < c.Pos + c.Expected;
          const uint8_t want = filled ? static_cast<uint8_t>(data[static_cast<size_t>(pos)]) : 0xEE;
          ASSERT_EQ(bufs[i][static_cast<size_t>(k)], want)
              << c.What << ", slice " << i << " byte " << k;
        }
        at += c.Counts[i];
      }
    }
    fs->CloseFile(h);
  }
  EXPECT_GT(counting.Reads, 0) << "a subclass's FileRead was bypassed";
}

TEST(FileReadV, RefusesNegativeCountsAndTotalsBeyondOneRead) {
  tdbtest::TempDir dir;
  WriteFile(dir.File("v.dat"), Pattern(100));
  TdwOSFileSystem os(plat::FromUtf8(dir.Str()));
  CountingReads counting(plat::FromUtf8(dir.Str()));
  uint8_t a[8], b[8];
  for (TdwOSFileSystem* fs : {&os, static_cast<TdwOSFileSystem*>(&counting)}) {
    const int32_t h = fs->OpenFile(u"v.dat", kOpenRead | kShareDenyNone);
    ASSERT_GE(h, 0);
    const TdwReadSlice negative[] = {{a, 8}, {b, -1}};
    EXPECT_LT(fs->FileReadV(h, 0, negative, 2), 0);
    // Counts that add up beyond 2 GiB - 1 could not be reported.
    const TdwReadSlice huge[] = {{a, 0x7FFFFFF0}, {b, 0x20}};
    EXPECT_LT(fs->FileReadV(h, 0, huge, 2), 0);
    EXPECT_LT(fs->FileReadV(h, 0, nullptr, 1), 0);
    fs->CloseFile(h);
    EXPECT_LT(fs->FileReadV(h, 0, negative, 1), 0) << "closed handle";
  }
}

// More slices than one system call takes are read in several calls.
TEST(FileReadV, ReadsMoreSlicesThanOneSystemCallTakes) {
  tdbtest::TempDir dir;
  const std::string data = Pattern(3000 * 5);
  WriteFile(dir.File("v.dat"), data);
  TdwOSFileSystem fs(plat::FromUtf8(dir.Str()));
  const int32_t h = fs.OpenFile(u"v.dat", kOpenRead | kShareDenyNone);
  ASSERT_GE(h, 0);
  std::vector<uint8_t> buf(3000 * 5 + 5, 0xEE);
  std::vector<TdwReadSlice> slices;
  for (size_t i = 0; i < 3001; ++i) slices.push_back({buf.data() + 5 * i, 5});
  EXPECT_EQ(fs.FileReadV(h, 0, slices.data(), static_cast<int32_t>(slices.size())), 15000);
  EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
  EXPECT_EQ(buf[15000], 0xEE);
  fs.CloseFile(h);
}

namespace {
// Counts FileWrite calls; a vectored write of a subclass comes through one of them.
class CountingWrites : public TdwOSFileSystem {
 public:
  using TdwOSFileSystem::TdwOSFileSystem;
  int Writes = 0;
  int32_t FileWrite(int32_t H, int64_t Pos, const void* D, int32_t N) override {
    ++Writes;
    return TdwOSFileSystem::FileWrite(H, Pos, D, N);
  }
};
}  // namespace

// The one-call gather of the OS files (more slices than one system call
// takes included) and the joining default write what one FileWrite of the
// concatenation would; the default reaches a subclass's FileWrite once.
TEST(FileWriteV, WritesSlicesLikeOneWriteOfTheirConcatenation) {
  tdbtest::TempDir dir;
  const std::string data = Pattern(3001 * 5);
  TdwOSFileSystem os(plat::FromUtf8(dir.Str()));
  CountingWrites counting(plat::FromUtf8(dir.Str()));
  for (TdwOSFileSystem* fs : {&os, static_cast<TdwOSFileSystem*>(&counting)}) {
    const int32_t h = fs->CreateFile(u"w.dat");
    ASSERT_GE(h, 0);
    std::vector<TdwWriteSlice> slices;
    for (size_t i = 0; i < 3001; ++i) slices.push_back({data.data() + 5 * i, i == 7 ? 0 : 5});
    slices[7] = {nullptr, 0};  // an empty slice writes nothing
    EXPECT_EQ(fs->FileWriteV(h, 100, slices.data(), static_cast<int32_t>(slices.size())), 3000 * 5);
    std::vector<uint8_t> back(100 + 3000 * 5 + 1, 0xEE);
    EXPECT_EQ(fs->FileRead(h, 0, back.data(), static_cast<int32_t>(back.size())), 100 + 15000);
    std::string want = data.substr(0, 35) + data.substr(40);
    EXPECT_EQ(std::memcmp(back.data() + 100, want.data(), want.size()), 0);
    const TdwWriteSlice negative[] = {{data.data(), 8}, {data.data(), -1}};
    EXPECT_LT(fs->FileWriteV(h, 0, negative, 2), 0);
    const TdwWriteSlice huge[] = {{data.data(), 0x7FFFFFF0}, {data.data(), 0x20}};
    EXPECT_LT(fs->FileWriteV(h, 0, huge, 2), 0);
    fs->CloseFile(h);
  }
  EXPECT_EQ(counting.Writes, 1) << "one FileWrite for the vectored write, none for the refused";
}
