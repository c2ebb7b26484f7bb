#pragma once
// Single-file database containers laid out byte by byte from a plain
// description, for tests that make the engine read containers it did not
// write itself.
//
// The builder knows the container format on its own: the header and the
// allocation table in the master file, directories of 109-byte entries, tile
// chains, the free list and the lock area. It shares no code with the
// engine's container, so a misreading the two would share shows up as a
// failing test.
//
// Layout, fixed so that tests can compute offsets by hand:
// - tile 0 starts the master file, tile 1 the root directory;
// - then, unless Interleave is set, every further tile of the root, the free
//   tiles, and the tiles of each directory and file, depth first: a
//   directory's tiles, then those of its entries in the order they were
//   first named;
// - the master file's own further tiles (needed beyond 1792 tiles) come last;
// - with Interleave, the chains other than the master's get their tiles one
//   at a time in turn, so that the tiles of two chains alternate while both
//   still need tiles.
// The free list runs through the free tiles in ascending order and ends with
// -1. Entries of a directory appear in the order they were first named.
//
// Everything is deterministic: the same description gives the same bytes.
// A description the format cannot hold (a name of 80 characters or more, an
// empty name, a file inside a file, two names of one directory that differ
// only in case) raises std::invalid_argument; a file that cannot be written
// or read raises std::runtime_error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TdbFixtureBuilder.h"

namespace tdbfixture {

inline constexpr uint32_t kContainerMagic = 971273601;  // 0x39E47581
inline constexpr int32_t kTileSize = 8192;
inline constexpr int32_t kDirEntrySize = 109;
inline constexpr int32_t kClearedTile = INT32_MIN;  // 0x80000000

// One file or directory inside the container. Path parts are separated by
// "\" or "/"; parents that are not listed are made as directories.
struct ContainerEntry {
  std::string Path;
  std::string Bytes;       // a file's contents
  bool Directory = false;  // a directory holds no bytes
};

struct ContainerSpec {
  std::vector<ContainerEntry> Entries;
  int32_t FreeTiles = 0;       // tiles on the free list
  bool Interleave = false;     // chains handed tiles in turn
  int32_t ClearedEntries = 0;  // cleared entries at the start of the root directory
  uint32_t ChangeCounter = 0;
  uint32_t Version = 1;
  double Created = 46000.25;  // entry times: days since 30 December 1899
  double Changed = 46000.5;
  uint8_t Slack = 0;         // fills free tiles and the unused end of every last tile
  uint8_t LockAreaFill = 0;  // fills container bytes 768..1023, which no reader looks at
};

struct BuiltContainer {
  std::string Bytes;  // the container file: tile count x 8192 bytes
  int32_t TileCount = 0;
  int32_t RootSize = 0;
  // Tiles of every chain in chain order: "<FAT>" the master file, "\" the
  // root directory, and each entry under its path as given ("\" between parts).
  std::map<std::string, std::vector<int32_t>> Chains;
  std::vector<int32_t> FreeList;
  // Container offset of each entry's 109 bytes, by path.
  std::map<std::string, int64_t> EntryOffsets;
  // Container offset of byte Pos of the chain named Name.
  int64_t OffsetIn(const std::string& Name, int64_t Pos) const;
  // Container offset of the allocation-table entry of Tile.
  int64_t FatOffset(int32_t Tile) const { return OffsetIn("<FAT>", 1024 + 4 * int64_t{Tile}); }
};

BuiltContainer BuildContainer(const ContainerSpec& Spec);

// The bytes a new, empty container has: the header, the allocation table and
// one free root entry; 8192 + 109 bytes long.
std::string NewContainerBytes();

// Builds the container and writes it to Path.
BuiltContainer WriteContainer(const ContainerSpec& Spec, const std::filesystem::path& Path);

// Adds every regular file below Folder (as read now, sorted by name) to Spec
// under Inside ("" for the root, else a directory path).
void AddFolder(ContainerSpec& Spec, const std::filesystem::path& Folder,
               const std::string& Inside = {});

// Adds the files of a table built by TdbFixtureBuilder (data, memo, blob
// file, under the level's names, in name order as AddFolder would find them
// after Write) to Spec under Inside.
void AddTable(ContainerSpec& Spec, const TableSpec& Table, const std::string& Inside = {});

// Damaged containers: each takes good bytes and their layout and changes
// the bytes in the way named.
enum class ContainerDamage {
  CutInHalf,          // the file ends after half of its tiles
  BadMagic,           // first byte of the magic number changed
  NewerVersion,       // version 2
  ChainCycle,         // the last tile of Path's chain points at its first tile
  ChainPastEnd,       // the first tile of Path's chain points beyond the tile count
  SizePastChain,      // Path's entry claims one byte more than its chain holds
  SharedStart,        // Path's entry starts at the first tile of the root directory's chain
  FreeListCycle,      // the last free tile points back at the first (needs FreeTiles >= 1)
  RootSizePastChain,  // the header's root size is one entry longer than the root's chain
  TileCountPastEnd,   // the header counts one tile more than the file holds
};
std::string DamageContainer(const BuiltContainer& Good, ContainerDamage How,
                            const std::string& Path = {});

}  // namespace tdbfixture
