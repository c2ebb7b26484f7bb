// Cipher throughput on 8192-byte units (the page manager's tile size): our
// chained ciphers against the library's plain ECB over the same bytes with
// the same key, alternating, median of 5. The library's own CBC is printed as
// well: CBC enciphering is sequential block by block, so that is the floor
// any chaining can reach, while ECB may work on many blocks at once.
#include <gcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/dwCrypt.h"

using namespace tdb;

namespace {

using bench::Median;

constexpr size_t kUnit = 8192;
constexpr size_t kUnits = 2048;  // 16 MiB per sample
constexpr int kRounds = 5;

double Seconds(const std::function<void()>& F) {
  const auto t0 = std::chrono::steady_clock::now();
  F();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double MBps(double Sec) { return static_cast<double>(kUnit * kUnits) / 1e6 / Sec; }

struct Lib {
  gcry_cipher_hd_t ecb = nullptr, cbc = nullptr;
  size_t bs = 0;
  uint8_t iv[16] = {};
  Lib(int Algo, const uint8_t* Key) {
    bs = gcry_cipher_get_algo_blklen(Algo);
    gcry_cipher_open(&ecb, Algo, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_open(&cbc, Algo, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(ecb, Key, 16);
    gcry_cipher_setkey(cbc, Key, 16);
    gcry_cipher_encrypt(ecb, iv, bs, nullptr, 0);
  }
  ~Lib() {
    gcry_cipher_close(ecb);
    gcry_cipher_close(cbc);
  }
};

void Report(const char* Name, const char* Dir, double Ours, double Ecb, double Cbc) {
  std::printf(
      "%-8s %-9s: ours %7.1f MB/s, ECB %7.1f MB/s, library CBC %7.1f MB/s, "
      "ratio ours/ECB time %.2f, chaining overhead %+.1f %% vs ECB, %+.1f %% vs CBC "
      "(median of %d)\n",
      Name, Dir, MBps(Ours), MBps(Ecb), MBps(Cbc), Ours / Ecb, (Ours / Ecb - 1) * 100,
      (Ours / Cbc - 1) * 100, kRounds);
}

void BenchBlock(const char* Name, const TTdbEncryption& Ours, int Algo, const uint8_t* Key,
                std::vector<uint8_t>& Buf) {
  Lib lib(Algo, Key);
  std::vector<double> oe, od, ee, ed, ce, cd;
  for (int r = 0; r < kRounds; ++r) {
    oe.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u) Ours.EncryptBlock(&Buf[u * kUnit], kUnit);
    }));
    ee.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u)
        gcry_cipher_encrypt(lib.ecb, &Buf[u * kUnit], kUnit, nullptr, 0);
    }));
    ce.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u) {
        gcry_cipher_setiv(lib.cbc, lib.iv, lib.bs);
        gcry_cipher_encrypt(lib.cbc, &Buf[u * kUnit], kUnit, nullptr, 0);
      }
    }));
    od.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u) Ours.DecryptBlock(&Buf[u * kUnit], kUnit);
    }));
    ed.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u)
        gcry_cipher_decrypt(lib.ecb, &Buf[u * kUnit], kUnit, nullptr, 0);
    }));
    cd.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u) {
        gcry_cipher_setiv(lib.cbc, lib.iv, lib.bs);
        gcry_cipher_decrypt(lib.cbc, &Buf[u * kUnit], kUnit, nullptr, 0);
      }
    }));
  }
  Report(Name, "encipher", Median(oe), Median(ee), Median(ce));
  Report(Name, "decipher", Median(od), Median(ed), Median(cd));
}

}  // namespace

int main() {
  std::vector<uint8_t> buf(kUnit * kUnits);
  std::mt19937 rng(1);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());

  const std::u16string phrase = u"Benchmark-Kennwort";
  uint8_t key[16];
  PassPhraseKey(phrase, key);  // also initialises the library

  TTdbBlowfishEncryption bf(phrase);
  TTdbRijndaelEncryption aes(phrase);
  BenchBlock("Blowfish", bf, GCRY_CIPHER_BLOWFISH, key, buf);
  BenchBlock("AES-128", aes, GCRY_CIPHER_AES128, key, buf);

  // The Fast cipher has no library counterpart; it is set against the
  // library's fastest ECB here.
  TTdbFastEncryption fast(PassPhraseHash(phrase));
  Lib lib(GCRY_CIPHER_AES128, key);
  std::vector<double> fe, fd, ae;
  for (int r = 0; r < kRounds; ++r) {
    fe.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u) fast.EncryptBlock(&buf[u * kUnit], kUnit);
    }));
    ae.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u)
        gcry_cipher_encrypt(lib.ecb, &buf[u * kUnit], kUnit, nullptr, 0);
    }));
    fd.push_back(Seconds([&] {
      for (size_t u = 0; u < kUnits; ++u) fast.DecryptBlock(&buf[u * kUnit], kUnit);
    }));
  }
  std::printf(
      "Fast     encipher : ours %7.1f MB/s, AES ECB %7.1f MB/s, ratio %.2f (median of %d)\n",
      MBps(Median(fe)), MBps(Median(ae)), Median(fe) / Median(ae), kRounds);
  std::printf(
      "Fast     decipher : ours %7.1f MB/s, AES ECB %7.1f MB/s, ratio %.2f (median of %d)\n",
      MBps(Median(fd)), MBps(Median(ae)), Median(fd) / Median(ae), kRounds);
  return 0;
}
