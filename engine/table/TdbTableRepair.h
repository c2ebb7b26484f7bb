#pragma once
// Repair of a table that cannot be opened for writing, or that Check finds
// damaged. The records are kept as they are; what is derived from them is
// built anew, and what cannot be applied is moved aside, never deleted.
//
// Run takes the table exclusively: it logs into the table's lock file and
// proceeds only as the one living session there (else 103, and Holders names
// the sessions that have the table open), which stops every other session at
// its next lock-file operation until Run ends; the data file is opened
// unshared, so that a program using the table exclusively keeps Run out, too.
// Then, reporting one line per action through OnAction:
//  - a page journal left by an interrupted transaction is applied when it is
//    whole; one that cannot be applied is moved aside, and so is a
//    transaction log that cannot be undone (or that the applied journal made
//    void). Moved aside means renamed to "<file>.<Stamp>.bad" in the table's
//    folder;
//  - an index that is missing, cannot be opened or does not match the
//    records is built anew from the data file, and so is a full-text index
//    (one whose file cannot be read is taken off the list, its file moved
//    aside); a user index whose definition
//    went with its file is taken off the table's index list (its file, if
//    any, moved aside);
//  - the free lists of the memo and blob files are built anew from the
//    blocks no record uses, and a value whose blocks another value uses, too,
//    gets a copy in blocks of its own;
//  - a whole transaction log of an ended session is undone, as at any open
//    for writing (after the indexes are sound, so that the undo can keep
//    them); a copy of it stays until the undo has succeeded.
// Finally the table is checked again under the same exclusive use.
//
// Results: 0 the table checks clean; 1 findings remain (in Remaining); minus
// a reason when the repair could not run: 103 in use, 37 no data file, 115
// the folder cannot be written, or the reason the table does not open.
//
// Thread safety: one object is used by one thread at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/TdbBlobFile.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"

namespace tdb {

class TTdbTableRepair {
 public:
  // Session and FileSystem are not owned and must outlive the object.
  TTdbTableRepair(TTdbTableSession& Session, TdwFileSystem& FileSystem)
      : FSession(Session), FFileSystem(FileSystem) {}

  // The table's password and cipher method (emNone: none).
  void SetKey(TdwEncryptionMethod Method, const std::u16string& Key) {
    FMethod = Method;
    FKey = Key;
  }
  // Part of the names of moved-aside files, such as "2026-12-13T203000".
  std::u16string Stamp = u"repair";
  // Called with the text of each action taken.
  std::function<void(const std::u16string& Action)> OnAction;
  // The sessions that had the table open when Run refused with 103; empty
  // when a program holds it exclusively (without the lock file).
  std::vector<std::u16string> Holders;

  // Repairs the table whose data file is FileName (an extension is found as
  // for opening).
  int16_t Run(const std::u16string& FileName, std::vector<TTdbCheckFinding>& Remaining);

 private:
  int16_t Fail(int16_t Reason, const std::u16string& Argument);
  void Say(const std::u16string& Action) {
    if (OnAction) OnAction(Action);
  }
  // Renames File to "<File>.<Stamp>.bad" (another free name when that is
  // taken): the new name, or empty when it cannot be renamed.
  std::u16string MoveAside(const std::u16string& File);
  bool CopyFile(const std::u16string& From, const std::u16string& To);
  std::unique_ptr<TTdbBaseTable> OpenTable(const std::u16string& FileName, uint16_t Rights,
                                           int16_t& Result);
  // Full-text indexes that Check faults are made anew from the records; one
  // whose file cannot be read is taken off the list (its file moved aside).
  void RepairFullTexts(TTdbBaseTable& T);
  int16_t HandleJournal(const std::u16string& DataFile);
  int16_t HandleLog(const std::u16string& DataFile, std::u16string& LogName,
                    std::u16string& HeldLog);
  void RepairIndexes(TTdbBaseTable& Table);
  // Kept: record images whose values must keep their blocks, too.
  void RepairBlockFile(TTdbBaseTable& Table, TTdbBlockedBinaryFile& File, bool IsMemo,
                       const std::vector<std::vector<uint8_t>>& Kept);
  // The images of the records the table's log deletes.
  std::vector<std::vector<uint8_t>> LoggedDeletes(TTdbBaseTable& Table);

  TTdbTableSession& FSession;
  TdwFileSystem& FFileSystem;
  TdwEncryptionMethod FMethod = emNone;
  std::u16string FKey;
};

// How a value's chain of blocks ends (FollowValueChain).
constexpr int kChainEnds = 0;     // properly
constexpr int kChainNoBlock = 1;  // at a block number the file does not have
constexpr int kChainCut = 2;      // early: a block links to none before the value is complete
constexpr int kChainStopped = 3;  // Visit stopped it (or it runs in a circle)

// Follows the value whose chain starts at First through List, the blocks of
// a memo (IsMemo) or blob file as CreateBlockList gives them (Count blocks
// of BlockSize bytes), calling Visit with each block in chain order; Visit
// returns false to stop. One of the kChain results.
int FollowValueChain(const std::vector<TBlobBlockListItem>& List, int32_t Count, int32_t BlockSize,
                     bool IsMemo, int64_t First, const std::function<bool(int32_t)>& Visit);

}  // namespace tdb
