/*
 * Tests the data file header codec. It covers the level 2-4 header written by BuildL24Header and
 * read by ReadL24Header, and the level 5-6 definition stream written by BuildDefinitionStream and
 * read by ReadDefinitionStream. It also covers turning an index specification into the 50-byte
 * record-id vector and back. SmallHeader builds one stored header per level. TTdbHeaderReader is
 * given a byte range and the code it throws as ETdbEngine when a read runs past those bytes, and
 * both readers are driven through it.
 */
#include "engine/table/TdbDataFileHeader.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

using namespace tdb;

namespace {

// A small table of Level: a RecordId, a string, a nullable number, an enum.
TTdbStoredHeader SmallHeader(int16_t Level) {
  TTdbColumnDefs defs;
  auto rid = CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, Level), 0);
  // The RecordId column's index specification names the column itself; the header's
  // RecordIdIndexSpec repeats it.
  static_cast<TTdbRecordIdColumnDef*>(rid.get())->IndexSpec = u"Id";
  defs.Add(std::move(rid));
  defs.Add(CreateStringColumnDef(u"Name", tctString, 20, false, u"", Level, 0));
  defs.Add(CreateColumnDef(u"Zahl", TTdbDataType::GetDataType(tctInt16, true, Level), cdoNullable));
  defs.Add(CreateColumnDef(u"Farbe",
                           TTdbDataType::GetEnumType(u"", {u"rot", u"blau"}, false, true, Level),
                           cdoNullable));
  // Record size and column count are taken from the definitions, so the header agrees with the
  // columns it lists.
  TTdbStoredHeader h;
  h.Level = Level;
  h.RecordSize = static_cast<uint16_t>(defs.GetRecordSize());
  h.ColumnCount = static_cast<uint16_t>(defs.Count());
  h.IndexNames = {u"NameIdx"};
  for (int32_t i = 0; i < defs.Count(); ++i) h.Columns.push_back(ToStored(*defs[i]));
  h.RecordIdIndexSpec = u"Id";
  // Only levels up to 4 carry a record-id vector, built from column 0's specification over the
  // stored columns.
  if (Level <= 4) {
    h.HasRecordIdVector = true;
    h.RecordIdVector = SpecToVector(h.Columns[0], h.Columns);
  }
  // From level 4 on, the header also carries a primary key P on Id.
  if (Level >= 4) h.Keys = {{true, u"P", u"Id"}};
  return h;
}

// Two bytes, low byte first, so a vector can be laid out field by field.
std::string Le16(uint16_t V) { return {static_cast<char>(V & 0xFF), static_cast<char>(V >> 8)}; }

std::vector<uint8_t> VectorOf(const std::string& S) { return {S.begin(), S.end()}; }

}  // namespace

// A header cut anywhere ends in the reader's reason, never in a read past the
// bytes it has; the whole header reads back as built.
TEST(DataFileHeader, CutHeadersEndInTheReadersReason) {
  // The file name is handed to every reader along with the bytes.
  const std::u16string file = u"t.dat";
  for (int16_t level = 2; level <= 6; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const TTdbStoredHeader built = SmallHeader(level);
    TdwCryptor none;
    // Levels up to 4 build the old header, through a cryptor with no key; the others build a
    // definition stream.
    const std::vector<uint8_t> bytes =
        level <= 4 ? BuildL24Header(built, none) : BuildDefinitionStream(built, u"");
    // Reads the first N bytes into H. Old headers throw code 2 when cut, definition streams 134.
    auto read = [&](size_t N, TTdbStoredHeader& H) {
      H.Level = level;
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(N));
      TTdbHeaderReader r(cut.data(), cut.size(), level <= 4 ? 2 : 134, file);
      if (level <= 4)
        ReadL24Header(r, H);
      else
        ReadDefinitionStream(r, H, u"");
    };
    // Every proper prefix, from no bytes up to one short of the whole, must throw with the level's
    // code; one that reads through is a failure.
    for (size_t n = 0; n < bytes.size(); ++n) {
      TTdbStoredHeader h;
      try {
        read(n, h);
        ADD_FAILURE() << "a header of " << n << " of " << bytes.size() << " bytes was read";
      } catch (const ETdbEngine& e) {
        EXPECT_EQ(e.FCode, level <= 4 ? 2 : 134) << n;
      }
    }
    TTdbStoredHeader h;
    // The uncut bytes must read back without an exception.
    read(bytes.size(), h);
    ASSERT_EQ(h.Columns.size(), built.Columns.size());
    for (size_t i = 0; i < h.Columns.size(); ++i)
      EXPECT_EQ(h.Columns[i].Name, built.Columns[i].Name);
    EXPECT_EQ(h.RecordSize, built.RecordSize);
    EXPECT_EQ(h.Keys, built.Keys);
    // Only the old header reports its own length, its index names and its record-id vector.
    if (level <= 4) {
      EXPECT_EQ(h.HeaderLength, static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(h.IndexNames, built.IndexNames);
      EXPECT_EQ(h.RecordIdVector, built.RecordIdVector);
    }
  }
}

// The record-id vector a column was read with is stored again unchanged only
// while it still describes the column's index over the columns at hand;
// otherwise a vector is built from the index text.
TEST(DataFileHeader, RecordIdVectorIsKeptWhileItDescribesTheIndex) {
  // Level 3, so the header carries a record-id vector and the columns are those of SmallHeader.
  const TTdbStoredHeader base = SmallHeader(3);
  // The Name and Id column sizes are written into the vectors, so they match the columns
  // unchanged.
  const uint16_t nameSize = static_cast<uint16_t>(base.Columns[1].Size);
  const uint16_t idSize = static_cast<uint16_t>(base.Columns[0].Size);
  // Name descending, then Id, unique.
  const std::string descending = Le16(0x8002) + Le16(nameSize) + std::string(1, tctString) +
                                 Le16(1) + Le16(idSize) + std::string(1, tctRecordId) +
                                 std::string(4, '\0') + "\xFF" + std::string(35, '\0');
  // Each vector string is exactly 50 bytes; for example, the calculated one is 2 + 2 + 1 + 12 +
  // 33.
  const std::string calculated = Le16(0xFFFF) + Le16(20) + std::string(1, tctString) +
                                 "\x0BUPPER(Name)" + std::string(33, '\0');
  const std::string beyond = Le16(9) + Le16(4) + std::string(1, tctInt16) + std::string(45, '\0');
  struct Case {
    const char* What;
    const std::string* Vector;
    std::function<void(std::vector<TTdbStoredColumn>&)> Change;
    bool Kept;
  };
  // The cases that keep a vector change nothing; the others change the specification, a column or
  // the vector's reach.
  auto none = [](std::vector<TTdbStoredColumn>&) {};
  const Case cases[] = {
      {"descending, unchanged", &descending, none, true},
      {"calculated, unchanged", &calculated, none, true},
      {"specification changed", &descending,
       [](std::vector<TTdbStoredColumn>& C) { C[0].IndexSpec = u"Zahl"; }, false},
      {"a level's column wider", &descending,
       [](std::vector<TTdbStoredColumn>& C) { C[1].Size += 10; }, false},
      {"a level's column of another type", &descending,
       [](std::vector<TTdbStoredColumn>& C) { C[1].Type = tctChar; }, false},
      {"calculated, expression changed", &calculated,
       [](std::vector<TTdbStoredColumn>& C) { C[0].IndexSpec = u"LOWER(Name)"; }, false},
      {"a column beyond the list", &beyond, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<TTdbStoredColumn> columns = base.Columns;
    // The fixed 50-byte form the vector is compared in.
    std::array<uint8_t, 50> v;
    std::copy(c.Vector->begin(), c.Vector->end(), v.begin());
    // The vector is attached to column 0 and its specification derived from it, as reading a
    // header does.
    columns[0].IndexVector = VectorOf(*c.Vector);
    columns[0].IndexSpec = VectorToSpec(v, columns);
    c.Change(columns);
    // SpecToVector returns the attached vector when it still fits the specification and columns;
    // otherwise it builds one from the specification text.
    const std::array<uint8_t, 50> stored = SpecToVector(columns[0], columns);
    if (c.Kept) {
      EXPECT_EQ(stored, v);
    } else {
      EXPECT_NE(stored, v);
      // Built anew: a plain level for every column the index text names,
      // or the RecordId column itself.
      EXPECT_NE(ReadLE16(stored.data()), 0xFFFF);
      EXPECT_EQ(ReadLE16(stored.data()) & 0x8000, 0);
    }
  }
}
