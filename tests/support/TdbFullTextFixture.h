#pragma once
// Full-text index files laid out byte by byte from a plain description, for
// tests that make the engine read index files it did not write itself.
//
// The builder knows the file on its own: page 0 with the magic number, the
// table level, the classic B-tree header, the column list, the separators,
// the dictionary's name and the auto-insert flag; the entries (record
// number, word identifier, frequency, column mask) in the tree's node pages.
// It shares no code with the engine's full-text index or trees.
//
// The tree is built whole, not by inserts: all leaves on one level, entries
// spread evenly over the fewest children a node needs, so that a small page
// size gives a tall tree. The root is page 1; the other node pages follow
// level by level, left to right (or in the opposite order with
// ReversePages). There are no free pages. The file is the node pages after
// page 0, padded with zeros to whole 8192-byte tiles; for a level-6 table
// with a cipher every tile is enciphered with the table's cipher.
//
// Levels 4 to 6 are built (the tree's 32-bit format). Everything is
// deterministic. A description the format cannot hold raises
// std::invalid_argument; a file that cannot be written raises
// std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TdbFixtureBuilder.h"

namespace tdbfixture {

inline constexpr uint32_t kFullTextMagic = 15021999;

// One entry: the word occurs Frequency times in record RecordNo, in the
// indexed columns whose bits (bit i = the i-th indexed column) Columns sets.
struct FullTextPosting {
  int32_t RecordNo = 1;
  int32_t Frequency = 1;  // 1..; stored capped at the field's maximum
  uint64_t Columns = 1;
};

struct FullTextWord {
  std::u16string Word;  // the dictionary's text (not stored in the index file)
  int32_t Id = 1;       // the dictionary row's identifier
  std::vector<FullTextPosting> Postings;
};

struct FullTextSpec {
  int16_t TableLevel = 6;  // 4..6
  // Field numbers (from 1) of the indexed columns, in index order; 1..64.
  std::vector<int16_t> Columns;
  std::u16string Separators;  // level 6: stored as given; empty: DefaultSeparators(6)
  std::string DictionaryName = "worte";
  bool AutoInsert = true;
  std::vector<FullTextWord> Words;  // in any order; entries are sorted by id, then record
  // Page size: 256..16777216, dividing 8192 or a multiple of it.
  int32_t PageSize = 4096;
  bool ReversePages = false;     // node pages after the root numbered backwards
  Cipher Method = Cipher::None;  // level 6: the table's cipher enciphers every tile
  std::u16string Key;
};

struct BuiltFullText {
  std::string Bytes;  // the file
  std::string Plain;  // the file before its tiles were enciphered
  int32_t FreqSize = 0, MaskSize = 0, KeySize = 0, ItemSize = 0;
  int32_t Order = 0, PageCapacity = 0, Height = 0, PageCount = 0;
  int64_t HeaderEnd = 0;  // offset in page 0 after the auto-insert flag
  // Node pages level by level, the root's level first, each left to right.
  std::vector<std::vector<int32_t>> Levels;
  int32_t PageSize = 0;
  int64_t PageOffset(int32_t Page) const { return int64_t{Page} * PageSize; }
};

BuiltFullText BuildFullText(const FullTextSpec& Spec);

// The separators a level starts with: 34 fixed ones below level 6, the
// default set of 73 at level 6.
std::u16string DefaultSeparators(int16_t Level);

// File name of full-text index Index of table Table: Table!Index.ift below
// level 6, Table!Index.tdbf at level 6.
std::string FullTextFileName(const std::string& Table, const std::string& Index, int16_t Level);
// The name under which the table's header lists the index: Index with the
// level's extension.
std::u16string FullTextListedName(const std::string& Index, int16_t Level);

// The index that belongs to Table over the columns named (in index order):
// the text of String, WideString, Memo and WideMemo values split at the
// level's default separators, each word taken as it is (the built-in
// collation), counted per record and column. Word identifiers are 1..n in
// the order of the words' UTF-16 code units, and the dictionary is
// FullTextDictionary of the result. Record numbers are the records'
// positions in Table (from 1).
FullTextSpec FullTextOf(const TableSpec& Table, const std::vector<std::string>& ColumnNames,
                        const std::string& DictionaryName = "worte");

// The dictionary table of Spec: one String column "Wort" of MaxLength
// characters, one record per word, record n holding the word of identifier
// n (identifiers must be 1..n). Its index on "Wort" is not built here.
TableSpec FullTextDictionary(const FullTextSpec& Spec, int32_t MaxLength = 40);

struct WrittenFullText {
  std::filesystem::path TablePath, IndexPath, DictionaryPath;
  FullTextSpec Index;
  BuiltFullText Built;
};

// Writes Table (its header listing the full-text index), its full-text
// index Index over ColumnNames, and the dictionary table into Folder. The
// index takes the table's level and cipher and the given page size.
WrittenFullText WriteTableWithFullText(TableSpec Table, const std::string& Index,
                                       const std::vector<std::string>& ColumnNames,
                                       const std::filesystem::path& Folder,
                                       const std::string& DictionaryName = "worte",
                                       int32_t PageSize = 4096);

// Damaged index files: each takes the good file and changes it in the way
// named (on the plain bytes, enciphered again when the good file was).
enum class FullTextDamage {
  CutInHalf,          // the file is cut after half of its node pages
  ChildPastEnd,       // the root's leftmost child names a page beyond PageCount (needs Height >= 2)
  ChildIsRoot,        // the root's leftmost child names the root itself (needs Height >= 2)
  CountPastCapacity,  // the root's item count is PageCapacity + 1
  Unsorted,           // the first two entries of the first leaf swap places (needs 2 there)
  PageCountPastEnd,   // the header's PageCount is 5 more than the file holds
  HeightPastTree,     // the header's Height is one more than the tree's
};
std::string DamageFullText(const FullTextSpec& Spec, const BuiltFullText& Good, FullTextDamage How);

}  // namespace tdbfixture
