/*
 * Builds full-text index files byte by byte for tests, either from a list of words with their
 * postings or from the text columns of a TableSpec. FullTextOf splits a table's text fields at the
 * level's default separators into words numbered in sorted order. BuildFullText turns each posting
 * into a fixed-width key, sorts the keys by word id then record number, and spreads them over a
 * B-tree whose leaves lie at one depth. It then lays out page 0 and the node pages, enciphering
 * the result at level 6 when the table uses a cipher. WriteTableWithFullText writes the table, its
 * dictionary table and the index file together, and DamageFullText breaks a built index in named
 * ways.
 */
#include "tests/support/TdbFullTextFixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace tdbfixture {

namespace {

// Every rejected description ends here, so callers see one exception type carrying the fixture's
// prefix.
[[noreturn]] void Bad(const std::string& What) {
  throw std::invalid_argument("full-text fixture: " + What);
}

constexpr int32_t kTile = 8192;

// Writes the low Width bytes of V little-endian at At; at() throws std::out_of_range rather than
// growing B when the field would run past its end.
void Put(std::string& B, int64_t At, uint64_t V, int Width) {
  for (int i = 0; i < Width; ++i)
    B.at(static_cast<size_t>(At + i)) = static_cast<char>((V >> (8 * i)) & 0xFF);
}

// Reads from the highest address down, so each shift makes room for the next lower byte of the
// little-endian field.
int64_t Get(const std::string& B, int64_t At, int Width) {
  uint64_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(B.at(At + i));
  return static_cast<int64_t>(v);
}

// Levels below 6 use this list unchanged as their default separators.
const char16_t kOldSeparators[] = {
    0x0020, 0x0009, 0x000A, 0x000D, 0x00B0, 0x005E, 0x0021, 0x0022, 0x00A7, 0x0024, 0x0025, 0x0026,
    0x002F, 0x005C, 0x0028, 0x0029, 0x005B, 0x005D, 0x007B, 0x007D, 0x003D, 0x00B4, 0x0060, 0x002B,
    0x002D, 0x007E, 0x0027, 0x0023, 0x002C, 0x002E, 0x003B, 0x003A, 0x0040, 0x007C};
// At level 6 this list follows the control characters 1 to 0x1F and 0x00A0 that DefaultSeparators
// always puts first.
const char16_t kNewSeparatorsAfterMandatory[] = {
    0x0020, 0x00B0, 0x005E, 0x0021, 0x003F, 0x0027, 0x0022, 0x00AB, 0x00BB, 0x201E, 0x201C,
    0x201A, 0x2018, 0x00A7, 0x0024, 0x0025, 0x0026, 0x002F, 0x005C, 0x0028, 0x0029, 0x005B,
    0x005D, 0x007B, 0x007D, 0x003C, 0x003E, 0x003D, 0x00B4, 0x0060, 0x002B, 0x002D, 0x002A,
    0x007E, 0x0023, 0x002C, 0x002E, 0x003B, 0x003A, 0x0040, 0x007C};

// Field widths of an entry by table level and number of indexed columns.
void EntryFields(int16_t Level, size_t Columns, int32_t& F, int32_t& M) {
  // F becomes the frequency width and M the column-mask width in bytes, and there is no mask
  // before level 6. Example: 20 indexed columns at level 6 give F = 2 and M = 4, so the key is 8 +
  // 2 + 4 = 14 bytes.
  if (Level < 6) {
    F = 2;
    M = 0;
  } else if (Columns <= 8) {
    F = M = 1;
  } else {
    F = 2;
    M = Columns <= 16 ? 2 : Columns <= 32 ? 4 : 8;
  }
}

// A tree page before numbering. Items point into the sorted entry list, Children index the
// builder's nodes, and Page is set only after Build, level by level.
struct Node {
  bool Leaf = true;
  std::vector<const std::string*> Items;
  std::vector<size_t> Children;  // inner nodes: Items.size() + 1
  int32_t Page = 0;
};

// Holds a reference to the sorted entries, which must outlive it. Nodes are stored in the order
// Build creates them, each parent before its children, depth first.
class TreeBuilder {
 public:
  TreeBuilder(const std::vector<std::string>& Entries, int32_t Capacity)
      : FEntries(Entries), FCap(Capacity) {}

  // The most entries a tree of height H holds.
  int64_t Max(int H) const {
    // A node holds FCap entries and FCap + 1 children, so a tree of height H holds FCap + (FCap +
    // 1) * Max(H - 1); FCap 4 gives 4, 24, 124. The cap at INT64_MAX / 4 keeps the product from
    // overflowing.
    int64_t m = FCap;
    for (int i = 1; i < H; ++i) m = std::min<int64_t>(INT64_MAX / 4, FCap + (FCap + 1) * m);
    return m;
  }
  int Height() const {
    // Returns the smallest height whose capacity covers every entry; an empty list gives 1.
    int h = 1;
    while (Max(h) < static_cast<int64_t>(FEntries.size())) ++h;
    return h;
  }
  // Builds the subtree over entries Lo..Hi-1 at height H and returns its node index. A leaf takes
  // its whole range, and the caller's choice of H through Height keeps that range within FCap.
  size_t Build(size_t Lo, size_t Hi, int H) {
    const size_t id = FNodes.size();
    FNodes.emplace_back();
    if (H == 1) {
      for (size_t i = Lo; i < Hi; ++i) FNodes[id].Items.push_back(&FEntries[i]);
      return id;
    }
    const int64_t n = static_cast<int64_t>(Hi - Lo);
    // k is the fewest children (2 up to FCap + 1) whose subtrees hold the n - (k - 1) entries left
    // after the separators. Example: FCap 4, n 30, H 3 stops at k 2, since 29 <= 2 * 24.
    int64_t k = 2;
    while (k <= FCap && n - (k - 1) > k * Max(H - 1)) ++k;
    const int64_t rest = n - (k - 1);
    // Every child must still need its full height, or the leaves would not be on one level.
    if (rest / k <= (H > 2 ? Max(H - 2) : 0)) Bad("cannot spread the entries evenly");
    FNodes[id].Leaf = false;
    size_t at = Lo;
    for (int64_t i = 0; i < k; ++i) {
      // The first rest % k children take one entry more, so sizes differ by at most one. Example:
      // rest 29 over 2 children gives 15 and 14.
      const size_t c = static_cast<size_t>(rest / k + (i < rest % k ? 1 : 0));
      const size_t child = Build(at, at + c, H - 1);
      FNodes[id].Children.push_back(child);
      at += c;
      // The entry after each child except the last moves up as a separator, so the child sizes
      // plus the k - 1 separators use up every entry in Lo..Hi.
      if (i + 1 < k) FNodes[id].Items.push_back(&FEntries[at++]);
    }
    return id;
  }
  std::vector<Node>& Nodes() { return FNodes; }

 private:
  const std::vector<std::string>& FEntries;
  int64_t FCap;
  std::vector<Node> FNodes;
};

// A failed open leaves the stream failed, so the check after close catches it as well as a failed
// write.
void WriteBytes(const std::filesystem::path& Path, const std::string& B) {
  std::ofstream f(Path, std::ios::binary | std::ios::trunc);
  f.write(B.data(), static_cast<std::streamsize>(B.size()));
  f.close();
  if (!f) throw std::runtime_error("full-text fixture: cannot write " + Path.string());
}

// Only Method, Key and Level are set, which lets EncipherUnits encipher the index the way the
// table is enciphered.
TableSpec CipherOwner(const FullTextSpec& S) {
  TableSpec t;
  t.Level = S.TableLevel;
  t.Method = S.Method;
  t.Key = S.Key;
  return t;
}

// Only level-6 index files are enciphered, and None and Protection leave even those plain.
bool Enciphered(const FullTextSpec& S) {
  return S.TableLevel == 6 && S.Method != Cipher::None && S.Method != Cipher::Protection;
}

std::string WithExtension(const std::string& Name, int16_t Level) {
  return Name + (Level == 6 ? ".tdbf" : ".ift");
}

}  // namespace

// Gives the separators used when a spec lists none. BuildFullText stores the level-6 list in page
// 0, and FullTextOf splits text with the same list.
std::u16string DefaultSeparators(int16_t Level) {
  if (Level < 6) return std::u16string(std::begin(kOldSeparators), std::end(kOldSeparators));
  std::u16string s;
  for (char16_t c = 1; c <= 0x1F; ++c) s.push_back(c);
  s.push_back(0x00A0);
  s.append(std::begin(kNewSeparatorsAfterMandatory), std::end(kNewSeparatorsAfterMandatory));
  return s;
}

// Example: table t, index w and level 6 give t!w.tdbf; levels 4 and 5 use .ift.
std::string FullTextFileName(const std::string& Table, const std::string& Index, int16_t Level) {
  return WithExtension(Table + "!" + Index, Level);
}

// Gives the name as the table header lists it: the index name with its extension, each byte
// widened to one UTF-16 unit.
std::u16string FullTextListedName(const std::string& Index, int16_t Level) {
  const std::string s = WithExtension(Index, Level);
  return std::u16string(s.begin(), s.end());
}

BuiltFullText BuildFullText(const FullTextSpec& S) {
  if (S.TableLevel < 4 || S.TableLevel > 6) Bad("levels 4 to 6 are built");
  if (S.Columns.empty() || S.Columns.size() > 64) Bad("1 to 64 indexed columns");
  // Pages must tile evenly with the 8192-byte enciphering unit, either dividing it (for example
  // 1024) or being a multiple of it (for example 16384).
  if (S.PageSize < 256 || S.PageSize > 16777216 ||
      (kTile % S.PageSize != 0 && S.PageSize % kTile != 0))
    Bad("page size");
  if (S.DictionaryName.size() > 0xFFFF || S.Separators.size() > 0xFFFF) Bad("text too long");
  BuiltFullText b;
  b.PageSize = S.PageSize;
  EntryFields(S.TableLevel, S.Columns.size(), b.FreqSize, b.MaskSize);
  // A key is the record number (4 bytes), the word id (4), the frequency and the mask, and an item
  // puts a 4-byte child page before it. Example: level 6, 8 columns and 1024-byte pages give key
  // 10, item 14, order (1018 / 14) / 2 = 36 and 72 entries a page.
  b.KeySize = 8 + b.FreqSize + b.MaskSize;
  b.ItemSize = b.KeySize + 4;
  b.Order = ((S.PageSize - 6) / b.ItemSize) / 2;
  b.PageCapacity = 2 * b.Order;
  if (b.Order < 1) Bad("a page holds no two entries");

  // Entries in the tree's order: word identifier, then record number.
  struct Key {
    int32_t Id, Rec;
    std::string Bytes;
  };
  std::vector<Key> keys;
  // A frequency beyond the field's range is stored as the field's maximum rather than wrapped.
  const int64_t cap = b.FreqSize == 1 ? 255 : 32767;
  // Shifting a 64-bit one by 64 is undefined, so 64 columns get the full mask directly.
  const uint64_t allowed =
      S.Columns.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << S.Columns.size()) - 1;
  for (const FullTextWord& w : S.Words)
    for (const FullTextPosting& p : w.Postings) {
      if (p.Frequency < 1) Bad("a posting occurs at least once");
      // Only level 6 stores a mask, so only there must a posting name at least one indexed column
      // and no other.
      if (S.TableLevel == 6 && (p.Columns == 0 || (p.Columns & ~allowed) != 0))
        Bad("column mask outside the indexed columns");
      std::string k(static_cast<size_t>(b.KeySize), '\0');
      // The record number is stored before the word id, although the tree orders keys by word id
      // first.
      Put(k, 0, static_cast<uint32_t>(p.RecordNo), 4);
      Put(k, 4, static_cast<uint32_t>(w.Id), 4);
      Put(k, 8, static_cast<uint64_t>(std::min<int64_t>(p.Frequency, cap)), b.FreqSize);
      if (b.MaskSize > 0) Put(k, 8 + b.FreqSize, p.Columns, b.MaskSize);
      keys.push_back({w.Id, p.RecordNo, std::move(k)});
    }
  // Sorting puts equal (word, record) pairs next to each other, so the loop below finds every
  // duplicate.
  std::sort(keys.begin(), keys.end(),
            [](const Key& A, const Key& B) { return A.Id != B.Id ? A.Id < B.Id : A.Rec < B.Rec; });
  for (size_t i = 1; i < keys.size(); ++i)
    if (keys[i].Id == keys[i - 1].Id && keys[i].Rec == keys[i - 1].Rec)
      Bad("a word is listed twice for one record");
  std::vector<std::string> entries;
  for (Key& k : keys) entries.push_back(std::move(k.Bytes));

  // The tree, numbered level by level.
  TreeBuilder tb(entries, b.PageCapacity);
  std::vector<std::vector<size_t>> levels;
  // An empty word list builds no tree: there are no levels and no nodes, PageCount is 0, and the
  // file is page 0 alone.
  if (!entries.empty()) {
    b.Height = tb.Height();
    const size_t root = tb.Build(0, entries.size(), b.Height);
    levels.push_back({root});
    // Walks the tree breadth first, each level left to right; all leaves fall in the last level
    // because Build keeps them at one depth.
    while (!tb.Nodes()[levels.back().front()].Leaf) {
      std::vector<size_t> next;
      for (size_t n : levels.back())
        for (size_t c : tb.Nodes()[n].Children) next.push_back(c);
      levels.push_back(std::move(next));
    }
  }
  std::vector<Node>& nodes = tb.Nodes();
  b.PageCount = static_cast<int32_t>(nodes.size());
  {
    int32_t page = 1;
    for (const auto& level : levels)
      for (size_t n : level) {
        int32_t no = page++;
        // With ReversePages the root stays page 1 and the other pages are mirrored. Example:
        // PageCount 4 moves pages 2, 3 and 4 to 4, 3 and 2.
        if (S.ReversePages && no > 1) no = b.PageCount + 2 - no;
        nodes[n].Page = no;
      }
  }
  for (const auto& level : levels) {
    b.Levels.emplace_back();
    for (size_t n : level) b.Levels.back().push_back(nodes[n].Page);
  }

  // Page 0 plus the tree pages, rounded up to whole tiles. Example: 4 pages of 1024 bytes make
  // 4096 bytes, padded to one 8192-byte tile.
  const int64_t bytes = int64_t{b.PageCount + 1} * S.PageSize;
  std::string& P = b.Plain;
  P.assign(static_cast<size_t>((bytes + kTile - 1) / kTile * kTile), '\0');
  // Page 0.
  Put(P, 0, kFullTextMagic, 4);
  Put(P, 4, static_cast<uint16_t>(S.TableLevel), 2);
  Put(P, 6, static_cast<uint32_t>(S.PageSize), 4);
  Put(P, 10, static_cast<uint32_t>(b.KeySize), 2);
  Put(P, 12, static_cast<uint32_t>(b.ItemSize), 2);
  Put(P, 14, static_cast<uint32_t>(b.Height), 2);
  Put(P, 16, static_cast<uint32_t>(b.PageCount), 4);
  Put(P, 20, static_cast<uint32_t>(b.Order), 2);
  Put(P, 22, static_cast<uint32_t>(b.PageCapacity), 2);
  Put(P, 24, 0, 4);  // no free pages
  // The variable fields are gathered first so their length can be checked against page 0 before
  // anything is copied; bytes 28 and 29 stay zero.
  std::string tail;  // what follows the tree header
  const auto u16 = [&tail](uint32_t V) {
    tail.push_back(static_cast<char>(V & 0xFF));
    tail.push_back(static_cast<char>((V >> 8) & 0xFF));
  };
  u16(static_cast<uint32_t>(S.Columns.size()));
  for (int16_t c : S.Columns) u16(static_cast<uint16_t>(c));
  if (S.TableLevel == 6) {
    // An empty Separators list writes the level-6 defaults rather than an empty list.
    const std::u16string sep = S.Separators.empty() ? DefaultSeparators(6) : S.Separators;
    u16(static_cast<uint32_t>(sep.size()));
    for (char16_t c : sep) u16(c);
  }
  // The dictionary name is written as its own bytes, and its length counts bytes, not characters.
  u16(static_cast<uint32_t>(S.DictionaryName.size()));
  tail += S.DictionaryName;
  u16(S.AutoInsert ? 1 : 0);
  if (30 + tail.size() > static_cast<size_t>(S.PageSize)) Bad("page 0 cannot hold its fields");
  std::memcpy(P.data() + 30, tail.data(), tail.size());
  b.HeaderEnd = 30 + static_cast<int64_t>(tail.size());

  // Node pages: leftmost child, count, then (right child, entry) items.
  for (const Node& n : nodes) {
    const int64_t at = int64_t{n.Page} * S.PageSize;
    // Leaves write zero for every child pointer. On an inner page the leftmost pointer is the
    // first child, and item i points to the child right of entry i.
    Put(P, at, n.Leaf ? 0 : static_cast<uint32_t>(nodes[n.Children[0]].Page), 4);
    Put(P, at + 4, n.Items.size(), 2);
    for (size_t i = 0; i < n.Items.size(); ++i) {
      const int64_t item = at + 6 + static_cast<int64_t>(i) * b.ItemSize;
      Put(P, item, n.Leaf ? 0 : static_cast<uint32_t>(nodes[n.Children[i + 1]].Page), 4);
      std::memcpy(P.data() + item + 4, n.Items[i]->data(), n.Items[i]->size());
    }
  }
  // Plain keeps the unenciphered file, so DamageFullText can change fields and encipher the file
  // again.
  b.Bytes = P;
  if (Enciphered(S)) EncipherUnits(CipherOwner(S), b.Bytes, kTile);
  return b;
}

FullTextSpec FullTextOf(const TableSpec& Table, const std::vector<std::string>& ColumnNames,
                        const std::string& DictionaryName) {
  FullTextSpec s;
  s.TableLevel = Table.Level;
  s.DictionaryName = DictionaryName;
  s.Method = Table.Method;
  s.Key = Table.Key;
  // Column numbers in the spec count table columns from 1, while a posting's mask bit k marks the
  // k-th name in ColumnNames.
  std::vector<size_t> cols;
  for (const std::string& name : ColumnNames) {
    size_t i = 0;
    while (i < Table.Columns.size() && Table.Columns[i].Name != name) ++i;
    if (i == Table.Columns.size()) Bad("no column " + name);
    const int16_t t = Table.Columns[i].Type;
    if (t != kString && t != kWideString && t != kMemo && t != kWideMemo)
      Bad("column " + name + " holds no text");
    cols.push_back(i);
    s.Columns.push_back(static_cast<int16_t>(i + 1));
  }
  const std::u16string sep = DefaultSeparators(Table.Level);
  // word -> record -> (frequency, mask)
  std::map<std::u16string, std::map<int32_t, std::pair<int32_t, uint64_t>>> found;
  for (size_t r = 0; r < Table.Records.size(); ++r)
    for (size_t k = 0; k < cols.size(); ++k) {
      const Value& v = Table.Records[r].at(cols[k]);
      // Null fields and values of other kinds add no words.
      if (!std::holds_alternative<std::u16string>(v)) continue;
      const std::u16string& text = std::get<std::u16string>(v);
      size_t at = 0;
      while (at < text.size()) {
        while (at < text.size() && sep.find(text[at]) != std::u16string::npos) ++at;
        size_t end = at;
        while (end < text.size() && sep.find(text[end]) == std::u16string::npos) ++end;
        if (end > at) {
          // Records count from 1 in table order, and each occurrence adds one, so a word found
          // twice in one field gets frequency 2.
          auto& p = found[text.substr(at, end - at)][static_cast<int32_t>(r + 1)];
          ++p.first;
          p.second |= uint64_t{1} << k;
        }
        at = end;
      }
    }
  // std::map keeps the words in UTF-16 code-unit order, so ids 1..n follow that order and
  // dictionary record n holds word n.
  int32_t id = 0;
  for (auto& [word, postings] : found) {
    FullTextWord w;
    w.Word = word;
    w.Id = ++id;
    for (auto& [rec, p] : postings) w.Postings.push_back({rec, p.first, p.second});
    s.Words.push_back(std::move(w));
  }
  return s;
}

TableSpec FullTextDictionary(const FullTextSpec& Spec, int32_t MaxLength) {
  TableSpec t;
  t.Level = Spec.TableLevel;
  t.Name = Spec.DictionaryName;
  // The dictionary table keeps TableSpec's default cipher, None, whatever cipher the indexed table
  // uses.
  t.Columns = {StringCol("Wort", MaxLength)};
  std::vector<const FullTextWord*> byId(Spec.Words.size(), nullptr);
  for (const FullTextWord& w : Spec.Words) {
    // A gap, a duplicate or an id outside 1..n is rejected here, so every slot is filled before
    // the loop below dereferences it.
    if (w.Id < 1 || w.Id > static_cast<int32_t>(byId.size()) || byId[w.Id - 1])
      Bad("dictionary identifiers must be 1..n, each once");
    byId[w.Id - 1] = &w;
  }
  for (const FullTextWord* w : byId) t.Records.push_back({w->Word});
  return t;
}

WrittenFullText WriteTableWithFullText(TableSpec Table, const std::string& Index,
                                       const std::vector<std::string>& ColumnNames,
                                       const std::filesystem::path& Folder,
                                       const std::string& DictionaryName, int32_t PageSize) {
  WrittenFullText w;
  w.Index = FullTextOf(Table, ColumnNames, DictionaryName);
  w.Index.PageSize = PageSize;
  // The index is built before anything is written, so a description that BuildFullText rejects
  // writes no file.
  w.Built = BuildFullText(w.Index);
  // Table is a copy, so adding the listed name changes the written header but not the caller's
  // spec.
  Table.IndexNames.push_back(FullTextListedName(Index, Table.Level));
  w.TablePath = Write(Table, Folder).DataPath;
  w.DictionaryPath = Write(FullTextDictionary(w.Index), Folder).DataPath;
  w.IndexPath = Folder / FullTextFileName(Table.Name, Index, Table.Level);
  WriteBytes(w.IndexPath, w.Built.Bytes);
  return w;
}

std::string DamageFullText(const FullTextSpec& Spec, const BuiltFullText& Good,
                           FullTextDamage How) {
  // Damage goes into the plain bytes and is enciphered again at the end, so a reader deciphers the
  // file to the damaged fields.
  std::string p = Good.Plain;
  // The root is always page 1, with or without ReversePages.
  const int64_t root = Good.PageOffset(1);
  const auto needHeight2 = [&] {
    if (Good.Height < 2) Bad("the tree has no inner page");
  };
  switch (How) {
    case FullTextDamage::CutInHalf:
      // Cut after enciphering, as a file cut on disk would be.
      return Good.Bytes.substr(0, static_cast<size_t>(Good.PageOffset(1 + Good.PageCount / 2)));
    case FullTextDamage::ChildPastEnd:
      needHeight2();
      Put(p, root, static_cast<uint32_t>(Good.PageCount + 7), 4);
      break;
    case FullTextDamage::ChildIsRoot:
      needHeight2();
      // The root's leftmost child becomes the root itself, so a descent from the root leads back
      // to it.
      Put(p, root, 1, 4);
      break;
    case FullTextDamage::CountPastCapacity:
      if (Good.PageCount < 1) Bad("the tree is empty");
      Put(p, root + 4, static_cast<uint32_t>(Good.PageCapacity + 1), 2);
      break;
    case FullTextDamage::Unsorted: {
      if (Good.Levels.empty()) Bad("the tree is empty");
      // The leftmost leaf is the first page of the last level, whatever order the pages are
      // numbered in.
      const int64_t leaf = Good.PageOffset(Good.Levels.back().front());
      if (Get(p, leaf + 4, 2) < 2) Bad("the first leaf holds fewer than two entries");
      // Only the key bytes of the first two items swap; each item's leading 4-byte child pointer
      // stays in place.
      const size_t a = static_cast<size_t>(leaf + 6 + 4), n = static_cast<size_t>(Good.KeySize);
      std::string first = p.substr(a, n);
      std::memcpy(p.data() + a, p.data() + a + Good.ItemSize, n);
      std::memcpy(p.data() + a + Good.ItemSize, first.data(), n);
      break;
    }
    case FullTextDamage::PageCountPastEnd:
      // Claims 5 pages more than the padded file holds after page 0. Example: an 8192-byte file of
      // 1024-byte pages gives 8 - 1 + 5 = 12.
      Put(p, 16, static_cast<uint32_t>(static_cast<int64_t>(p.size()) / Good.PageSize - 1 + 5),
          4);
      break;
    case FullTextDamage::HeightPastTree:
      Put(p, 14, static_cast<uint32_t>(Good.Height + 1), 2);
      break;
  }
  if (Enciphered(Spec)) EncipherUnits(CipherOwner(Spec), p, kTile);
  return p;
}

}  // namespace tdbfixture
