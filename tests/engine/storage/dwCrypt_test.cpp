/*
 * Checks the storage encryption layer against independent references. It covers the pass-phrase
 * hash, the MD5-derived 16-byte key and the self-inverse text scramble, then the mappings between
 * interface methods, stored header bytes and the marker texts in old password fields. The ECB
 * block layer is checked against known-answer vectors, and the chained per-unit encryption is
 * compared with a block-by-block reference built on that layer. The fast cipher must round-trip
 * and must reject wrong keys. TdwCryptor must choose and build the right cipher from a method and
 * key text.
 */
#include "engine/storage/dwCrypt.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/TdbCommon.h"

namespace tdb {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two hex digits per byte; an odd trailing digit is dropped, and std::stoi throws on a
// non-hex pair.
Bytes FromHex(const std::string& Hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < Hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(Hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Seeded, so the same n and Seed always give the same bytes in every run.
Bytes RandomBytes(size_t n, uint32_t Seed) {
  std::mt19937 rng(Seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Uses libgcrypt's one-shot MD5 as a reference independent of the engine's own key code.
Bytes Md5(const Bytes& In) {
  Bytes out(16);
  gcry_md_hash_buffer(GCRY_MD_MD5, out.data(), In.data(), In.size());
  return out;
}

// ---- Hash and key derivation ------------------------------------------------

TEST(PassPhraseHash, KnownValues) {
  // Hand-computed: odd positions add c << 16, even positions add c, then
  // the value rotates right by 8.
  const struct {
    std::u16string text;
    uint32_t hash;
  } cases[] = {
      {u"", 0x3C0570EA},
      {u"A", 0xEA3C4670},
      {u"AB", 0xB2EA3C46},
      {std::u16string(1, char16_t(0xFFFF)), 0xEA3C0470},  // the sum wraps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PassPhraseHash(c.text), c.hash) << "text length " << c.text.size();
  }
}

// Each code unit contributes its low byte and then its high byte; for example, U+20AC gives AC 20.
TEST(PassPhraseKey, IsMd5OfUtf16LittleEndianCodeUnits) {
  const struct {
    std::u16string text;
    Bytes bytes;
  } cases[] = {
      {u"", {}},
      {u"abc", {'a', 0, 'b', 0, 'c', 0}},
      {u"\u00e4\u20ac", {0xE4, 0x00, 0xAC, 0x20}},
  };
  for (const auto& c : cases) {
    uint8_t key[16];
    PassPhraseKey(c.text, key);
    EXPECT_EQ(Bytes(key, key + 16), Md5(c.bytes)) << "text length " << c.text.size();
  }
  // Pins the reference MD5 of empty input to a fixed digest, so a broken reference cannot agree
  // with a broken PassPhraseKey.
  EXPECT_EQ(Md5({}), FromHex("d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(ScrambleText, ReversesAndInvertsBitsAndUndoesItself) {
  // "ab\x01" is reversed to 01 62 61, and inverting each byte gives FE 9D 9E.
  EXPECT_EQ(ScrambleText(std::string("ab\x01")), std::string("\xFE\x9D\x9E"));
  // Works on 16-bit units: 'a' and 0x20AC are reversed and inverted to 0xDF53 and 0xFF9E.
  EXPECT_EQ(ScrambleText(std::u16string(u"a\u20ac")),
            (std::u16string{char16_t(0xDF53), char16_t(0xFF9E)}));
  EXPECT_EQ(ScrambleText(std::u16string(1, u'\0')), std::u16string(1, char16_t(0xFFFF)));
  // Applying the scramble twice must restore the input.
  for (const std::string s : {"", "x", "Geheim;123", "\xFF\x00\x80"}) {
    EXPECT_EQ(ScrambleText(ScrambleText(s)), s);
  }
}

// ---- Methods ------------------------------------------------------------------

TEST(EncryptionMethod, InterfaceMethodMapsToInternalByLevel) {
  const struct {
    TTdbEncryptionMethod tem;
    // The two columns differ only for temClassic, which gives emClassic1 at level 4 and emClassic5
    // at level 5.
    TdwEncryptionMethod low, high;  // level 4, level 5
  } cases[] = {
      {temDefault, emNone, emNone},
      {temNone, emNone, emNone},
      {temProtection, emProtection, emProtection},
      {temClassic, emClassic1, emClassic5},
      {temFastEncrypt, emFast, emFast},
      {temBlowfish, emBlowfish, emBlowfish},
      {temRijndael, emRijndael, emRijndael},
      {static_cast<TTdbEncryptionMethod>(7), emNone, emNone},
  };
  // Level 6 must give the same method as level 5. The out-of-range value 7 maps to emNone.
  for (const auto& c : cases) {
    EXPECT_EQ(InternalEncryptionMethod(c.tem, 4), c.low) << int(c.tem);
    EXPECT_EQ(InternalEncryptionMethod(c.tem, 5), c.high) << int(c.tem);
    EXPECT_EQ(InternalEncryptionMethod(c.tem, 6), c.high) << int(c.tem);
  }
}

TEST(EncryptionMethod, StoredByteIgnoresTopBitAndDefaultsToNone) {
  const struct {
    uint8_t stored;
    TdwEncryptionMethod method;
  } cases[] = {
      {0, emNone},        {1, emNone},        {2, emProtection}, {3, emClassic5}, {4, emFast},
      {5, emBlowfish},    {6, emRijndael},    {7, emNone},       {0x80, emNone},  {0x81, emNone},
      {0x85, emBlowfish}, {0x86, emRijndael}, {0xFF, emNone},    {0x46, emNone},
  };
  // The top bit is dropped before lookup: 0x85 reads as 5, emBlowfish. Any remaining value outside
  // 2 to 6, including 0x46, gives emNone.
  for (const auto& c : cases)
    EXPECT_EQ(EncryptionMethodFromByte(c.stored), c.method) << int(c.stored);

  // emNone is stored as 1, not 0. Both classic variants are stored as 3, so emClassic1 reads back
  // as emClassic5. An unknown method is stored as 1.
  const struct {
    TdwEncryptionMethod method;
    uint8_t stored;
  } back[] = {
      {emNone, 1}, {emProtection, 2}, {emClassic1, 3}, {emClassic5, 3},
      {emFast, 4}, {emBlowfish, 5},   {emRijndael, 6}, {static_cast<TdwEncryptionMethod>(42), 1},
  };
  for (const auto& c : back) EXPECT_EQ(EncryptionMethodToByte(c.method), c.stored) << int(c.method);
}

TEST(EncryptionMethod, OldHeadersTellTheMethodByTheirPasswordField) {
  const struct {
    std::u16string field;
    int level;
    std::u16string key;
    TdwEncryptionMethod method;
  } cases[] = {
      {u"", 4, u"", emNone},
      {u"_en:td_", 4, u"x", emFast},
      {u"_en:bf_", 3, u"x", emBlowfish},
      {u"_en:rj_", 2, u"x", emRijndael},
      {u"GEHEIM", 3, u"geheim;12", emClassic1},
      {u"GEHEIM", 3, u"geheim", emProtection},
      {u"geheim", 4, u"geheim;12", emProtection},  // level 4 has no classic
      {u"_EN:TD_", 4, u"x", emProtection},         // the texts are exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncryptionMethodFromKeyText(c.field, c.level, c.key), c.method)
        << "level " << c.level;
  }
  // KeyTextOfMethod and EncryptionMethodFromKeyText round-trip for the three marked ciphers;
  // protection and classic have no marker text.
  for (auto m : {emFast, emBlowfish, emRijndael}) {
    EXPECT_EQ(EncryptionMethodFromKeyText(KeyTextOfMethod(m), 4, u"k"), m);
  }
  EXPECT_TRUE(KeyTextOfMethod(emProtection).empty());
  EXPECT_TRUE(KeyTextOfMethod(emClassic1).empty());
}

// ---- Block layer: published known-answer vectors ------------------------------

struct Kat {
  TdwBlockCipher::Algorithm alg;
  const char* key;
  const char* plain;
  const char* cipher;
};

const Kat kKats[] = {
    // Blowfish, Schneier's ECB vectors.
    {TdwBlockCipher::Algorithm::Blowfish, "0000000000000000", "0000000000000000",
     "4EF997456198DD78"},
    {TdwBlockCipher::Algorithm::Blowfish, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF",
     "51866FD5B85ECB8A"},
    {TdwBlockCipher::Algorithm::Blowfish, "3000000000000000", "1000000000000001",
     "7D856F9A613063F2"},
    {TdwBlockCipher::Algorithm::Blowfish, "0123456789ABCDEF", "1111111111111111",
     "61F9C3802281B096"},
    {TdwBlockCipher::Algorithm::Blowfish, "FEDCBA9876543210", "0123456789ABCDEF",
     "0ACEAB0FC6A0A28D"},
    {TdwBlockCipher::Algorithm::Blowfish, "7CA110454A1A6E57", "01A1D6D039776742",
     "59C68245EB05282B"},
    // Blowfish with a 128-bit key, as the tables use it.
    {TdwBlockCipher::Algorithm::Blowfish, "F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210",
     "93142887EE3BE15C"},
    // AES-128, FIPS-197 appendices B and C.1.
    {TdwBlockCipher::Algorithm::Aes128, "2B7E151628AED2A6ABF7158809CF4F3C",
     "3243F6A8885A308D313198A2E0370734", "3925841D02DC09FBDC118597196A0B32"},
    {TdwBlockCipher::Algorithm::Aes128, "000102030405060708090A0B0C0D0E0F",
     "00112233445566778899AABBCCDDEEFF", "69C4E0D86A7B0430D8CDB78070B4C55A"},
};

// The plain text is exactly one block, 8 bytes for Blowfish and 16 for AES. Each block is
// enciphered in place and then deciphered back.
TEST(BlockCipher, PublishedVectorsEncipherAndDecipher) {
  for (const auto& k : kKats) {
    const Bytes key = FromHex(k.key), plain = FromHex(k.plain), cipher = FromHex(k.cipher);
    TdwBlockCipher c(k.alg, key.data(), key.size());
    ASSERT_EQ(c.BlockSize(), plain.size());
    Bytes buf = plain;
    c.EncryptEcb(buf.data(), buf.size());
    EXPECT_EQ(buf, cipher) << "key " << k.key;
    c.DecryptEcb(buf.data(), buf.size());
    EXPECT_EQ(buf, plain) << "key " << k.key;
  }
}

TEST(BlockCipher, RefusedKeyOrPartialBlockRaises) {
  const Bytes key(16, 0);
  // A 15-byte key is not accepted for AES-128.
  EXPECT_THROW(TdwBlockCipher(TdwBlockCipher::Algorithm::Aes128, key.data(), 15), Exception);
  TdwBlockCipher bf(TdwBlockCipher::Algorithm::Blowfish, key.data(), key.size());
  // 12 bytes is not a whole number of 8-byte Blowfish blocks.
  Bytes data(12, 0x11);
  const uint8_t iv[8] = {};
  EXPECT_THROW(bf.EncryptEcb(data.data(), data.size()), Exception);
  EXPECT_THROW(bf.EncryptCbc(data.data(), data.size(), iv), Exception);
  // Both calls throw before touching the buffer, so the data stays unchanged.
  EXPECT_EQ(data, Bytes(12, 0x11));
}

// ---- Chaining -------------------------------------------------------------------

// The chaining written out block by block on top of the ECB layer.
Bytes ReferenceChain(TdwBlockCipher::Algorithm Alg, const std::u16string& Phrase, Bytes Data) {
  // Uses the same MD5 key and the same IV, the enciphered zero block, that the engine's chaining
  // is expected to use.
  uint8_t key[16];
  PassPhraseKey(Phrase, key);
  TdwBlockCipher c(Alg, key, 16);
  const size_t bs = c.BlockSize();
  Bytes chain(bs, 0);
  c.EncryptEcb(chain.data(), bs);  // IV
  size_t off = 0;
  // CBC over whole blocks; afterwards chain holds the last cipher block, or the IV if there was
  // none.
  for (; off + bs <= Data.size(); off += bs) {
    for (size_t i = 0; i < bs; ++i) Data[off + i] ^= chain[i];
    c.EncryptEcb(&Data[off], bs);
    chain.assign(Data.begin() + off, Data.begin() + off + bs);
  }
  // The tail is XORed with E(chain). For a 17-byte AES unit, one block is chained and byte 16 is
  // XORed with E of that cipher block; an empty unit comes back empty.
  c.EncryptEcb(chain.data(), bs);
  for (size_t i = 0; off + i < Data.size(); ++i) Data[off + i] ^= chain[i];
  return Data;
}

TEST(BlockChaining, BlowfishShortUnitsAreOneBlockAndXorTail) {
  const std::u16string phrase = u"Kennwort";
  uint8_t key[16];
  PassPhraseKey(phrase, key);
  TdwBlockCipher bf(TdwBlockCipher::Algorithm::Blowfish, key, 16);
  uint8_t iv[8] = {};
  // Builds the IV independently so the expected bytes do not come from the class under test.
  bf.EncryptEcb(iv, 8);

  TTdbBlowfishEncryption enc(phrase);
  const Bytes plain10 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  // 10 bytes: C = E(P[0..8) ^ IV), then the 2 tail bytes XORed with E(C).
  Bytes unit = plain10;
  enc.EncryptBlock(unit.data(), unit.size());
  uint8_t c[8];
  for (int i = 0; i < 8; ++i) c[i] = plain10[i] ^ iv[i];
  bf.EncryptEcb(c, 8);
  EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 8), Bytes(c, c + 8));
  uint8_t ec[8];
  std::memcpy(ec, c, 8);
  bf.EncryptEcb(ec, 8);
  EXPECT_EQ(unit[8], plain10[8] ^ ec[0]);
  EXPECT_EQ(unit[9], plain10[9] ^ ec[1]);
  // Deciphering the 10-byte unit must restore all of it, including the 2 XORed tail bytes.
  enc.DecryptBlock(unit.data(), unit.size());
  EXPECT_EQ(unit, plain10);

  // 5 bytes: only XORed with E(IV).
  Bytes five(plain10.begin(), plain10.begin() + 5);
  enc.EncryptBlock(five.data(), five.size());
  uint8_t eiv[8];
  std::memcpy(eiv, iv, 8);
  bf.EncryptEcb(eiv, 8);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(five[i], plain10[i] ^ eiv[i]) << i;
}

TEST(BlockChaining, EveryUnitStartsAfreshAndRoundTrips) {
  // Sizes around the block sizes and around the decipher chunk of 1024.
  const size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 1016, 1024, 1025, 1032, 2051, 4000, 8192};
  // Both chained ciphers are checked, with Blowfish's 8-byte and AES's 16-byte blocks.
  for (auto alg : {TdwBlockCipher::Algorithm::Blowfish, TdwBlockCipher::Algorithm::Aes128}) {
    const std::u16string phrase = u"\u00dcberweisung 2024";
    std::unique_ptr<TTdbEncryption> enc;
    if (alg == TdwBlockCipher::Algorithm::Blowfish)
      enc = std::make_unique<TTdbBlowfishEncryption>(phrase);
    else
      enc = std::make_unique<TTdbRijndaelEncryption>(phrase);
    for (size_t n : sizes) {
      const Bytes plain = RandomBytes(n, static_cast<uint32_t>(n));
      // Every size is compared with the block-by-block reference before the round trip is checked.
      const Bytes expected = ReferenceChain(alg, phrase, plain);
      // Twice in a row: nothing may carry over from the previous unit.
      for (int round = 0; round < 2; ++round) {
        Bytes unit = plain;
        enc->EncryptBlock(unit.data(), unit.size());
        EXPECT_EQ(unit, expected) << "size " << n << " round " << round;
        enc->DecryptBlock(unit.data(), unit.size());
        EXPECT_EQ(unit, plain) << "size " << n << " round " << round;
      }
    }
  }
}

TEST(BlockChaining, OneObjectServesSeveralThreads) {
  TTdbRijndaelEncryption enc(u"geteilt");
  const Bytes plain = RandomBytes(8192, 7);
  Bytes expected = plain;
  // The expected output is computed once on a single thread before any threads start.
  enc.EncryptBlock(expected.data(), expected.size());
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread counts mismatches in its own slot of bad, so no two threads write the same int.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        Bytes unit = plain;
        enc.EncryptBlock(unit.data(), unit.size());
        if (unit != expected) ++bad[t];
        enc.DecryptBlock(unit.data(), unit.size());
        if (unit != plain) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// ---- Fast cipher ----------------------------------------------------------------

TEST(FastCipher, RoundTripsAndWrongKeyFailsForSampledLengths) {
  // The wrong keys differ from the right one only in the lowest bit or only in the top bit.
  const TTdbFastEncryption right(0x12345678), wrongLow(0x12345679), wrongHigh(0x92345678);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 300; ++n) lengths.push_back(n);
  // Every length from 1 to 300 is tried, then every 977th up to 65535.
  for (size_t n = 301; n < 65535; n += 977) lengths.push_back(n);
  lengths.push_back(8192);
  lengths.push_back(65535);
  for (size_t n : lengths) {
    const Bytes plain = RandomBytes(n, static_cast<uint32_t>(n) * 31);
    Bytes unit = plain;
    right.EncryptBlock(unit.data(), n);
    // Only units of 4 bytes or more are required to change under encryption.
    if (n >= 4) {
      EXPECT_NE(unit, plain) << "length " << n;
    }
    const Bytes cipher = unit;
    right.DecryptBlock(unit.data(), n);
    ASSERT_EQ(unit, plain) << "length " << n;
    // Deciphering with either wrong key must not give back the plain text.
    for (const auto* wrong : {&wrongLow, &wrongHigh}) {
      unit = cipher;
      wrong->DecryptBlock(unit.data(), n);
      EXPECT_NE(unit, plain) << "length " << n << " key " << std::hex << wrong->Key();
    }
  }
}

TEST(FastCipher, OutputIsStableAcrossVersions) {
  // Pins this engine's variant: files written earlier must keep opening.
  Bytes unit = {'T', 'e', 's', 's', 'a', 'r', 'o', 0, 1, 2, 0xFF, 0x80};
  // The key is the pass-phrase hash of the text, as the emFast cryptor builds it.
  TTdbFastEncryption(PassPhraseHash(u"geheim")).EncryptBlock(unit.data(), unit.size());
  EXPECT_EQ(unit, FromHex("5BDD4A610B464975ABD228F2"));
}

TEST(FastCipher, UnitsOf64KiBAndMoreAreEncipheredWhole) {
  const TTdbFastEncryption fast(0xCAFEBABE);
  for (size_t n : {size_t{65536}, size_t{65536 + 4096}}) {
    const Bytes plain(n, 0x5A);
    Bytes unit = plain;
    fast.EncryptBlock(unit.data(), n);
    size_t same = 0;
    for (size_t i = 0; i < n; ++i) same += unit[i] == plain[i];
    // With a uniform 0x5A input, fewer than 1/64 of the bytes may come out unchanged.
    EXPECT_LT(same, n / 64) << "length " << n;  // about n/256 by chance
    fast.DecryptBlock(unit.data(), n);
    EXPECT_EQ(unit, plain) << "length " << n;
  }
  uint8_t none = 0;
  // A zero-length unit must be accepted without touching the byte.
  fast.EncryptBlock(&none, 0);  // an empty unit is accepted
}

// ---- Cryptor --------------------------------------------------------------------

Bytes Enciphered(const TTdbEncryption& E, size_t n = 64) {
  Bytes b = RandomBytes(n, 99);
  E.EncryptBlock(b.data(), b.size());
  return b;
}

TEST(Cryptor, InitializeMakesTheCipherOfMethodAndKey) {
  const struct {
    TdwEncryptionMethod method;
    std::u16string key;
    bool ok;
    uint32_t fastKey;  // for the Fast-based methods
  } cases[] = {
      {emNone, u"", true, 0},
      {emNone, u"ignored", true, 0},
      {emProtection, u"", false, 0},
      {emProtection, u"geheim", true, 0},
      {emClassic1, u"geheim;123", true, 123},
      {emClassic1, u"a;b;-1", true, 0xFFFFFFFF},
      {emClassic1, u"geheim;2147483647", true, 0x7FFFFFFF},
      {emClassic1, u"geheim;2147483648", false, 0},
      {emClassic1, u"geheim;12a", false, 0},
      {emClassic1, u"geheim;", false, 0},
      {emClassic1, u"geheim", false, 0},
      {emClassic5, u"geheim;Code", true, PassPhraseHash(u"Code")},
      {emClassic5, u"x;y;Code", true, PassPhraseHash(u"Code")},
      {emFast, u"geheim;Code", true, PassPhraseHash(u"geheim;Code")},
      {emFast, u"", false, 0},
      {emBlowfish, u"", false, 0},
      {emBlowfish, u"geheim", true, 0},
      {emRijndael, u"geheim", true, 0},
      {static_cast<TdwEncryptionMethod>(9), u"geheim", false, 0},
  };
  const Bytes plain = RandomBytes(64, 99);
  for (const auto& c : cases) {
    TdwCryptor cr(c.method, c.key);
    ASSERT_EQ(cr.Initialize(), c.ok) << int(c.method) << " key length " << c.key.size();
    // Initialize's result and the presence of a cipher must agree in every case.
    ASSERT_EQ(cr.Encryption() != nullptr, c.ok);
    if (!c.ok) continue;
    Bytes got = plain;
    cr.EncryptBlock(got.data(), got.size());
    // emNone and emProtection pass data through unchanged. The default branch covers emClassic1,
    // emClassic5 and emFast through the expected fast key.
    switch (c.method) {
      case emNone:
      case emProtection:
        EXPECT_EQ(got, plain);
        break;
      case emBlowfish:
        EXPECT_EQ(got, Enciphered(TTdbBlowfishEncryption(c.key)));
        break;
      case emRijndael:
        EXPECT_EQ(got, Enciphered(TTdbRijndaelEncryption(c.key)));
        break;
      default:
        EXPECT_EQ(got, Enciphered(TTdbFastEncryption(c.fastKey))) << "key length " << c.key.size();
    }
    // Reset drops the cipher that Initialize built.
    cr.Reset();
    EXPECT_EQ(cr.Encryption(), nullptr);
  }
}

TEST(Cryptor, PasswordTextOfTheHeader) {
  const struct {
    TdwEncryptionMethod method;
    std::u16string key, password;
  } cases[] = {
      {emProtection, u"abcdefghijkl", u"abcdefghij"},
      {emProtection, u"Kurz", u"Kurz"},
      {emClassic1, u"geheim;123", u"GEHEIM"},
      {emClassic1, u"ab;cd;123", u"AB;CD"},  // split at the last ';'
      {emClassic1, u"abcdefghijklmn;1", u"ABCDEFGHIJ"},
      {emClassic1, u"\u00e4rger;1", u"\u00c4RGER"},
      {emClassic5, u"geheim;123", u""},
      {emFast, u"geheim", u""},
      {emBlowfish, u"geheim", u""},
      {emNone, u"geheim", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TdwCryptor(c.method, c.key).GetPassword(), c.password) << int(c.method);
  }
  try {
    TdwCryptor(emClassic1, u"ohneCode").GetPassword();
    FAIL() << "a classic key without ';' must raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid Key");
  }
  // A key with ';' can be classic and one without cannot.
  EXPECT_TRUE(TdwCryptor(emFast, u"a;b").CanBeClassic());
  EXPECT_FALSE(TdwCryptor(emFast, u"ab").CanBeClassic());
}

TEST(Cryptor, IsCorrectEncryptionOnlyForTheSameCipherAndKey) {
  // Builds the other cipher through a separate cryptor, so the comparison is between two
  // independent objects.
  auto made = [](TdwEncryptionMethod m, const std::u16string& k) {
    TdwCryptor c(m, k);
    return c.CreateEncryption();
  };
  const struct {
    TdwEncryptionMethod m1;
    std::u16string k1;
    TdwEncryptionMethod m2;
    std::u16string k2;
    bool same;
  } cases[] = {
      {emBlowfish, u"Kennwort", emBlowfish, u"Kennwort", true},
      {emBlowfish, u"Kennwort", emRijndael, u"Kennwort", false},
      {emBlowfish, u"Kennwort", emBlowfish, u"kennwort", false},
      {emRijndael, u"Kennwort", emRijndael, u"Kennwort", true},
      {emFast, u"Kennwort", emFast, u"Kennwort", true},
      {emFast, u"Kennwort", emFast, u"Kennwort2", false},
      {emFast, u"Kennwort", emNone, u"", false},
      {emNone, u"", emProtection, u"x", true},
  };
  for (const auto& c : cases) {
    TdwCryptor cr(c.m1, c.k1);
    ASSERT_TRUE(cr.Initialize());
    const auto other = made(c.m2, c.k2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(cr.IsCorrectEncryption(other.get()), c.same) << int(c.m1) << " vs " << int(c.m2);
  }
  // No kept cipher and no other cipher: plain on both sides.
  EXPECT_TRUE(TdwCryptor().IsCorrectEncryption(nullptr));
  TdwCryptor bf(emBlowfish, u"Kennwort");
  ASSERT_TRUE(bf.Initialize());
  // A cryptor holding a Blowfish cipher does not match a unit without a cipher.
  EXPECT_FALSE(bf.IsCorrectEncryption(nullptr));
}

}  // namespace
}  // namespace tdb
