// Page cache against the operating system, over one 1 GiB file of 4 KiB pages:
//  - warm random page reads, 1M of them over 4096 pages spread across the file,
//    both caches warmed first:
//      ours: LoadPage(n) on one page site, then either CopyTo of the 4 KiB
//            page into a buffer, or ReadInt32 of two fields in place;
//      pread: pread() of the 4 KiB page into a buffer, then the same bytes
//            read from the buffer;
//  - cold sequential scan, the file's pages dropped from the OS cache
//    (fdatasync, posix_fadvise DONTNEED) before every run, each run opening
//    the file afresh:
//      ours: a new storage opened, LoadPage of every page in order and one
//            field read (the cache reads ahead up to 128 KiB per request);
//      read(): read() in 128 KiB pieces and one byte per page read;
//    plus, for reference, one 8 KiB pread() per tile.
// Ours and the baseline alternate within each round; the cold runs take
// turns at going first, and each round's ratio is reported besides the
// ratio of the medians. The file is deleted at the end.
// Usage: pagecache [MiB (default 1024)] [warm|cold].
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Clock.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

using bench::Median;
using bench::Now;

constexpr int32_t kPage = 4096;
// Rounds of the cold scan. A shared disk's speed drifts from second to
// second, so each round's pair is compared as well as the medians.
constexpr int kColdRounds = 7;

void DropOsCache(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct TempFile {
  std::string Path;
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(Path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::max(16, std::atoi(argv[1])) : 1024;
  const std::string only = argc > 2 ? argv[2] : "";  // "warm" or "cold" runs one part
  const int64_t fileSize = mib << 20;
  const int32_t pages = static_cast<int32_t>(fileSize / kPage);
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  TempFile file{
      (dir / ("pagecache-" + std::to_string(plat::CurrentProcessId()) + ".dat")).string()};

  {  // the data: every page starts with its number
    const int fd = ::open(file.Path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) {
      std::perror("create");
      return 1;
    }
    std::vector<uint8_t> chunk(1 << 20);
    for (int64_t pos = 0; pos < fileSize; pos += static_cast<int64_t>(chunk.size())) {
      for (size_t off = 0; off < chunk.size(); off += kPage) {
        const uint32_t n = static_cast<uint32_t>((pos + static_cast<int64_t>(off)) / kPage);
        std::fill(chunk.begin() + static_cast<ptrdiff_t>(off),
                  chunk.begin() + static_cast<ptrdiff_t>(off + kPage), static_cast<uint8_t>(n));
        std::memcpy(chunk.data() + off, &n, 4);
      }
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        std::perror("write");
        ::close(fd);
        return 1;
      }
    }
    ::close(fd);
  }

  TTdbPageManager& pm = TTdbPageManager::Instance();
  pm.RegisterClient(1, 40960);  // one database's default cache
  TdwOSFileSystem fs(plat::FromUtf8(dir.string()));
  const std::u16string name = plat::FromUtf8(std::filesystem::path(file.Path).filename().string());
  const int fd = ::open(file.Path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  uint64_t sink = 0;
  std::vector<uint8_t> buf(128 * 1024);

  // ----- warm random reads -----
  // 4096 pages spread over the whole file (32 MiB of tiles fit the 40 MiB cache).
  std::mt19937 rnd(7);
  std::vector<int32_t> set(4096);
  for (auto& n : set) n = static_cast<int32_t>(rnd() % static_cast<uint32_t>(pages));
  std::vector<int32_t> seq(1'000'000);
  for (auto& n : seq) n = set[rnd() % set.size()];

  TTdbClientStorage st(&fs, name, 1);
  st.SetPageSize(kPage);
  st.Open(true, false);
  auto site = st.CreatePageSite();
  auto ours = [&] {
    for (int32_t n : seq) {
      site->LoadPage(n);
      site->CopyTo(0, buf.data(), 0, kPage);
      sink += buf[0];
    }
  };
  auto baseline = [&] {
    for (int32_t n : seq) {
      if (::pread(fd, buf.data(), kPage, static_cast<off_t>(n) * kPage) != kPage) std::abort();
      sink += buf[0] + buf[2048];
    }
  };
  auto fieldRead = [&] {
    for (int32_t n : seq) {
      site->LoadPage(n);
      sink +=
          static_cast<uint32_t>(site->ReadInt32(0)) + static_cast<uint32_t>(site->ReadInt32(2048));
    }
  };
  std::vector<double> tOurs, tBase, tField;
  if (only != "cold") {
    ours();  // warm both caches
    baseline();
    for (int r = 0; r < 5; ++r) {
      double t = Now();
      ours();
      tOurs.push_back(Now() - t);
      t = Now();
      baseline();
      tBase.push_back(Now() - t);
      t = Now();
      fieldRead();
      tField.push_back(Now() - t);
    }
    site.reset();
    st.Close();
  }

  // ----- cold sequential scan -----
  // Each contender opens the file afresh after the same drop of its pages,
  // so none inherits another's read-ahead state; the order turns each round.
  auto coldOurs = [&] {
    TTdbClientStorage cold(&fs, name, 1);
    cold.SetPageSize(kPage);
    cold.Open(true, false);
    auto s = cold.CreatePageSite();
    for (int32_t n = 0; n < pages; ++n) {
      s->LoadPage(n);
      sink += static_cast<uint32_t>(s->ReadInt32(0));
    }
  };
  auto coldRead = [&] {
    const int h = ::open(file.Path.c_str(), O_RDONLY);
    if (h < 0) std::abort();
    for (;;) {
      const ssize_t got = ::read(h, buf.data(), buf.size());
      if (got <= 0) break;
      for (ssize_t off = 0; off < got; off += kPage) sink += buf[static_cast<size_t>(off)];
    }
    ::close(h);
  };
  // What the page manager asks of the OS without read-ahead: one 8 KiB pread per tile.
  auto coldTiles = [&] {
    const int h = ::open(file.Path.c_str(), O_RDONLY);
    if (h < 0) std::abort();
    for (int64_t pos = 0; pos < fileSize; pos += kTdbTileSize) {
      if (::pread(h, buf.data(), kTdbTileSize, static_cast<off_t>(pos)) != kTdbTileSize)
        std::abort();
      sink += buf[0] + buf[kPage];
    }
    ::close(h);
  };
  std::vector<double> cOurs, cBase, cTile;
  const auto timedCold = [&](auto& Run, std::vector<double>& Into) {
    DropOsCache(file.Path);
    const double t = Now();
    Run();
    Into.push_back(Now() - t);
  };
  for (int r = 0; r < (only == "warm" ? 0 : kColdRounds); ++r) {
    if (r % 2 == 0) {
      timedCold(coldOurs, cOurs);
      timedCold(coldRead, cBase);
      timedCold(coldTiles, cTile);
    } else {
      timedCold(coldTiles, cTile);
      timedCold(coldRead, cBase);
      timedCold(coldOurs, cOurs);
    }
  }
  ::close(fd);

  if (!tOurs.empty()) {
    const double wo = Median(tOurs), wb = Median(tBase), wf = Median(tField);
    std::printf(
        "warm random 4 KiB page reads (1M over %d pages of a %lld MiB file), page copied out: "
        "ours %.3f s, pread %.3f s, ratio %.3f (median of 5; pread/ours %.1fx)\n",
        static_cast<int>(set.size()), static_cast<long long>(mib), wo, wb, wo / wb, wb / wo);
    std::printf(
        "warm random 4 KiB page reads, two fields read in place: ours %.3f s, pread %.3f s, "
        "ratio %.3f (median of 5; pread/ours %.1fx)\n",
        wf, wb, wf / wb, wb / wf);
  }
  if (!cOurs.empty()) {
    const double co = Median(cOurs), cb = Median(cBase);
    std::vector<double> paired;
    for (size_t i = 0; i < cOurs.size(); ++i) paired.push_back(cOurs[i] / cBase[i]);
    std::printf(
        "cold sequential scan of %lld MiB: ours %.3f s, read() %.3f s, ratio %.2f (median of %d; "
        "min ours %.3f s, read() %.3f s, ratio %.2f; median of the rounds' ratios %.2f)\n",
        static_cast<long long>(mib), co, cb, co / cb, kColdRounds, bench::Min(cOurs),
        bench::Min(cBase), bench::Min(cOurs) / bench::Min(cBase), Median(paired));
    std::printf("cold sequential 8 KiB preads of %lld MiB: %.3f s, ratio to read() %.2f\n",
                static_cast<long long>(mib), Median(cTile), Median(cTile) / cb);
  }
  std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
