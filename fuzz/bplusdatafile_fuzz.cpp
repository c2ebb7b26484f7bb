// Fuzzes opening a B+ data file and walking its records: forwards and
// backwards through the tree, every record read, the structure check, and an
// insert, a move and a delete on the result.
//
// The input is one option byte followed by the whole file. Bit 0 chooses the
// key the file is opened with (kKeys); bit 1 asks for the definition area to
// be enciphered with the file's method and that key before opening, so that
// seeds may carry their definition in plain text and mutations reach the
// definition reader behind the signature. Every outcome must be a return or
// an engine error; crashes, hangs, sanitizer reports and huge allocations are
// findings.
//
// Seeds: run once with TDB_BPLUS_SEEDS=<dir> to write a tree of height 4,
// plain and enciphered with Blowfish and AES, into <dir>.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/index/TdbBPlusTree.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBPlusDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "fuzz/FuzzSupport.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

const std::u16string kKeys[2] = {u"schluessel", u""};
constexpr uint8_t kEncipherDefinition = 0x02;

void CipherDefinition(std::string& File, const std::u16string& Key, bool Encipher) {
  if (File.size() < static_cast<size_t>(kTdbBPlusDefinitionOffset)) return;
  auto* b = reinterpret_cast<uint8_t*>(File.data());
  const size_t length = std::min<size_t>(ReadLE32(b + kTdbBPlusDefinitionLengthOffset),
                                         File.size() - kTdbBPlusDefinitionOffset);
  TdwCryptor c(EncryptionMethodFromByte(b[10]), Key);
  if (!c.Initialize()) return;
  if (Encipher)
    c.EncryptBlock(b + kTdbBPlusDefinitionOffset, length);
  else
    c.DecryptBlock(b + kTdbBPlusDefinitionOffset, length);
}

void WriteSeeds(const std::string& Dir) {
  fuzz::ProcessFolder folder("bplus-seeds");
  const TdwEncryptionMethod methods[3] = {emNone, emBlowfish, emRijndael};
  for (const TdwEncryptionMethod m : methods) {
    const std::string path = folder.Path + "/t.tdbt";
    std::remove(path.c_str());
    TdwOSFileSystem fs;
    TTdbColumnDefs defs;
    defs.Add(CreateColumnDef(u"_XXX", TTdbDataType::GetDataType(tctRecordId, false, 6), 0));
    defs.Add(CreateStringColumnDef(u"Name", tctString, 994, false, u"", 6, 0));
    defs.Add(CreateColumnDef(u"Zahl", TTdbDataType::GetDataType(tctInt16, true, 6), cdoNullable));
    TdwCryptor c(m, m == emNone ? u"" : kKeys[0]);
    TTdbBPlusDataFile f(nullptr, &fs, plat::FromUtf8(path));
    f.IndexNames() = {u"I1"};
    if (f.NewFile(6, m == emNone ? nullptr : &c, 10, u"", {}, defs, {}, {}, {}) != 0) continue;
    std::vector<uint8_t> rec(f.RecordSize(), 0x41);
    for (int32_t id = 1; id <= 60; ++id) {
      WriteLE32(rec.data(), static_cast<uint32_t>(id * 3));
      f.InsertRecord(rec.data());
    }
    for (int32_t id = 6; id <= 180; id += 15) f.DeleteRecord(id);
    f.Flush();
    f.Close();
    std::string b = fuzz::ReadAll(path);
    const std::string name = m == emNone ? "plain" : m == emBlowfish ? "blowfish" : "aes";
    fuzz::WriteAll(Dir + "/" + name, std::string(1, '\0') + b);
    if (m != emNone) {
      CipherDefinition(b, kKeys[0], false);
      fuzz::WriteAll(Dir + "/" + name + "-plaindef", std::string(1, kEncipherDefinition) + b);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TDB_BPLUS_SEEDS")) WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  static fuzz::ProcessFolder folder("bplus-fuzz");
  const uint8_t options = Data[0];
  const std::u16string& key = kKeys[options & 1];
  std::string file(reinterpret_cast<const char*>(Data + 1), Size - 1);
  if (options & kEncipherDefinition) CipherDefinition(file, key, true);
  const std::string path = folder.Path + "/t.tdbt";
  fuzz::WriteAll(path, file);

  TdwOSFileSystem fs;
  TdwCryptor cryptor(emNone, key);
  TTdbBPlusDataFile f(nullptr, &fs, plat::FromUtf8(path));
  int32_t capacity = 0;
  std::u16string collation;
  TTdbUserTypes types;
  TTdbColumnDefs columns;
  TTdbCheckDefs checks;
  TTdbKeyDefs keys;
  TTdbForeignKeyDefs fks;
  try {
    f.Open(false, true, &cryptor, capacity, collation, types, columns, checks, keys, fks);
  } catch (const ETdbEngine&) {
    f.Close();
    return 0;
  }
  std::vector<uint8_t> rec(f.RecordSize());
  int32_t steps = 0;
  for (int32_t n = f.GetFirstRecordNo(); n > 0 && steps < 200; n = f.GetNextRecordNo(n), ++steps) {
    if (f.ReadRecord(n, rec.data()) < 0) break;
    for (int32_t i = 0; i < columns.Count(); ++i) {
      TTdbDataValue v;
      columns[i]->SetReference(v, rec.data());
      try {
        if (!columns[i]->DataType->IsNull(v)) columns[i]->DataType->ConvertToString(v);
      } catch (const ETdbEngine&) {
      }
    }
  }
  steps = 0;
  for (int32_t n = f.GetLastRecordNo(); n > 0 && steps < 200; n = f.GetPrevRecordNo(n), ++steps) {
  }
  f.CheckTree();
  try {
    f.ReadIndexNames();
    f.ObtainNewRecordId();
  } catch (const ETdbEngine&) {
  }
  // Changes on whatever the file holds end in a result, never a crash.
  std::fill(rec.begin(), rec.end(), 0x42);
  WriteLE32(rec.data(), 1000001);
  if (f.InsertRecord(rec.data()) > 0) {
    WriteLE32(rec.data(), 7);
    f.WriteRecord(1000001, rec.data());
    f.DeleteRecord(7);
  }
  const int32_t first = f.GetFirstRecordNo();
  if (first > 0) f.DeleteRecord(first);
  f.Flush();
  f.Close();
  return 0;
}
