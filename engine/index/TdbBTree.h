#pragma once
// A classic B-tree of fixed-size entries whose root is always page 1.
//
// Formats: versions 4-6 keep a 24-byte header at Offset in page 0 (32-bit
// page numbers, a free-page list) and node pages of a 32-bit leftmost child,
// a 16-bit count and items of a 32-bit child followed by the entry. Versions
// 1-3 keep a 14-byte header of 16-bit fields and 16-bit children; version 3
// keeps the free-list head in the last two bytes of page 0, versions 1 and 2
// have no free list (freed pages stay unused until the tree is cleared).
//
// An entry equal to one the tree holds is not inserted again. Pages of a
// deleted entry's path are merged or refilled from a sibling when they fall
// below half full.
//
// Errors: a page that cannot be loaded or whose count, children or free-list
// link cannot be right sets the tree error (FTreeError) and raises: Insert's
// search ETdbTreeError "BTree error while searching start node for insertion",
// a failed split or change ETdbEngine 90, running out of page numbers
// ETdbEngine 171 (storage name), Delete ETdbEngine 5 (storage name), the find
// operations and Check ETdbTreeError. Every walk is bounded by the header's
// height (at most 30) and page count.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/index/TdbTreeBase.h"

namespace tdb {

class TTdbStoragePageSite;

class TTdbBTree : public TTdbTreeBase {
 public:
  static constexpr int kMaxHeight = 30;

  // Storage is not owned. Offset: where the header lies in page 0 (index
  // files use 0 for versions 1-3). Less orders the entries.
  TTdbBTree(TTdbClientStorage* Storage, int32_t Offset, int16_t Version, TVglFun Less);
  ~TTdbBTree() override;

  int16_t Version() const override { return FVersion; }
  int32_t Height() override;
  // Storage pages * PageCapacity: an upper bound.
  int32_t ItemCount() override;
  int32_t Offset() const override { return FOffset; }
  int32_t HeaderSize() const override { return FVersion >= 4 ? 24 : 14; }
  int64_t Size() override;
  int32_t PageSize() override { return FPageSize; }

  int32_t CalcPageSize(int16_t Version, int32_t MaxKeySize, int32_t Capacity) const override {
    return PageSizeFor(Version, MaxKeySize, Capacity);
  }
  // The page-size rule for new files: at least 4096, at least 39 entries a
  // page, and room for 2 * Capacity entries in versions 1-3.
  static int32_t PageSizeFor(int16_t Version, int32_t MaxKeySize, int32_t Capacity);
  // 16,777,216 for versions 4-6, 16,384 for versions 1-3.
  static int32_t GetMaxPageSize(int16_t Version);
  int32_t CalcCapacity() override;
  // A tree of the same version, offset and comparison on Storage; Open binds it.
  std::unique_ptr<TTdbTreeBase> Clone(TTdbClientStorage* Storage) override;

  // Sets KeySize for New.
  void SetItemSize(int32_t ItemSize) { FKeySize = ItemSize; }
  int32_t KeySize() const { return FKeySize; }
  int32_t Order() const { return FOrder; }
  int32_t PageCapacity() const { return FPageCapacity; }
  // Node pages (header PageCount).
  int32_t NodePageCount();
  int32_t FreeListHead();
  int16_t TreeError() const { return FTreeError; }

  // A page size outside 256..GetMaxPageSize, or one giving an order of 0 or
  // above 32767, records tree error 98 and builds nothing.
  void New(int32_t PageSize, const void* CompareParam) override;
  // Raises ETdbTreeError (error 1) for a header that cannot describe a tree
  // of this version. A page count beyond the storage records tree error 2.
  void Open(const void* CompareParam) override;
  void Preload() override;
  // Nothing on a read-only storage. Cuts the file to PageCount + 1 pages;
  // a failure there records tree error 3 and raises.
  void Flush() override;
  void Undo() override;
  void Update() override;
  void UpdateDir() override;
  void Close() override;

  void Check(int32_t& ItemCount, int32_t& WrongSortCount) override;
  int16_t FindFirst(void* Item, int32_t MaxSize) override;
  int16_t FindLast(void* Item, int32_t MaxSize) override;
  int16_t FindNext(const void* Item, void* SuccItem, int32_t SuccSize) override;
  int16_t FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) override;
  int16_t Find(const void* Item, void* FoundItem, int32_t FoundSize) override;
  // Above 1000 node pages an estimate from Item's place in page 1; otherwise
  // 1 + the number of entries that sort before Item.
  int32_t CalcItemSequenceNo(const void* Item) override;
  // Walks the pages in order, passing each leaf by its count.
  int16_t FindBySequenceNo(int32_t SequenceNo, void* Item, int32_t MaxSize) override;
  // Copies KeySize bytes of Item; ItemSize is ignored.
  void Insert(const void* Item, int32_t ItemSize) override;
  bool Delete(const void* Item) override;
  // In place when both neighbours lie in the entry's leaf and NewItem sorts
  // between them.
  bool Replace(const void* Item, const void* NewItem, int32_t NewSize) override;
  void Clear() override;

  // Fills an empty tree (Height 0) with Count entries that Next copies out in
  // ascending order, each distinct, writing every page once: pages as full as
  // the order allows, every page but the root at least half full, all leaves
  // on one level, so the tree is one that inserts could have built and every
  // later change works on it as on any other. Raises ETdbEngine 90 when the
  // tree is not empty or Next breaks the order (the tree stays empty), 171
  // when the page numbers run out, and the page manager's errors.
  void LoadSorted(int64_t Count, const std::function<void(uint8_t* Entry)>& Next);
  // Visits the entries in order from the first that does not sort before Key
  // until Visit returns false, reading each page once. Visit must not use the
  // tree. Errors as Find; a damaged tree ends the walk after as many pages
  // as the tree has.
  void ScanFrom(const void* Key, const std::function<bool(const uint8_t* Entry)>& Visit);

 private:
  struct TPathEntry {
    int32_t PageNo = -1;
    std::unique_ptr<TTdbStoragePageSite> Site;
    int32_t Pos = 0;  // item found, or the child taken (0 = leftmost)
  };

  bool IsWide() const { return FVersion >= 4; }
  int32_t ReadPageCount();
  void WritePageCount(int32_t Count);
  void WriteHeight(int32_t Height);
  int32_t ReadFreeHead();
  void WriteFreeHead(int32_t Head);
  int32_t MaxPageNo() const { return IsWide() ? 0x3FFFFFFE : 32766; }
  uint8_t* Header();

  // The page's bytes after binding path entry Level to PageNo; raises tree
  // error 2 when the page cannot be loaded and 1 when its count is impossible.
  uint8_t* LoadPath(int Level, int32_t PageNo);
  uint8_t* PathPage(int Level);
  [[noreturn]] void Fail(int16_t TreeError, const char16_t* What);
  int32_t CheckedHeight();
  int32_t ChildPage(const uint8_t* Page, int32_t Pos, int Level);
  int32_t Count(const uint8_t* Page) const {
    return Page[FItemCountOffset] | (Page[FItemCountOffset + 1] << 8);
  }
  void SetCount(uint8_t* Page, int32_t N) const;
  uint8_t* ItemAt(uint8_t* Page, int32_t I) const {
    return Page + FDataOffset + (I - 1) * FItemSize;
  }
  int32_t ReadChild(const uint8_t* P) const;
  void WriteChild(uint8_t* P, int32_t Child) const;
  bool IsLess(const uint8_t* X, const uint8_t* Y) {
    return FPlainLess ? FPlainLess(X, Y, FCompareParam, 0, FUnique)
                      : Less(X, Y, FCompareParam, 0, FUnique);
  }
  // Last item that does not sort after Key (0 = none); Found when equal.
  int32_t SearchPage(uint8_t* Page, const uint8_t* Key, bool& Found);
  // Search path for Key from page 1; Level receives the last level visited.
  bool SearchPath(const uint8_t* Key, int& Level);
  // Whether the leaf place the last Find left (FHint) serves Key, so that
  // the path need not be searched again: for an insert (Equal false) the
  // entries at Pos and Pos + 1 sort before and after Key; for a delete the
  // entry at Pos + 1 is Key, and Pos moves to it. Uses the hint up.
  bool UseHint(const uint8_t* Key, bool Equal);
  void ModifyPath(int Level);
  // A page for a split: the free list's head, else a new one. The head must
  // not be a page of path levels 1..ReservedLevel nor Reserved.
  int32_t AllocPage(int ReservedLevel, int32_t Reserved);
  void FreePage(TTdbStoragePageSite& Site, int32_t PageNo);
  void InsertAt(int Level, int32_t Pos, const uint8_t* Item);
  void RemoveItem(uint8_t* Page, int32_t I);
  void Rebalance(int Level);
  // Descends from path entry Level's child at Pos to a leaf along leftmost
  // (Last false) or last children; returns the leaf's level.
  int DescendEdge(int Level, int32_t Pos, bool Last);
  void CopyOut(const uint8_t* Key, void* Dest, int32_t MaxSize) const;
  // Copies the first separator above path level Level that follows (Next) or
  // precedes the path, and returns 0; 1 when the path runs along the tree's
  // last (first) edge, so nothing follows (precedes) it.
  int16_t CopyNextAbove(int Level, void* Dest, int32_t MaxSize);
  int16_t CopyPrevAbove(int Level, void* Dest, int32_t MaxSize);
  // Visits every entry in order until Visit returns false.
  template <typename F>
  void Walk(F Visit);
  // Visits every entry below Page (at level Lvl of a tree of Height) in
  // order; false as soon as Visit asks to stop. Visits counts the pages read
  // and fails past Limit (a cycle in a damaged tree).
  template <typename F>
  bool WalkSubtree(int32_t Page, int Lvl, int32_t Height, int64_t& Visits, int64_t Limit, F& Visit);
  void ReleasePath();

  int32_t FOffset;
  int32_t FHeightOffset = 0;
  int32_t FPageCountOffset = 0;
  int32_t FNextPageOffset = 0;
  int32_t FPageSize = 0;
  int32_t FKeySize = 0;
  int32_t FItemSize = 0;
  int32_t FOrder = 0;
  int32_t FPageCapacity = 0;
  int16_t FVersion;
  int16_t FTreeError = 0;
  TTdbClientStorage* FStorage;
  std::unique_ptr<TTdbStoragePageSite> FHeaderPage;
  int32_t FItemCountOffset = 4;
  int32_t FDataOffset = 6;
  bool FUnique = true;
  std::vector<uint8_t> u, v, w;   // work items: child, then key
  std::vector<uint8_t> FScratch;  // a full page plus one item, for splits
  TVglFun Less;
  TVglPlainFun FPlainLess = nullptr;  // Less when it is a plain function
  const void* FCompareParam = nullptr;
  TPathEntry FPath[kMaxHeight + 1];
  // Set by a Find that ended between two entries of a leaf; cleared by every
  // other use of the path and every change, so FPath still leads there.
  bool FHint = false;
  std::unique_ptr<TTdbStoragePageSite> FFreeSite;  // reads free-list links
};

}  // namespace tdb
