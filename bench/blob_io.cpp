// A 1 MB blob written (rewritten over its own chain, then flushed) and read
// back (cache dropped first) through the blob file, against pwrite/pread of
// the same bytes on a plain file in the same folder. Both sides alternate in
// every round; each sample repeats the operation several times. The operating
// system's cache serves both sides alike.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

using bench::Median;

constexpr size_t kValueSize = 1 << 20;
constexpr int kRounds = 5;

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

void Report(const std::string& What, const std::vector<Sample>& Ours,
            const std::vector<Sample>& Base, int Repeat) {
  std::vector<double> ow, bw, oc, bc;
  for (const Sample& s : Ours) {
    ow.push_back(s.Wall);
    oc.push_back(s.Cpu);
  }
  for (const Sample& s : Base) {
    bw.push_back(s.Wall);
    bc.push_back(s.Cpu);
  }
  const double o = Median(ow), b = Median(bw);
  std::printf(
      "%s: ours %.4f s, baseline %.4f s, ratio %.2f (median of %d, %d x 1 MB each; "
      "processor time ours %.4f s, baseline %.4f s)\n",
      What.c_str(), o, b, o / b, kRounds, Repeat, Median(oc), Median(bc));
}

void Bench(const std::string& Dir, TdwFileSystem& FS, TTdbPageManager& PM, int32_t BlockSize,
           TTdbEncryption* Enc, const char* Label, int Repeat) {
  std::string value(kValueSize, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 131 + (i >> 9));

  TTdbBlobFile blob(&FS, u"bench.tdbb", 6, Enc, BlockSize, 1, &PM);
  if (blob.NewFile() != 0) Fail("cannot create the blob file");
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
  std::vector<Sample> ow, bw, orr, br;
  for (int r = 0; r < kRounds; ++r) {
    ow.push_back(Seconds([&] {
      for (int i = 0; i < Repeat; ++i) {
        first = blob.WriteString(first, value);
        blob.Flush();
      }
    }));
    bw.push_back(Seconds([&] {
      for (int i = 0; i < Repeat; ++i)
        if (::pwrite(fd, value.data(), value.size(), 0) != static_cast<ssize_t>(value.size()))
          Fail("pwrite failed");
    }));
    orr.push_back(Seconds([&] {
      for (int i = 0; i < Repeat; ++i) {
        blob.Update();  // the next read comes from the file, not the tile cache
        if (blob.ReadString(first, back) != 0) Fail("cannot read the blob");
      }
    }));
    br.push_back(Seconds([&] {
      for (int i = 0; i < Repeat; ++i)
        if (::pread(fd, raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
          Fail("pread failed");
    }));
  }
  if (back != value || raw != value) Fail("read back differs");
  if (blob.LastBlock() > static_cast<int32_t>(kValueSize / (BlockSize - 8) + 2))
    Fail("rewrites did not reuse the chain");
  ::close(fd);
  blob.Close();

  Report(std::string("write 1 MB blob, ") + Label, ow, bw, Repeat);
  Report(std::string("read 1 MB blob, ") + Label, orr, br, Repeat);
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
    TTdbFastEncryption fast(0x1234567);
    const bool plainOnly = argc > 1 && std::string(argv[1]) == "plain";
    Bench(dir, fs, pm, 512, nullptr, "512-byte blocks", 20);
    Bench(dir, fs, pm, 4096, nullptr, "4096-byte blocks", 20);
    // The cipher works byte by byte; fewer repeats keep the run short.
    if (!plainOnly) Bench(dir, fs, pm, 512, &fast, "512-byte blocks, Fast cipher", 2);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
