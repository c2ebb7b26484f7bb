#pragma once
// Table files laid out byte by byte from a plain description, for tests that
// make the engine read files it did not write itself.
//
// The builder knows the file formats on its own: headers of levels 2 to 6,
// column entries, record slices with their presence bytes, memo and blob
// block chains, the ciphers, and the pages of level-6 B+ data files. It
// shares no code with the engine's readers and writers, so that a
// misreading the two would share shows up as a failing test. The one
// exception is the byte-stream cipher of the Fast and classic methods, whose
// transform is taken from the engine (TTdbFastEncryption); the key it is
// given, and where and over what it runs, are worked out here.
//
// Everything is deterministic: the same description gives the same bytes.
// A description the formats cannot hold (a type a level lacks, a cipher a
// level cannot carry, a value of the wrong kind) raises std::invalid_argument;
// a file that cannot be written raises std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tdbfixture {

// Type codes of columns.
enum TypeCode : int16_t {
  kChar = 0,
  kString = 1,
  kInt16 = 2,
  kFloat = 3,
  kByte = 4,
  kBoolean = 5,
  kDate = 6,
  kMemo = 7,
  kEnum = 8,
  kRecordId = 9,  // levels 5-6 here; never nullable
  kLink = 10,
  kBlob = 11,
  kTime = 13,
  kLongInt = 16,
  kDateTime = 17,
  kWideString = 18,
  kWideMemo = 19,
  kInt64 = 20,
  kGuid = 21,
};

// How a table is protected. Levels 2-3: None, Protection, Classic. Level 4:
// None, Protection, Fast, Blowfish, Rijndael. Levels 5-6: all.
enum class Cipher { None, Protection, Classic, Fast, Blowfish, Rijndael };
const char* CipherName(Cipher C);

// A date and a time of day, as a DateTime column stores them.
struct Stamp {
  int32_t Date = 0;  // date code, see DateCode
  int32_t Ms = 0;    // milliseconds since midnight
};

// One field of a record. Null (monostate) is a null field. Otherwise:
//   int64_t        Int16, Byte, Boolean, LongInt, Int64, RecordId, Link, Enum (item
//                  value 1..n), Date (date code), Time (ms since midnight;
//                  whole minutes at precision 1-2)
//   double         Float
//   std::u16string Char (one character), String, WideString, Memo, WideMemo
//   std::string    Blob (the stored bytes), Guid (the 16 stored bytes)
//   Stamp          DateTime
using Value = std::variant<std::monostate, int64_t, double, std::u16string, std::string, Stamp>;
using Record = std::vector<Value>;

inline int32_t DateCode(int Year, int Month, int Day) { return Year * 512 + Month * 32 + Day; }

struct Column {
  std::string Name;  // letters, digits and points (levels 2-3 allow nothing else)
  int16_t Type = kInt16;
  bool Nullable = false;
  int32_t MaxLength = 0;           // String, WideString: characters
  int16_t Precision = 4;           // Time: 1..4 (1-2 store minutes, 3-4 milliseconds)
  int16_t Scale = 0;               // Float: digits after the point
  std::vector<std::string> Items;  // Enum: item names (at most 15 at levels 2-4)
  // Date, DateTime at levels 4-5: the slice carries a presence byte (option
  // 0x08), as some writers give them. Level 6 never has one.
  bool DatePresenceByte = false;
  std::string LinkedTable = "@";  // Link: the linked table, "@" the table itself
  bool NoLinkIndex = true;        // Link: option 0x40, no link index is kept
};

Column Col(int16_t Type, const std::string& Name, bool Nullable = false);
Column StringCol(const std::string& Name, int32_t MaxLength, bool Nullable = false);
Column WideStringCol(const std::string& Name, int32_t MaxLength, bool Nullable = false);
Column FloatCol(const std::string& Name, int16_t Scale, bool Nullable = false);
Column TimeCol(const std::string& Name, int16_t Precision, bool Nullable = false);
Column EnumCol(const std::string& Name, std::vector<std::string> Items, bool Nullable = false);

// How a B+ data file lays out its pages.
//
// The file: page 0 and as many more pages as the header needs (the magic
// 20012002, level, next record id, method byte, tree header, index-name
// region, definition length and the enciphered definition stream padded to
// the end of a page); then the free pages; then the tree's pages, leaves
// first from left to right, then each level above, the root last (or the
// other way round with ReversePages). Leaves are linked both ways. Entries
// are spread evenly over the fewest pages that hold them, and a separator
// is a copy of the first entry of the subtree to its right. A record is one
// entry, its record id (first four bytes) in plain text and the rest
// enciphered as one unit with the table's cipher. The file ends with the
// last page, padded with zeros to whole 8192-byte tiles.
struct BPlusLayout {
  int32_t PageSize = 0;         // 0: 4096, or the smallest power of two from it with
                                // (size - 16) / 4 >= record size + 4; else 512..65536
  int32_t MaxLeafEntries = 0;   // 0: as many as fit a leaf
  int32_t MaxInnerEntries = 0;  // 0: as many as fit an inner page
  int32_t FreePages = 0;        // pages on the free list, right after the header
  bool ReversePages = false;
};

struct TableSpec {
  int16_t Level = 6;            // 2..6
  std::string Name = "t";       // file names are Name plus the level's extensions
  std::vector<Column> Columns;  // 1..1000
  std::vector<Record> Records;  // one Value per column
  Cipher Method = Cipher::None;
  std::u16string Key;                      // the password; Classic: "password;code"
  int32_t Capacity = 100000;               // levels 4-6
  std::vector<std::u16string> IndexNames;  // listed in the header's index-name region
  int32_t BlobBlockSize = 512;
  int32_t NextRecordId = 1;  // levels 5-6
  int32_t StoredCount = -1;  // >= 0: the header's count (B+: item count) instead of the records'
  // Level 6 with a RecordId first column: a B+ data file instead of a heap
  // file. Records are ordered by their record ids (unique, from 1, gaps
  // allowed); NextRecordId is written as given.
  bool BPlus = false;
  BPlusLayout BPlusPages;
};

// Where a B+ data file put things.
struct BPlusInfo {
  int32_t PageSize = 0;
  int32_t HeaderPages = 0;  // pages 0 .. HeaderPages - 1 hold the header
  int32_t PageCount = 0;    // the tree header's field: every page of the file
  int32_t Height = 0;
  int32_t Root = 0;
  int32_t DefinitionLength = 0;  // D, at offset 4535
  std::vector<int32_t> FreePages;
  // Tree pages level by level, the root's level first, each left to right.
  std::vector<std::vector<int32_t>> Levels;
  int64_t PageOffset(int32_t Page) const { return int64_t{Page} * PageSize; }
};

// The bytes of a table's files and where things lie in the data file.
struct BuiltTable {
  std::string Data;
  std::string Memo;  // empty when the table has no Memo or WideMemo column
  std::string Blob;  // empty when the table has no Blob or WideMemo column
  bool HasMemo = false;
  bool HasBlob = false;
  int64_t RecordArea = 0;  // file offset of record 1
  int32_t RecordSize = 0;
  int64_t CountOffset = 0;         // file offset of the record count
  std::vector<int32_t> Positions;  // per column: offset in the record
  std::vector<int32_t> Widths;     // per column: slice width
  BPlusInfo BPlus;                 // B+ data files only; RecordArea is then the
                                   // first tree page and CountOffset the item count's
};

BuiltTable Build(const TableSpec& Spec);

struct WrittenTable {
  std::filesystem::path DataPath, MemoPath, BlobPath;  // memo and blob empty when not written
  BuiltTable Built;
};

// Builds the table and writes its files into Folder (created when missing):
// Name.dat, .mmo, .blb at levels 2-5; Name.tdbt, .tdbm, .tdbb at level 6.
// DataFileName, when given, names the data file instead (memo and blob files
// keep Name and the level's extensions).
WrittenTable Write(const TableSpec& Spec, const std::filesystem::path& Folder,
                   const std::string& DataFileName = {});

// File names of table Name at Level.
std::string DataFileName(const std::string& Name, int16_t Level);
std::string MemoFileName(const std::string& Name, int16_t Level);
std::string BlobFileName(const std::string& Name, int16_t Level);

// Damaged B+ data files: each takes the good file and changes it in the
// way named.
enum class BPlusDamage {
  CutInHalf,          // the file ends after half of the tree's pages
  ChildPastEnd,       // the root's leftmost child is PageCount + 3 (needs Height >= 2)
  ChildInHeader,      // the root's leftmost child is page 0 (needs Height >= 2)
  NextLeafLoop,       // the last leaf's next link is the first leaf
  CountPastPage,      // the first leaf's entry count claims more slots than the page has
  EntryPastPage,      // the first leaf's last entry ends past the slot array
  Unsorted,           // the first two entries of the first leaf swap places (needs 2 there)
  RootPastEnd,        // the header's root is PageCount
  HeightPastTree,     // the header's height is one more than the tree's
  ItemCountPastTree,  // the header's item count is one more than the entries
  Level7,             // the level word is 7
};
std::string DamageBPlus(const BuiltTable& Good, BPlusDamage How);

// Enciphers Bytes in place with the table's cipher (Method, Key, Level of
// Table), one unit of Unit bytes after the other (the last may be shorter),
// as files that encipher whole pages or tiles do.
void EncipherUnits(const TableSpec& Table, std::string& Bytes, size_t Unit);

// Cuts the file at Path to Length bytes (a damaged fixture).
void CutFile(const std::filesystem::path& Path, uint64_t Length);

// --- The data folders of the finder

// The password every table of the finder tree is keyed with; its code part
// after ';' keys the classic cipher.
inline constexpr char16_t kFinderTreePassword[] = u"Rente;1957";

// Writes a tree of data folders below Root, each holding a table "personen"
// in "personen.dat" (whatever its level) with the columns Nr (Int16), Name
// (String 30), Ort (String 20, nullable from level 4, a value in record 1),
// Geboren (Date, nullable) and Notiz (Memo): a folder per level 2-6 and
// cipher the level can carry, keyed with Password; nested data folders; and
// damaged folders (cut short, broken magic number, level 7, empty file,
// another key). Returns each data folder (UTF-8 path) with the case count a
// finder must show for it: the record count minus one, or empty text when
// the table cannot be opened with Password. Folders without personen.dat
// (one holds only personen.tdbt) are not listed. Raises std::runtime_error
// when a file cannot be written.
std::map<std::string, std::string> WriteFinderTree(
    const std::filesystem::path& Root, const std::u16string& Password = kFinderTreePassword);

}  // namespace tdbfixture
