#pragma once
// Table encryption: the methods a table may be protected with, how a key text
// becomes a cipher object, and the cipher objects that encipher byte units in
// place.
//
// A unit (a record image, a blob block, an index tile) is enciphered on its
// own: nothing carries over from one unit to the next, and the output has the
// length of the input, so enciphered data takes the room of plain data.
//
// Thread safety: cipher objects may be used from several threads at once;
// a block cipher object serialises its calls. A TdwCryptor is configured and
// initialised by one thread before it is shared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tdb {

// The engine's internal method.
enum TdwEncryptionMethod : uint8_t {
  emNone = 0,
  emProtection = 1,  // password only, data stays plain
  emClassic1 = 2,    // Fast cipher keyed by the decimal code after the last ';'
  emClassic5 = 3,    // Fast cipher keyed by PassPhraseHash of the code after the last ';'
  emFast = 4,        // Fast cipher keyed by PassPhraseHash of the whole key
  emBlowfish = 5,
  emRijndael = 6,
};

// The method as the engine interface names it and as level 5 and 6 table
// headers store it in one byte.
enum TTdbEncryptionMethod : uint8_t {
  temDefault = 0,
  temNone = 1,
  temProtection = 2,
  temClassic = 3,
  temFastEncrypt = 4,
  temBlowfish = 5,
  temRijndael = 6,
};

// Interface method to internal method; temClassic means emClassic1 for tables
// of a level below 5 and emClassic5 from level 5 on. Out-of-range values give emNone.
TdwEncryptionMethod InternalEncryptionMethod(TTdbEncryptionMethod Method, int Level);

// The stored method byte of a level 5 or 6 header: its top bit is ignored and
// values outside 1..6 mean emNone. A stored 3 is emClassic5 (these levels only).
TdwEncryptionMethod EncryptionMethodFromByte(uint8_t Stored);

// Internal method to the interface method / stored byte: emNone 1,
// emProtection 2, both classic methods 3, emFast 4, emBlowfish 5, emRijndael 6;
// anything else 1.
uint8_t EncryptionMethodToByte(TdwEncryptionMethod Method);

// Texts that the password field of a level 4 and lower header holds for the
// strong methods.
inline constexpr char16_t kKeyTextFast[] = u"_en:td_";
inline constexpr char16_t kKeyTextBlowfish[] = u"_en:bf_";
inline constexpr char16_t kKeyTextRijndael[] = u"_en:rj_";

// The method of a level 1..4 table from its header's password field: one of
// the key texts above names its method, an empty field is emNone, and any
// other text is a password: emClassic1 below level 4 when Key (the key the
// application gives) contains ';', else emProtection.
TdwEncryptionMethod EncryptionMethodFromKeyText(const std::u16string& Field, int Level,
                                                const std::u16string& Key);

// The key text a level 4 and lower header holds for emFast, emBlowfish and
// emRijndael; empty for every other method.
std::u16string KeyTextOfMethod(TdwEncryptionMethod Method);

// 32-bit hash of a pass phrase over its UTF-16 code units. The empty text
// hashes to 0x3C0570EA.
uint32_t PassPhraseHash(const std::u16string& Text);

// MD5 of the pass phrase's UTF-16LE code units (no terminator): the 128-bit
// key of the Blowfish and AES methods.
void PassPhraseKey(const std::u16string& Text, uint8_t Key[16]);

// The text reversed with every character's bits inverted. Its own inverse.
std::string ScrambleText(const std::string& Text);
std::u16string ScrambleText(const std::u16string& Text);

// A cipher object: enciphers and deciphers one unit in place. Units of any
// length, 0 included, are accepted.
class TTdbEncryption {
 public:
  virtual ~TTdbEncryption() = default;
  virtual void EncryptBlock(uint8_t* Data, size_t Size) const = 0;
  virtual void DecryptBlock(uint8_t* Data, size_t Size) const = 0;
};

// Leaves data as it is (emNone, emProtection).
class TTdbNoEncryption : public TTdbEncryption {
 public:
  void EncryptBlock(uint8_t*, size_t) const override {}
  void DecryptBlock(uint8_t*, size_t) const override {}
};

// The byte-stream cipher of the Fast and classic methods, keyed by a 32-bit
// number. Stateless between units.
class TTdbFastEncryption : public TTdbEncryption {
 public:
  explicit TTdbFastEncryption(uint32_t Key) : FKey(Key) {}
  void EncryptBlock(uint8_t* Data, size_t Size) const override;
  void DecryptBlock(uint8_t* Data, size_t Size) const override;
  uint32_t Key() const { return FKey; }

 private:
  uint32_t FKey;
};

// A block cipher with a fixed key over whole blocks: independently
// (electronic code book) or chained from a given value (CBC). The unit
// handling of the cipher objects sits on top.
class TdwBlockCipher {
 public:
  enum class Algorithm { Blowfish, Aes128 };
  // Key length: 16 bytes for AES-128; for Blowfish any length the library
  // takes (tables use 16). Throws tdb::Exception when the key is refused.
  TdwBlockCipher(Algorithm Alg, const uint8_t* Key, size_t KeyLen);
  ~TdwBlockCipher();
  TdwBlockCipher(const TdwBlockCipher&) = delete;
  TdwBlockCipher& operator=(const TdwBlockCipher&) = delete;

  size_t BlockSize() const { return FBlockSize; }
  // Size must be a multiple of BlockSize, else tdb::Exception is raised and
  // Data is left as it was. Not safe for concurrent calls.
  void EncryptEcb(uint8_t* Data, size_t Size) const;
  void DecryptEcb(uint8_t* Data, size_t Size) const;
  // Standard CBC over whole blocks from the chaining value IV (BlockSize
  // bytes). Same conditions as the ECB calls.
  void EncryptCbc(uint8_t* Data, size_t Size, const uint8_t* IV) const;
  void DecryptCbc(uint8_t* Data, size_t Size, const uint8_t* IV) const;

 private:
  struct Handles;
  std::unique_ptr<Handles> FHandles;
  size_t FBlockSize;
};

// Block cipher in chaining mode: every unit starts from the same chaining
// value (the encryption of the all-zero block); whole blocks are chained as
// in CBC; a final partial block of r bytes is XORed with the first r bytes of
// the enciphered chaining value, in both directions.
class TTdbBlockCipherEncryption : public TTdbEncryption {
 public:
  void EncryptBlock(uint8_t* Data, size_t Size) const override;
  void DecryptBlock(uint8_t* Data, size_t Size) const override;

 protected:
  TTdbBlockCipherEncryption(TdwBlockCipher::Algorithm Alg, const std::u16string& PassPhrase);

 private:
  std::unique_ptr<TdwBlockCipher> FCipher;
  uint8_t FIV[16];           // encryption of the zero block
  mutable std::mutex FLock;  // the library's handles are not reentrant
};

// Blowfish, 64-bit blocks, key = MD5 of the pass phrase.
class TTdbBlowfishEncryption : public TTdbBlockCipherEncryption {
 public:
  explicit TTdbBlowfishEncryption(const std::u16string& PassPhrase);
};

// AES (Rijndael, 128-bit blocks), key = MD5 of the pass phrase.
class TTdbRijndaelEncryption : public TTdbBlockCipherEncryption {
 public:
  explicit TTdbRijndaelEncryption(const std::u16string& PassPhrase);
};

// The cipher of one table: method and key, and the cipher object made from
// them. Setting the method or the key only stores the value; Initialize makes
// the cipher object, which lives until Reset or destruction.
class TdwCryptor {
 public:
  TdwCryptor() = default;
  TdwCryptor(TdwEncryptionMethod Method, std::u16string Key)
      : FEncryptionMethod(Method), FKey(std::move(Key)) {}

  TdwEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TdwEncryptionMethod Method) { FEncryptionMethod = Method; }
  const std::u16string& Key() const { return FKey; }
  void SetKey(const std::u16string& Key) { FKey = Key; }

  // False when a method other than emNone is set and the key is empty, or
  // when no cipher object can be made (a classic code that is not a number);
  // otherwise keeps a new cipher object and returns true.
  bool Initialize();
  // A new cipher object for the current method and key, or null (emClassic1
  // whose code is not a 32-bit integer, a method other than emNone with an
  // empty key, an unknown method). Does not touch the kept object.
  std::unique_ptr<TTdbEncryption> CreateEncryption() const;
  // Frees the kept cipher object.
  void Reset() { FEncryption.reset(); }
  // The kept cipher object, or null before Initialize.
  TTdbEncryption* Encryption() const { return FEncryption.get(); }

  // The key contains ';'.
  bool CanBeClassic() const;
  // The password text a table header compares: emProtection the first 10
  // characters of the key; emClassic1 the part before the last ';' in upper
  // case, cut to 10 characters (throws tdb::Exception "Invalid Key" when
  // the key has no ';'); every other method the empty text.
  std::u16string GetPassword() const;

  // True when Other undoes the kept cipher object: 1000 little-endian 32-bit
  // integers are enciphered with the kept object (none: left as they are)
  // and deciphered with Other (null: left as they are) and must all come back.
  bool IsCorrectEncryption(const TTdbEncryption* Other) const;

  // One unit through the kept cipher object; nothing happens without one.
  void EncryptBlock(uint8_t* Data, size_t Size) const {
    if (FEncryption) FEncryption->EncryptBlock(Data, Size);
  }
  void DecryptBlock(uint8_t* Data, size_t Size) const {
    if (FEncryption) FEncryption->DecryptBlock(Data, Size);
  }

 private:
  TdwEncryptionMethod FEncryptionMethod = emNone;
  std::u16string FKey;
  std::unique_ptr<TTdbEncryption> FEncryption;
};

}  // namespace tdb
