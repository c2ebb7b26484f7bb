#pragma once
// A B+ tree of entries of varying length over slotted pages.
//
// Page 0 holds a 22-byte header at Offset: PageCount (all pages, page 0
// included), Height, root page, free-list head, PageSize and ItemCount. Every
// other page keeps its entry count in its last two bytes and, below it, one
// 16-bit slot per entry giving the entry's end offset; entries lie in key
// order from the item offset up (4 in inner pages, after the leftmost child;
// 8 in leaves, after the previous and next leaf numbers). An inner entry is a
// separator key followed by a 32-bit child page number.
//
// Entries equal to one the tree holds are stored again; FindNext and FindPrev
// step over all entries equal to Item. New pages are always appended; freeing
// the last page shrinks the storage at once, any other freed page goes on a
// free list that is never used to allocate.
//
// Errors: page-manager failures pass unchanged. A page whose count, slots or
// links cannot be right raises ETdbTreeError (error 1); an entry larger than
// MaxItemSize or a page size New cannot use raises ETdbTreeError (98); running
// out of page numbers raises ETdbEngine 171. Every walk is bounded by the
// header's page count and a height of at most 64.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/index/TdbTreeBase.h"

namespace tdb {

class TTdbStoragePageSite;

class TTdbBPlusTree : public TTdbTreeBase {
 public:
  static constexpr int kMaxHeight = 64;

  // Storage is not owned. Offset: where the header lies in page 0.
  TTdbBPlusTree(TTdbClientStorage* Storage, int32_t Offset, TVglFun Less);
  ~TTdbBPlusTree() override;

  int16_t Version() const override { return 6; }
  int32_t Height() override;
  int32_t ItemCount() override;
  int32_t Offset() const override { return FOffset; }
  int32_t HeaderSize() const override { return 22; }
  int64_t Size() override { return 0; }
  int32_t PageSize() override;

  int32_t CalcPageSize(int16_t, int32_t, int32_t) const override { return 4096; }
  int32_t CalcCapacity() override { return 2147483647; }
  std::unique_ptr<TTdbTreeBase> Clone(TTdbClientStorage* Storage) override;

  bool IsOpen() const { return FHeaderPageSite != nullptr; }
  bool IsEmpty() { return Height() == 0; }
  // Header fields.
  int32_t PageCount();
  int32_t RootPage();
  int32_t FreeListHead();
  // Largest entry Insert accepts: a quarter of the page less the slot.
  int32_t MaxItemSize() { return (PageSize() - 16) / 4; }
  // Bytes of the entry the last successful find copied (before MaxSize cut it).
  int32_t LastItemSize() const { return FLastItemSize; }

  // Pages 1..FirstPage-1 belong to the owner (a header longer than page 0):
  // no link may point into them, and Clear keeps them. 1 unless set.
  void SetFirstPage(int32_t FirstPage) { FFirstPage = FirstPage; }
  int32_t FirstPage() const { return FFirstPage; }

  // Page sizes from 256 to 65536. Writes page 0 to disk, then opens.
  void New(int32_t PageSize, const void* CompareParam) override;
  // Raises ETdbTreeError (1) when the header's page size cannot be right.
  void Open(const void* CompareParam) override;
  void Preload() override;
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
  // 1 on an empty tree.
  int16_t Find(const void* Item, void* FoundItem, int32_t FoundSize) override;
  // 1 + the entries before the first one equal to Item; 0 when none is equal.
  int32_t CalcItemSequenceNo(const void* Item) override;
  // Counts through the leaves' entry counts, reading no entry before the one.
  int16_t FindBySequenceNo(int32_t SequenceNo, void* Item, int32_t MaxSize) override;
  void Insert(const void* Item, int32_t ItemSize) override;
  bool Delete(const void* Item) override;
  // In place when both neighbours lie in the entry's leaf and NewItem sorts
  // between them.
  bool Replace(const void* Item, const void* NewItem, int32_t NewSize) override;
  // Height 0, root 1, FirstPage pages; the storage is cut to them at once.
  void Clear() override;

 private:
  // One level of the current path.
  struct TTdbBPlusPage {
    int32_t PageNo = -1;
    std::unique_ptr<TTdbStoragePageSite> Site;
    int32_t Pos = 0;  // child taken (inner) or entry position (leaf)
  };
  enum class TDescent { Upper, Lower, First, Last };

  uint8_t* Hdr();
  void SetHeaderInt32(int32_t At, int32_t Value);
  void SetHeight(int32_t Height);
  void SetRoot(int32_t Root);
  void SetPageCount(int32_t Count);
  void SetItemCount(int32_t Count);
  [[noreturn]] void Damaged(int32_t PageNo, const char16_t* What);
  int32_t CheckedHeight();
  bool IsLess(const uint8_t* X, const uint8_t* Y) {
    return FPlainLess ? FPlainLess(X, Y, FIsLessParam, 0, FEqual)
                      : FOnIsLess(X, Y, FIsLessParam, 0, FEqual);
  }

  int32_t ItemOffset(int L, int32_t H) const { return L == H - 1 ? 8 : 4; }
  int32_t N(const uint8_t* P) const { return P[FPageSize - 2] | (P[FPageSize - 1] << 8); }
  int32_t Slot(const uint8_t* P, int32_t K) const;
  void SetSlot(uint8_t* P, int32_t K, int32_t V) const;
  int32_t EndLast(const uint8_t* P, int32_t Io) const;
  // Entry I of a page: its start, and its length in Len; raises for a slot
  // that cannot be right.
  const uint8_t* Entry(const uint8_t* P, int32_t PageNo, int32_t Io, int32_t I, int32_t& Len);
  int32_t Child(const uint8_t* P, int32_t PageNo, int32_t J);
  // Checks every slot before a page is changed.
  void Validate(const uint8_t* P, int32_t PageNo, int32_t Io);
  int32_t FillRatio(const uint8_t* P, int32_t Io) const;

  uint8_t* LoadLevel(int L, int32_t PageNo, int32_t Io);
  uint8_t* LevelPage(int L);
  void Descend(const uint8_t* Key, TDescent Mode);
  int32_t Bound(const uint8_t* P, int32_t PageNo, int32_t Io, const uint8_t* Key, bool Upper);
  bool StepNextLeaf();
  bool StepPrevLeaf();
  // Places the path on the first entry not sorting before Key; false when none.
  bool Locate(const uint8_t* Key);
  // Like Locate, but false unless the entry found is equal to Key.
  bool LocateEqual(const uint8_t* Key);

  void InsertKey(uint8_t* P, int32_t Io, int32_t Pos, const uint8_t* Data, int32_t Len);
  void DeleteKey(uint8_t* P, int32_t Io, int32_t Pos);
  void MoveItemsTo(uint8_t* P, int32_t Io, int32_t From, uint8_t* Dest);
  void AppendItemsFrom(uint8_t* Dest, int32_t Io, const uint8_t* Src);
  void InsertEntry(int L, int32_t P, const uint8_t* Data, int32_t Len);
  void SplitPage(int& L, int32_t& P);
  void Rebalance(int L);
  bool Merge(int ParentL, int32_t J, TTdbStoragePageSite& Left, int32_t LeftNo,
             TTdbStoragePageSite& Right, int32_t RightNo, bool Leaf);
  int32_t AppendPage();
  void FreePage(int32_t PageNo);
  void ForgetPage(int32_t PageNo);
  void CopyOut(const uint8_t* E, int32_t Len, void* Dest, int32_t MaxSize);
  void ReleasePages();

  TTdbClientStorage* FStorage;
  int32_t FOffset;
  TVglFun FOnIsLess;
  TVglPlainFun FPlainLess = nullptr;  // FOnIsLess when it is a plain function
  const void* FIsLessParam = nullptr;
  std::unique_ptr<TTdbStoragePageSite> FHeaderPageSite;
  std::unique_ptr<TTdbStoragePageSite> FWorkPageSite;
  std::unique_ptr<TTdbStoragePageSite> FLinkPageSite;  // leaf links of a neighbour
  int32_t FValueSize = 0;
  std::vector<TTdbBPlusPage> FPages;
  int32_t FPageSize = 0;
  int32_t FFirstPage = 1;
  bool FEqual = true;
  int32_t FLastItemSize = 0;
  std::vector<uint8_t> FBuffer;  // one entry, for splits and checks
};

}  // namespace tdb
