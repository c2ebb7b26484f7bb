/*
 * Lays out single-file container images byte by byte from a ContainerSpec and corrupts them on
 * request. BuildContainer turns each entry path into a node of a tree (node 0 is the root) and
 * sizes every node. It orders the chains as the root, the free tiles, then depth first, and hands
 * out tile numbers in runs or in turn. It then sizes the master file and writes the header, the
 * allocation table, the directory entries and the file bytes into their tiles. The returned chains
 * and entry offsets let DamageContainer change exact bytes. AddFolder and AddTable only append
 * entries, so they must run before BuildContainer or WriteContainer.
 */
#include "tests/support/TdbContainerFixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tdbfixture {

namespace {

// Every description the format cannot hold ends here, and so does a damage request for a chain or
// entry that does not exist.
[[noreturn]] void Bad(const std::string& What) {
  throw std::invalid_argument("container fixture: " + What);
}

// Writes the low Width bytes of V at At, lowest byte first, so Put(B, 0, 0x0102, 2) stores 02 01.
// There is no bounds check: the caller must make sure B already holds At + Width bytes.
void Put(std::string& B, int64_t At, uint64_t V, int Width) {
  for (int i = 0; i < Width; ++i)
    B[static_cast<size_t>(At + i)] = static_cast<char>((V >> (8 * i)) & 0xFF);
}

// The IEEE bits are taken out with memcpy and stored as eight little-endian bytes.
void PutDouble(std::string& B, int64_t At, double D) {
  uint64_t bits;
  std::memcpy(&bits, &D, 8);
  Put(B, At, bits, 8);
}

// Either separator splits the path, and empty parts are dropped, so "\a//b\" gives {"a", "b"}.
std::vector<std::string> Parts(const std::string& Path) {
  std::vector<std::string> r;
  std::string cur;
  for (char c : Path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) r.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) r.push_back(cur);
  return r;
}

// Joins the first N parts with backslashes: Join({"a","b","c"}, 2) is "a\b".
std::string Join(const std::vector<std::string>& P, size_t N) {
  std::string r;
  for (size_t i = 0; i < N; ++i) r += (i ? "\\" : "") + P[i];
  return r;
}

// Gives the key used in Chains and EntryOffsets. "/a/b" and "a\b" both map to "a\b", while an
// empty or separators-only path maps to the root "\". Case is kept here; only the duplicate check
// folds it.
std::string KeyOf(const std::string& Path) {
  const auto p = Parts(Path);
  return p.empty() ? "\\" : Join(p, p.size());
}

// Names in a directory compare without regard to case.
std::string Folded(std::string S) {
  // Only A to Z are lowered; every other byte stays as it is.
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// Key is the full path as first spelled, and Dir starts true so that implied parents become
// directories. Children holds node indexes in first-named order. Size is the number of bytes the
// chain carries, and Tiles holds the chain's tile numbers in order.
struct Node {
  std::string Name, Key;
  bool Dir = true;
  std::string Bytes;
  std::vector<size_t> Children;
  int64_t Size = 0;
  std::vector<int32_t> Tiles;
};

// Rounds up: 0 bytes need 0 tiles, 8192 bytes need 1, 8193 bytes need 2.
int32_t TilesFor(int64_t Size) { return static_cast<int32_t>((Size + kTileSize - 1) / kTileSize); }

// The bytes of one directory entry.
std::string EntryBytes(const std::string& Name, bool Dir, int64_t Size, double Created,
                       double Changed, int32_t FirstTile) {
  // The name sits zero-padded in bytes 0..79. Names are capped at 79 characters, so byte 79 is
  // always zero. Then come the directory flag at 80, the size at 81, created at 89, changed at 97
  // and the first tile at 105..108.
  std::string e(kDirEntrySize, '\0');
  std::memcpy(e.data(), Name.data(), Name.size());
  e[80] = Dir ? 1 : 0;
  Put(e, 81, static_cast<uint64_t>(Size), 8);
  PutDouble(e, 89, Created);
  PutDouble(e, 97, Changed);
  Put(e, 105, static_cast<uint32_t>(FirstTile), 4);
  return e;
}

void WriteFile(const std::filesystem::path& Path, const std::string& B) {
  std::ofstream f(Path, std::ios::binary | std::ios::trunc);
  f.write(B.data(), static_cast<std::streamsize>(B.size()));
  f.close();
  if (!f) throw std::runtime_error("container fixture: cannot write " + Path.string());
}

}  // namespace

int64_t BuiltContainer::OffsetIn(const std::string& Name, int64_t Pos) const {
  // The chain index is Pos / 8192 and the tile offset is Pos % 8192. For the chain {1, 5}, Pos
  // 8200 falls in tile 5 at 5 * 8192 + 8 = 40968. A position past the chain's tiles throws, but
  // one past Size and inside the last tile's slack does not.
  const auto it = Chains.find(Name == "<FAT>" ? Name : KeyOf(Name));
  if (it == Chains.end() || Pos < 0 || Pos / kTileSize >= static_cast<int64_t>(it->second.size()))
    Bad("no byte " + std::to_string(Pos) + " in chain " + Name);
  return int64_t{it->second[static_cast<size_t>(Pos / kTileSize)]} * kTileSize + Pos % kTileSize;
}

BuiltContainer BuildContainer(const ContainerSpec& Spec) {
  if (Spec.FreeTiles < 0 || Spec.ClearedEntries < 0) Bad("negative counts");
  // The tree of entries; node 0 is the root.
  std::vector<Node> nodes(1);
  // Node 0 is a default Node, so the root is a directory.
  nodes[0].Key = "\\";
  // Keys are folded so that "A\b" and "a\B" find the same node, while Node::Key keeps the first
  // spelling.
  std::map<std::string, size_t> byKey{{"\\", 0}};  // by folded path
  for (const ContainerEntry& e : Spec.Entries) {
    // Each part of the path is looked up in turn. Missing prefixes are created under the current
    // parent and existing ones are reused.
    const auto p = Parts(e.Path);
    if (p.empty()) Bad("an entry needs a name");
    size_t parent = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].size() > 79) Bad("names have at most 79 characters: " + p[i]);
      if (p[i].find('\0') != std::string::npos) Bad("names hold no zero byte");
      const std::string key = Join(p, i + 1);
      const bool last = i + 1 == p.size();
      auto it = byKey.find(Folded(key));
      if (it == byKey.end()) {
        // Reached when an earlier entry made this prefix a file and the path goes on below it.
        if (!nodes[parent].Dir) Bad(nodes[parent].Key + " is a file");
        Node n;
        n.Name = p[i];
        n.Key = key;
        // Intermediate parts are always directories; the last part is one only when the entry says
        // so.
        n.Dir = !last || e.Directory;
        if (last) n.Bytes = e.Bytes;
        nodes.push_back(std::move(n));
        it = byKey.emplace(Folded(key), nodes.size() - 1).first;
        nodes[parent].Children.push_back(it->second);
      } else if (last) {
        Bad("named twice: " + key);
      }
      parent = it->second;
    }
  }
  // A directory's chain holds 109 bytes per child entry, and a file's chain holds its bytes.
  for (Node& n : nodes)
    n.Size = n.Dir ? int64_t{kDirEntrySize} * static_cast<int64_t>(n.Children.size())
                   : static_cast<int64_t>(n.Bytes.size());
  // Cleared entries sit before the root's real entries, so they count in its size.
  nodes[0].Size += int64_t{kDirEntrySize} * Spec.ClearedEntries;
  const bool emptyRoot = nodes[0].Size == 0;
  if (emptyRoot) nodes[0].Size = kDirEntrySize;  // one free entry, as a new container has

  // Chains in layout order: the root, the free tiles, then depth first.
  std::vector<size_t> order;
  // Iterative preorder walk: children are pushed in reverse so that the first-named child is taken
  // first. The root is left out of order because its first tile is fixed at 1.
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const size_t n = stack.back();
    stack.pop_back();
    if (n != 0) order.push_back(n);
    for (auto c = nodes[n].Children.rbegin(); c != nodes[n].Children.rend(); ++c)
      stack.push_back(*c);
  }
  // One chain still waiting for tiles, with the number it still needs.
  struct Want {
    std::vector<int32_t>* Tiles;
    int32_t Count;
  };
  std::vector<int32_t> freeTiles;
  std::vector<Want> wants;
  // The root's size is at least 109 here, so it has at least one tile, and tile 1 is taken before
  // any other chain is served.
  nodes[0].Tiles.push_back(1);
  wants.push_back({&nodes[0].Tiles, TilesFor(nodes[0].Size) - 1});
  wants.push_back({&freeTiles, Spec.FreeTiles});
  for (size_t n : order) wants.push_back({&nodes[n].Tiles, TilesFor(nodes[n].Size)});
  // Tiles 0 and 1 are already spoken for by the master file and the root.
  int32_t next = 2;
  // Round-robin example: the root needs 0 more tiles, the free list 1, file A 2 and file B 2. The
  // first round gives 2 to the free list, 3 to A and 4 to B; the second round gives 5 to A and 6
  // to B.
  if (Spec.Interleave) {
    for (bool any = true; any;) {
      any = false;
      for (Want& w : wants)
        if (w.Count > 0) {
          w.Tiles->push_back(next++);
          --w.Count;
          any = true;
        }
    }
  } else {
    for (Want& w : wants)
      for (; w.Count > 0; --w.Count) w.Tiles->push_back(next++);
  }
  // The master file holds 4 bytes for every tile, its own included.
  int32_t master = 1;
  while (1024 + 4 * (int64_t{next} + master - 1) > int64_t{master} * kTileSize) ++master;
  // The master file needs 1024 header bytes plus 4 table bytes for every tile, its own extra tiles
  // included. With one master tile, 1024 + 4 * next must stay within 8192, so up to 1792 tiles
  // fit; 1793 tiles need a second master tile. The extra tiles are numbered after all others.
  std::vector<int32_t> masterTiles{0};
  for (int32_t i = 1; i < master; ++i) masterTiles.push_back(next++);
  const int32_t tileCount = next;
  std::sort(freeTiles.begin(), freeTiles.end());

  BuiltContainer b;
  b.TileCount = tileCount;
  b.RootSize = static_cast<int32_t>(nodes[0].Size);
  // Chains are keyed by each node's first spelling, not by the folded key.
  b.Chains["<FAT>"] = masterTiles;
  for (const Node& n : nodes) b.Chains[n.Key] = n.Tiles;
  b.FreeList = freeTiles;
  std::string& B = b.Bytes;
  B.assign(static_cast<size_t>(tileCount) * kTileSize, '\0');
  // Free tiles get no content, so they are filled with the slack byte only.
  for (int32_t t : freeTiles) std::memset(B.data() + int64_t{t} * kTileSize, Spec.Slack, kTileSize);

  // Lays Content out over Tiles; the rest of the last tile is slack.
  const auto lay = [&](const std::vector<int32_t>& Tiles, const std::string& Content) {
    // Tile i carries Content bytes from i * 8192 onward. A 9000-byte content on tiles {3, 4} fills
    // tile 3 and puts 808 bytes in tile 4, followed by 7384 slack bytes. Tiles past the content
    // are all slack.
    for (size_t i = 0; i < Tiles.size(); ++i) {
      const size_t at = i * kTileSize;
      const size_t n = std::min<size_t>(kTileSize, Content.size() - std::min(at, Content.size()));
      char* tile = B.data() + int64_t{Tiles[i]} * kTileSize;
      std::memcpy(tile, Content.data() + at, n);
      std::memset(tile + n, Spec.Slack, kTileSize - n);
    }
  };

  // The master file: header, zeros, the allocation table.
  std::string m(1024 + 4 * static_cast<size_t>(tileCount), '\0');
  // The table has one 4-byte entry per tile, after the 1024-byte header region.
  Put(m, 0, kContainerMagic, 4);
  Put(m, 4, Spec.Version, 4);
  Put(m, 8, kTileSize, 4);
  Put(m, 12, static_cast<uint32_t>(tileCount), 4);
  Put(m, 16, static_cast<uint32_t>(nodes[0].Size), 4);
  // An empty free list is marked with kClearedTile, otherwise the head is the lowest free tile.
  Put(m, 20, static_cast<uint32_t>(freeTiles.empty() ? kClearedTile : freeTiles[0]), 4);
  Put(m, 24, Spec.ChangeCounter, 4);
  // Each tile's table entry holds the next tile of its chain, and the last holds -1 (0xFFFFFFFF).
  // A chain with no tiles, such as an empty file, writes nothing.
  const auto link = [&](const std::vector<int32_t>& Tiles) {
    for (size_t i = 0; i < Tiles.size(); ++i)
      Put(m, 1024 + 4 * int64_t{Tiles[i]},
          static_cast<uint32_t>(i + 1 < Tiles.size() ? Tiles[i + 1] : -1), 4);
  };
  link(masterTiles);
  link(freeTiles);
  for (const Node& n : nodes) link(n.Tiles);
  lay(masterTiles, m);
  // Must follow the laying out of the master file. That step writes zeros over bytes 768..1023 of
  // tile 0 and would erase the fill.
  std::memset(B.data() + 768, Spec.LockAreaFill, 256);

  // Directories and files.
  for (const Node& n : nodes) {
    // A directory's content is built from its children's entry bytes; a file's content is its
    // bytes as given.
    if (!n.Dir) {
      lay(n.Tiles, n.Bytes);
      continue;
    }
    std::string d;
    // Only the root gets the cleared entries, each with an empty name and kClearedTile as its
    // first tile. The single free entry with zero times and tile -1 appears only when the root has
    // no children and no cleared entries.
    if (&n == &nodes[0]) {
      for (int32_t i = 0; i < Spec.ClearedEntries; ++i)
        d += EntryBytes("", false, 0, Spec.Created, Spec.Changed, kClearedTile);
      if (emptyRoot) d += EntryBytes("", false, 0, 0, 0, -1);
    }
    for (size_t c : n.Children) {
      const Node& k = nodes[c];
      b.EntryOffsets[k.Key] = 0;  // placed below, once the chain is laid out
      d += EntryBytes(k.Name, k.Dir, k.Size, Spec.Created, Spec.Changed,
                      k.Tiles.empty() ? -1 : k.Tiles[0]);
    }
    lay(n.Tiles, d);
    // Entries of the root start after its cleared entries. With ClearedEntries 2, child 0 lies at
    // byte 218 of the root chain, which is tile 1, so its offset is 8192 + 218 = 8410.
    const int64_t first = &n == &nodes[0] ? int64_t{kDirEntrySize} * Spec.ClearedEntries : 0;
    for (size_t i = 0; i < n.Children.size(); ++i)
      b.EntryOffsets[nodes[n.Children[i]].Key] =
          b.OffsetIn(n.Key, first + int64_t{kDirEntrySize} * static_cast<int64_t>(i));
  }
  return b;
}

std::string NewContainerBytes() {
  // The header counts two tiles and the table marks both tiles 0 and 1 as chain ends. Yet the file
  // stops after the root's single entry, which has an empty name and -1 as its first tile.
  std::string b(kTileSize + kDirEntrySize, '\0');
  Put(b, 0, kContainerMagic, 4);
  Put(b, 4, 1, 4);
  Put(b, 8, kTileSize, 4);
  Put(b, 12, 2, 4);
  Put(b, 16, kDirEntrySize, 4);
  Put(b, 20, static_cast<uint32_t>(kClearedTile), 4);
  Put(b, 1024, 0xFFFFFFFF, 4);
  Put(b, 1028, 0xFFFFFFFF, 4);
  Put(b, kTileSize + 105, 0xFFFFFFFF, 4);
  return b;
}

BuiltContainer WriteContainer(const ContainerSpec& Spec, const std::filesystem::path& Path) {
  BuiltContainer b = BuildContainer(Spec);
  WriteFile(Path, b.Bytes);
  return b;
}

void AddFolder(ContainerSpec& Spec, const std::filesystem::path& Folder,
               const std::string& Inside) {
  namespace fs = std::filesystem;
  // Only regular files are taken, so an empty directory below Folder adds nothing. Directories
  // appear through the paths of the files they hold.
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), Folder));
  // Sorting the relative paths makes the order of entries, and so the container's bytes, the same
  // on every run.
  std::sort(files.begin(), files.end());
  for (const fs::path& rel : files) {
    std::ifstream f(Folder / rel, std::ios::binary);
    if (!f) throw std::runtime_error("container fixture: cannot read " + (Folder / rel).string());
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string path = Inside;
    // Each path element is appended in UTF-8 behind a backslash. An empty Inside puts the files at
    // the root, and a trailing separator in Inside is harmless because Parts drops empty parts.
    for (const fs::path& part : rel) {
      const auto u8 = part.u8string();
      path += (path.empty() ? "" : "\\") + std::string(u8.begin(), u8.end());
    }
    Spec.Entries.push_back({path, std::move(bytes), false});
  }
}

void AddTable(ContainerSpec& Spec, const TableSpec& Table, const std::string& Inside) {
  // The table is built in memory with the same builder that Write uses, so the file names and
  // bytes match a folder written by Write.
  const BuiltTable t = Build(Table);
  const std::string dir = Inside.empty() ? "" : Inside + "\\";
  std::vector<ContainerEntry> files{{dir + DataFileName(Table.Name, Table.Level), t.Data, false}};
  if (t.HasMemo) files.push_back({dir + MemoFileName(Table.Name, Table.Level), t.Memo, false});
  if (t.HasBlob) files.push_back({dir + BlobFileName(Table.Name, Table.Level), t.Blob, false});
  // In name order, as AddFolder adds a folder written by the table builder.
  std::sort(files.begin(), files.end(),
            [](const ContainerEntry& A, const ContainerEntry& B) { return A.Path < B.Path; });
  // Entries are only appended. Adding the same table twice under one Inside makes BuildContainer
  // fail with "named twice".
  Spec.Entries.insert(Spec.Entries.end(), files.begin(), files.end());
}

std::string DamageContainer(const BuiltContainer& Good, ContainerDamage How,
                            const std::string& Path) {
  std::string b = Good.Bytes;
  // Looks the chain up by KeyOf(Path), so either separator works and "" names the root. A missing
  // chain throws, and so does an empty one, such as that of an empty file.
  const auto chain = [&]() -> const std::vector<int32_t>& {
    const auto it = Good.Chains.find(KeyOf(Path));
    if (it == Good.Chains.end() || it->second.empty()) Bad("no tiles for " + Path);
    return it->second;
  };
  // Only entries below the root have offsets, so Path "" throws here.
  const auto entry = [&]() {
    const auto it = Good.EntryOffsets.find(KeyOf(Path));
    if (it == Good.EntryOffsets.end()) Bad("no entry " + Path);
    return it->second;
  };
  // Changes the allocation-table entry of Tile, wherever the master chain places it.
  const auto fat = [&](int32_t Tile, int32_t Next) {
    Put(b, Good.FatOffset(Tile), static_cast<uint32_t>(Next), 4);
  };
  switch (How) {
    case ContainerDamage::CutInHalf:
      // With 5 tiles the file keeps 2 tiles, that is 16384 bytes.
      b.resize(static_cast<size_t>(Good.TileCount / 2) * kTileSize);
      break;
    case ContainerDamage::BadMagic:
      b[0] = static_cast<char>(b[0] ^ 0xFF);
      break;
    case ContainerDamage::NewerVersion:
      Put(b, 4, 2, 4);
      break;
    case ContainerDamage::ChainCycle:
      // For a one-tile chain this makes the tile point at itself.
      fat(chain().back(), chain().front());
      break;
    case ContainerDamage::ChainPastEnd:
      fat(chain().front(), Good.TileCount + 5);
      break;
    case ContainerDamage::SizePastChain:
      // The entry's size field is set to one byte past the chain's capacity: a 2-tile chain gets
      // 16385.
      Put(b, entry() + 81, static_cast<uint64_t>(chain().size()) * kTileSize + 1, 8);
      break;
    case ContainerDamage::SharedStart:
      // The first-tile field is set to 1, the root directory's first tile.
      Put(b, entry() + 105, 1, 4);
      break;
    case ContainerDamage::FreeListCycle:
      if (Good.FreeList.empty()) Bad("no free tiles");
      fat(Good.FreeList.back(), Good.FreeList.front());
      break;
    case ContainerDamage::RootSizePastChain:
      // The header's root-size field is set to the root chain's capacity plus one entry.
      Put(b, 16, static_cast<uint32_t>(Good.Chains.at("\\").size() * kTileSize + kDirEntrySize), 4);
      break;
    case ContainerDamage::TileCountPastEnd:
      Put(b, 12, static_cast<uint32_t>(Good.TileCount + 1), 4);
      break;
  }
  return b;
}

}  // namespace tdbfixture
