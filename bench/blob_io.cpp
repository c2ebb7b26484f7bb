// The user's path for a 1 MB blob or memo value: written (over its own
// chain) and flushed, then read back into a string with the cache dropped
// first, as another session would read it; against pwrite/pread of the same
// bytes on a plain file in the same folder. Both sides alternate in every
// round, each taking several samples in a row (the headline); beside it the
// same trips taken in turns, and after other work filled the processor's
// caches. The operating system's cache serves both sides alike. Detail lines
// split the path into its steps and, for an enciphered file, give the
// cipher's own share (enciphering and deciphering the same bytes in the same
// units). The last lines give the floor the file's layout sets: bare
// programs that only do what the layout needs (each block's link beside its
// bytes; for a memo also the line ends stored and expanded), against the
// same baseline in the same way.
//
// Usage: blob_io [plain] [blob512|blob4096|memo]
//   plain: skip the enciphered files; a kind: run only that plain case (for profiling)
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/LineEnds.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

using bench::Median;

constexpr size_t kValueSize = 1 << 20;
constexpr int kRounds = 7;

// Wall time and processor time of one sample. The machine may be shared, so
// processor time is reported beside the wall time.
struct Sample {
  double Wall = 0, Cpu = 0;
};

Sample Seconds(const std::function<void()>& F) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  F();
  const std::clock_t c1 = std::clock();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          static_cast<double>(c1 - c0) / CLOCKS_PER_SEC};
}

void Fail(const char* What) {
  std::fprintf(stderr, "blob_io: %s\n", What);
  std::exit(1);
}

struct Series {
  std::vector<double> Wall, Cpu;
  void Add(const Sample& S) {
    Wall.push_back(S.Wall);
    Cpu.push_back(S.Cpu);
  }
};

// Milliseconds per operation: the median sample.
double Ms(const Series& S) { return Median(S.Wall) * 1000; }
double CpuMs(const Series& S) { return Median(S.Cpu) * 1000; }

// The fastest sample: on a shared machine the least disturbed one.
double BestMs(const Series& S) { return *std::min_element(S.Wall.begin(), S.Wall.end()) * 1000; }

void Line(const std::string& What, const Series& Ours, const Series& Base) {
  std::printf(
      "%s: ours %.3f ms, baseline %.3f ms, ratio %.2f (median of %zu; fastest %.3f / %.3f ms, "
      "ratio %.2f; processor time ours %.3f ms, baseline %.3f ms)\n",
      What.c_str(), Ms(Ours), Ms(Base), Ms(Ours) / Ms(Base), Ours.Wall.size(), BestMs(Ours),
      BestMs(Base), BestMs(Ours) / BestMs(Base), CpuMs(Ours), CpuMs(Base));
}

// Binary bytes for a blob; for a memo, text lines of 98 characters ended by
// 13 10 (stored as one byte, read back as the pair).
std::string Value(bool Memo) {
  std::string value(kValueSize, '\0');
  for (size_t i = 0; i < value.size(); ++i) {
    if (!Memo)
      value[i] = static_cast<char>(i * 131 + (i >> 9));
    else
      value[i] = i % 100 == 98 ? '\r' : i % 100 == 99 ? '\n' : static_cast<char>('a' + i * 7 % 26);
  }
  return value;
}

template <class File>
void Bench(const std::string& Dir, File& blob, int32_t BlockSize, TTdbEncryption* Enc,
           const std::string& Label, int Repeat) {
  constexpr bool memo = std::is_same_v<File, TTdbMemoFile>;
  const std::string value = Value(memo);
  if (blob.NewFile() != 0) Fail("cannot create the file");
  int32_t first = blob.WriteString(0, value);
  if (first <= 0) Fail("cannot write the blob");
  blob.Flush();

  const std::string plain = Dir + "/bench.raw";
  const int fd = ::open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("cannot create the plain file");
  if (::pwrite(fd, value.data(), value.size(), 0) != static_cast<ssize_t>(value.size()))
    Fail("pwrite failed");

  std::string back;
  std::string raw(kValueSize, '\0');
  std::vector<uint8_t> units(kValueSize);
  Series write, pwr, read, prd, trip, ptrip, cacheWrite, flush, cacheRead, cipher;
  // The same trips taken in turns, ours and the baseline's, and again with
  // the processor's caches filled with other data before each: a value is
  // seldom written and read many times in a row, but amid other work.
  Series turnTrip, turnPtrip, coldTrip, coldPtrip;
  std::vector<char> other(64 << 20, 1);
  const auto otherWork = [&] {
    for (size_t i = 0; i < other.size(); i += 64) ++other[i];
  };
  // One sample per operation, Repeat of them per round.
  const auto each = [&](Series& S, const std::function<void()>& Op) {
    for (int i = 0; i < Repeat; ++i) S.Add(Seconds(Op));
  };
  const auto pwrite1 = [&] {
    if (::pwrite(fd, value.data(), value.size(), 0) != static_cast<ssize_t>(value.size()))
      Fail("pwrite failed");
  };
  const auto pread1 = [&] {
    if (::pread(fd, raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
      Fail("pread failed");
  };
  const auto readBack = [&] {
    if (blob.ReadString(first, back) != 0) Fail("cannot read the value");
  };
  // The layout's floor, taken in a row as the headline. A bare program moves
  // the value's bytes to and from the file beside each block's link (and a
  // blob's size), copying them into and out of block images, or with the
  // system gathering and scattering them (two iovecs a block). For a memo
  // the blocks are copied as they are: storing and expanding line ends costs
  // at least a copy. A memo's conversions are timed on their own beside it,
  // in one scan each with no blocks, written and read in one piece.
  Series floorTrip, floorPtrip, vecTrip, vecPtrip, convTrip, convPtrip;
  const size_t B = static_cast<size_t>(BlockSize);
  const size_t firstHead = memo ? 4 : 8;
  std::vector<uint8_t> image(plat::ExpandRoom(kValueSize) + 2 * B);
  std::string floorBack;
  // Calls Step(block, head, offset in the value, bytes) for each block.
  const auto eachBlock = [&](auto&& Step) {
    size_t k = 0;
    for (size_t at = 0; at < value.size(); ++k) {
      const size_t head = k == 0 ? firstHead : 4;
      const size_t take = std::min(B - head, value.size() - at);
      Step(k, head, at, take);
      at += take;
    }
    return k;
  };
  const auto writeRead = [&](size_t Bytes) {
    if (::pwrite(fd, image.data(), Bytes, static_cast<off_t>(B)) != static_cast<ssize_t>(Bytes))
      Fail("pwrite failed");
    if (::pread(fd, image.data(), Bytes, static_cast<off_t>(B)) != static_cast<ssize_t>(Bytes))
      Fail("pread failed");
  };
  const auto copyTrip = [&] {
    const size_t blocks = eachBlock([&](size_t K, size_t Head, size_t At, size_t Take) {
      uint8_t* w = image.data() + K * B;
      std::memcpy(w, &K, 4);
      if (Head == 8) std::memcpy(w + 4, &kValueSize, 4);
      std::memcpy(w + Head, value.data() + At, Take);
    });
    writeRead(blocks * B);
    floorBack.resize(value.size());
    eachBlock([&](size_t K, size_t Head, size_t At, size_t Take) {
      std::memcpy(floorBack.data() + At, image.data() + K * B + Head, Take);
    });
  };
  // Two words a block, as the first block's head has 8 bytes.
  std::vector<uint32_t> links(kValueSize / 4 + 2);
  std::vector<iovec> iov;
  const auto vectored = [&](bool Write) {
    char* out = Write ? const_cast<char*>(value.data()) : floorBack.data();
    iov.clear();
    eachBlock([&](size_t K, size_t Head, size_t At, size_t Take) {
      links[2 * K] = static_cast<uint32_t>(K);
      iov.push_back({&links[2 * K], Head});
      iov.push_back({out + At, Take});
    });
    ssize_t done = 0;
    for (size_t i = 0; i < iov.size(); i += IOV_MAX) {
      const int n = static_cast<int>(std::min<size_t>(IOV_MAX, iov.size() - i));
      const ssize_t r = Write ? ::pwritev(fd, iov.data() + i, n, static_cast<off_t>(B) + done)
                              : ::preadv(fd, iov.data() + i, n, static_cast<off_t>(B) + done);
      if (r <= 0) Fail("vectored transfer failed");
      done += r;
    }
  };
  const auto vecTrip1 = [&] {
    vectored(true);
    floorBack.resize(value.size());
    vectored(false);
  };
  const auto convTrip1 = [&] {
    size_t bytes =
        plat::StoreLineEnds(value.data(), value.size(), reinterpret_cast<char*>(image.data()));
    image[bytes++] = 0;
    writeRead(bytes);
    bool ended = false;
    floorBack.resize(plat::ExpandRoom(bytes));
    floorBack.resize(
        plat::ExpandLineEnds(image.data(), 1, bytes, 0, floorBack.data(), false, ended));
  };
  const auto floorStep = [&](Series& Ours, Series& Base, const std::function<void()>& Trip) {
    each(Ours, Trip);
    if (floorBack != value) Fail("the floor's program read back other bytes");
    each(Base, [&] {
      pwrite1();
      pread1();
    });
  };
  for (int r = 0; r < kRounds; ++r) {
    each(write, [&] {
      first = blob.WriteString(first, value);
      blob.Flush();
    });
    each(pwr, pwrite1);
    each(read, [&] {
      blob.Update();  // the next read comes from the file, not the tile cache
      readBack();
    });
    each(prd, pread1);
    each(trip, [&] {
      first = blob.WriteString(first, value);
      blob.Flush();
      blob.Update();
      readBack();
    });
    each(ptrip, [&] {
      pwrite1();
      pread1();
    });
    const auto ourTrip = [&] {
      first = blob.WriteString(first, value);
      blob.Flush();
      blob.Update();
      readBack();
    };
    const auto baseTrip = [&] {
      pwrite1();
      pread1();
    };
    for (int i = 0; i < Repeat; ++i) {
      // Which side goes first alternates.
      if (i % 2 == 0) {
        turnTrip.Add(Seconds(ourTrip));
        turnPtrip.Add(Seconds(baseTrip));
      } else {
        turnPtrip.Add(Seconds(baseTrip));
        turnTrip.Add(Seconds(ourTrip));
      }
      otherWork();
      coldTrip.Add(Seconds(ourTrip));
      otherWork();
      coldPtrip.Add(Seconds(baseTrip));
    }
    floorStep(floorTrip, floorPtrip, copyTrip);
    floorStep(vecTrip, vecPtrip, vecTrip1);
    if (memo) floorStep(convTrip, convPtrip, convTrip1);
    // The steps on their own.
    for (int i = 0; i < Repeat; ++i) {
      cacheWrite.Add(Seconds([&] { first = blob.WriteString(first, value); }));
      flush.Add(Seconds([&] { blob.Flush(); }));
    }
    each(cacheRead, readBack);
    if (Enc) {
      each(cipher, [&] {
        for (size_t off = 0; off + BlockSize <= units.size(); off += BlockSize) {
          Enc->EncryptBlock(units.data() + off, static_cast<size_t>(BlockSize));
          Enc->DecryptBlock(units.data() + off, static_cast<size_t>(BlockSize));
        }
      });
    }
  }
  if (back != value || raw != value) Fail("read back differs");
  if (blob.LastBlock() > static_cast<int32_t>(kValueSize / (BlockSize - 8) + 2))
    Fail("rewrites did not reuse the chain");
  ::close(fd);
  blob.Close();

  const std::string l = std::string(memo ? " 1 MB memo, " : " 1 MB blob, ") + Label;
  Line("write + read" + l, trip, ptrip);
  Line("  in turns with the baseline" + l, turnTrip, turnPtrip);
  Line("  after other work filled the caches" + l, coldTrip, coldPtrip);
  Line("  write and flush" + l, write, pwr);
  Line("  read from the file" + l, read, prd);
  std::printf("  steps: write into the cache %.3f ms, flush %.3f ms, read from the cache %.3f ms",
              Ms(cacheWrite), Ms(flush), Ms(cacheRead));
  if (Enc) {
    const double c = Ms(cipher);
    std::printf("; cipher alone (encipher + decipher) %.3f ms; write + read without it: ratio %.2f",
                c, (Ms(trip) - c) / Ms(ptrip));
  }
  std::printf("\n");
  Line("  the layout's floor, a bare program copying blocks" + l, floorTrip, floorPtrip);
  Line("  the same, gathered and scattered by the system" + l, vecTrip, vecPtrip);
  if (memo) Line("  line ends stored and expanded, no blocks" + l, convTrip, convPtrip);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("blob_io_" + std::to_string(plat::CurrentProcessId())))
                              .string();
  std::filesystem::create_directories(dir);
  {
    TdwOSFileSystem fs(plat::FromUtf8(dir));
    TTdbPageManager pm;
    pm.RegisterClient(1, 40960);
    const bool plainOnly = argc > 1 && std::string(argv[1]) == "plain";
    const std::string only = argc > 2 ? argv[2] : "";
    const auto want = [&](const char* Kind) { return only.empty() || only == Kind; };
    const auto blob = [&](int32_t BlockSize, TTdbEncryption* Enc, const char* Label, int Repeat) {
      TTdbBlobFile f(&fs, u"bench.tdbb", 6, Enc, BlockSize, 1, &pm);
      Bench(dir, f, BlockSize, Enc, Label, Repeat);
    };
    const auto memo = [&](TTdbEncryption* Enc, const char* Label, int Repeat) {
      TTdbMemoFile f(&fs, u"bench.tdbm", 6, Enc, 1, &pm);
      Bench(dir, f, kTdbMemoBlockSize, Enc, Label, Repeat);
    };
    if (want("blob512")) blob(512, nullptr, "512-byte blocks", 20);
    if (want("blob4096")) blob(4096, nullptr, "4096-byte blocks", 20);
    if (want("memo")) memo(nullptr, "256-byte blocks", 20);
    if (!plainOnly && only.empty()) {
      TTdbRijndaelEncryption aes(u"bench pass phrase");
      blob(512, &aes, "512-byte blocks, AES cipher", 10);
      memo(&aes, "256-byte blocks, AES cipher", 10);
      // The Fast cipher works byte by byte; fewer repeats keep the run short.
      TTdbFastEncryption fast(0x1234567);
      blob(512, &fast, "512-byte blocks, Fast cipher", 2);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
