#pragma once
// The interface both index trees share, and the comparison they order by.
//
// A tree stores opaque entries in the pages of a client storage, starting
// with a header at Offset in page 0; the bytes of page 0 outside that header
// belong to the owner. Entries are ordered by a comparison the owner supplies;
// the tree never looks inside an entry otherwise. Nothing reaches the disk
// before Flush.
//
// Errors: page-manager failures, damaged pages and the failures each tree
// documents are raised as exceptions (ETdbTreeError, ETdbEngine or
// ETdbPageManager); a damaged file never makes a tree crash or loop.
//
// Thread safety: one tree object is used by one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/storage/TdbCommon.h"

namespace tdb {

class TTdbClientStorage;

// True when entry X sorts before entry Y. Z is the compare parameter given to
// New or Open; Options is always 0. The callback may clear Equal when X and Y
// differ only in their record numbers; the trees never read it back. X and Y
// point into page memory or the caller's buffers: a comparison must read no
// more of an entry than the entry's own structure says it holds.
using TVglPlainFun = bool (*)(const void* X, const void* Y, const void* Z, uint32_t Options,
                              bool& Equal);
using TVglFun =
    std::function<bool(const void* X, const void* Y, const void* Z, uint32_t Options, bool& Equal)>;

// A structural failure of a tree: a page that could not be loaded, a page
// whose counts or links cannot be right, a search that did not settle.
// FTreeError is the tree's internal code (1 bad item number or search, 2 page
// not loadable, 3 header or length not writable).
class ETdbTreeError : public Exception {
 public:
  int16_t FTreeError;
  ETdbTreeError(int16_t TreeError, std::u16string Message)
      : Exception(std::move(Message)), FTreeError(TreeError) {}
};

class TTdbTreeBase {
 public:
  virtual ~TTdbTreeBase();

  // Tree version (1..6).
  virtual int16_t Version() const = 0;
  // Levels of the tree; 0 for an empty tree.
  virtual int32_t Height() = 0;
  // The B-tree answers an upper bound, the B+ tree the number of entries.
  virtual int32_t ItemCount() = 0;
  // Where the tree header begins in page 0.
  virtual int32_t Offset() const = 0;
  virtual int32_t HeaderSize() const = 0;
  // Bytes of the storage (B-tree), 0 (B+ tree).
  virtual int64_t Size() = 0;
  virtual int32_t PageSize() = 0;

  // Page size for a new tree of entries up to MaxKeySize bytes that is to hold
  // Capacity entries.
  virtual int32_t CalcPageSize(int16_t Version, int32_t MaxKeySize, int32_t Capacity) const = 0;
  // Most entries the tree can hold.
  virtual int32_t CalcCapacity() = 0;
  // A new tree object of the same class on Storage (not owned), unbound.
  virtual std::unique_ptr<TTdbTreeBase> Clone(TTdbClientStorage* Storage) = 0;

  // Builds an empty tree in a storage that holds only page 0.
  virtual void New(int32_t PageSize, const void* CompareParam) = 0;
  // Binds to the tree of an existing storage.
  virtual void Open(const void* CompareParam) = 0;
  // Reads the tree's pages into the page cache.
  virtual void Preload() = 0;
  // Writes the storage and cuts the file to the tree's pages.
  virtual void Flush() = 0;
  // Drops changes not yet written.
  virtual void Undo() = 0;
  // Forgets every cached page, so the next access reads what another user wrote.
  virtual void Update() = 0;
  // Reopens the storage's file handle.
  virtual void UpdateDir() = 0;
  // Gives back page sites and buffers; the storage stays open.
  virtual void Close() = 0;

  // Walks all entries in key order: ItemCount receives their number,
  // WrongSortCount the neighbouring pairs not in strictly ascending order.
  virtual void Check(int32_t& ItemCount, int32_t& WrongSortCount) = 0;
  // Copy the smallest (largest) entry into Item: 0, or 1 when there is none.
  virtual int16_t FindFirst(void* Item, int32_t MaxSize) = 0;
  virtual int16_t FindLast(void* Item, int32_t MaxSize) = 0;
  // Item must be an entry of the tree (else -1). Copies the entry after
  // (before) it: 0, or 1 when Item is the last (first). Item and the output
  // buffer may be the same.
  virtual int16_t FindNext(const void* Item, void* SuccItem, int32_t SuccSize) = 0;
  virtual int16_t FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) = 0;
  // Copies the first entry that does not sort before Item: 0, or 1 when every
  // entry sorts before it. -1 on a B-tree of height 0.
  virtual int16_t Find(const void* Item, void* FoundItem, int32_t FoundSize) = 0;
  // 1-based position of Item in key order, 0 for an empty tree (see each tree).
  virtual int32_t CalcItemSequenceNo(const void* Item) = 0;
  // Copies the entry at the 1-based position SequenceNo in key order: 0, or 1
  // when the tree holds fewer entries. By default it steps from the first.
  virtual int16_t FindBySequenceNo(int32_t SequenceNo, void* Item, int32_t MaxSize);
  virtual void Insert(const void* Item, int32_t ItemSize) = 0;
  // Removes an entry equal to Item: true, or false when there is none.
  virtual bool Delete(const void* Item) = 0;
  // Puts NewItem (NewSize bytes) in the place of the entry equal to Item, as
  // Delete then Insert would: true, or false when there was no such entry
  // (NewItem is inserted all the same). A tree may overwrite the entry where
  // it lies when NewItem sorts between the same neighbours, or move it within
  // its page when its new place lies there.
  virtual bool Replace(const void* Item, const void* NewItem, int32_t NewSize) {
    const bool had = Delete(Item);
    Insert(NewItem, NewSize);
    return had;
  }
  // Empties the tree; the file shrinks at the next Flush.
  virtual void Clear() = 0;
  // Does nothing in either tree.
  virtual void BulkInsert() {}
};

}  // namespace tdb
