#pragma once
// The dictionary of a full-text index over a stored table: words in the
// table's first column (String or WideString), found through an index on
// that column. A word's identifier is its row's record id when the table has
// a RecordId column, else its record number.
//
// Errors: the constructor's Open returns 0 or minus a reason (the table's
// own, or 6 when no index serves the word column); Append returns minus the
// table's reason. Words longer than the column are cut to its length.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/index/TdbFullTextIndex.h"

namespace tdb {

class TTdbBaseTable;

class TTdbTableDictionary : public TTdbFullTextDictionary {
 public:
  // Table is not owned and must be open and set up; OwnedTable, when given,
  // is the same table and is closed and freed with the dictionary.
  TTdbTableDictionary(TTdbBaseTable& Table, std::unique_ptr<TTdbBaseTable> OwnedTable = nullptr);
  ~TTdbTableDictionary() override;

  // Finds the index on the word column: 0, or -6 when there is none.
  int16_t Bind();
  TTdbBaseTable& Table() { return FTable; }
  int16_t WordIndexNo() const { return FWordIndexNo; }

  bool Wide() override { return FWide; }
  uint32_t LocaleId() override { return FLocaleId; }
  TStrCmpOptions Options() override { return FOptions; }
  int16_t BeginWrite() override;
  void EndWrite() override;
  int16_t BeginRead() override;
  void EndRead() override;
  int32_t Lookup(const std::u16string& Word) override;
  int32_t Append(const std::u16string& Word) override;
  void Scan(const std::u16string& From,
            const std::function<bool(const std::u16string& Word, int32_t Id)>& Visit) override;

 private:
  int32_t IdOf(int32_t RecNo, const uint8_t* Record);
  void PutWord(const std::u16string& Word);
  std::u16string WordOf(const uint8_t* Record);

  TTdbBaseTable& FTable;
  std::unique_ptr<TTdbBaseTable> FOwned;
  int16_t FWordIndexNo = -1;
  bool FWide = false;
  uint32_t FLocaleId = 0;
  TStrCmpOptions FOptions = 0;
  int32_t FMaxLength = 0;
  std::vector<uint8_t> FRecord;
};

}  // namespace tdb
