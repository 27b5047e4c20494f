// The steps of one rewrite. What is decided (the order of the steps, what
// each outcome leads to, which bytes go where, when the copy of the old
// bytes stays) is written once, in replace.cpp; each system gives its own
// calls in its replace_<system>.cpp, behind the narrow private steps below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/file.h"
#include "platform/old_sums.h"
#include "platform/replace.h"

namespace mscut::platform {

// What a step came to: done, failed at a stage, or "write in place instead"
// when the road through a temporary file would lose something.
class Step {
 public:
  static Step Done() { return Step(Outcome::kDone, {}); }
  static Step InPlace() { return Step(Outcome::kInPlace, {}); }
  static Step Fail(ReplaceStage stage, SysError error) {
    return Step(Outcome::kFailed, {stage, error});
  }
  bool Ok() const { return outcome_ == Outcome::kDone; }
  bool InPlaceInstead() const { return outcome_ == Outcome::kInPlace; }
  // What the rewrite comes to when it ends at this step.
  ReplaceResult Result() const { return failure_; }

 private:
  enum class Outcome { kDone, kInPlace, kFailed };
  Step(Outcome outcome, ReplaceResult failure) : outcome_(outcome), failure_(failure) {}

  Outcome outcome_;
  ReplaceResult failure_;  // kDone but for a failure
};

// One rewrite of one held file. Whatever it made and did not put in place
// (a temporary file, a copy of the old bytes) is gone when it goes away.
class ReplaceSteps {
 public:
  explicit ReplaceSteps(HeldFile& file) : file_(file), expected_(file.Identity()) {}
  ReplaceSteps(const ReplaceSteps&) = delete;
  ReplaceSteps& operator=(const ReplaceSteps&) = delete;
  ~ReplaceSteps();

  // Opens the entry for writing: kCreate when the system refuses, kChanged
  // when the entry is gone or is another file.
  Step OpenTarget();
  // True when a rename keeps what users rely on: the file has one name, and
  // its folder takes and removes names.
  bool CanRename();

  // The road through a temporary file in the held folder.
  Step CreateTemporary();
  Step KeepOwner();
  // Makes the new content into the temporary file, from the held file's
  // bytes: kAbandoned when the content gave up, kWrite when a write failed.
  Step WriteTemporary(NewContent& content);
  // Extended attributes, access lists and label, then the mode: in place
  // when any of them cannot be kept exactly.
  Step KeepAttributes();
  Step FlushTemporary();
  Step NameTemporary();
  // Renames the temporary file over the entry: in place when the entry
  // cannot be renamed over (a file that is a mount point of its own).
  Step RenameOver();
  void FlushFolder();

  // The road in place, through the target opened by OpenTarget().
  // Holds the file for writing, the reading of it over: fails when it is no
  // longer as it was read, when its old bytes could not be copied within
  // the process's file size limit, or when another run holds it (kBusy).
  Step HoldForWriting();
  // A copy of the old bytes, whole and on the disk before it gets the name
  // by which the next run finds it, for as long as the file is written:
  // beside the file, or where its folder takes none, in a folder of the
  // user's own. kCreate when no place can hold it, kHole for a file with a
  // hole (which reads as NUL bytes). Done without a copy only where the
  // system keeps none (the new content is then made whole in memory first).
  Step SaveCopy();
  bool HasCopy() const { return static_cast<bool>(copy_); }
  // Makes the new content into `out` from the copy of the old bytes, or,
  // where there is none, from the file, which is not yet written to. May be
  // called again: each time from the first old byte, and each block of the
  // copy must read as it read the first time.
  Step MakeFromCopy(NewContent& content, NewBytes& out);
  // Fails before any byte changes when `size` new bytes cannot fit, or when
  // the file is no longer as it was read.
  Step ClaimRoom(std::uint64_t size);
  // Writes the `size` bytes of the new content over the old ones, making
  // them anew from the copy as they are written, and cuts the file to them.
  // kChanged when, around a write or the cut, the file shows that another
  // writer changed it meanwhile (appended to it, cut it); kWrite when a
  // write failed, or the content no longer gives those same bytes.
  Step WriteInPlace(NewContent& content, std::uint64_t size);
  // After a write in place that failed or was overtaken: puts the old bytes
  // back from the copy, with whatever another writer appended after them,
  // and removes the copy. Where they cannot be put back, the copy stays.
  void RestoreCopy();
  // The copy goes; it stays beside the file where the folder no longer lets
  // it go.
  void RemoveCopy();
  // What the rewrite comes to when it ends at `step`, with what became of
  // the copy.
  ReplaceResult Outcome(const Step& step) const;

  // An earlier run's copy, for MendEarlierRun(): true when another run
  // holds the file for its write in place now.
  bool AnotherRunWrites();
  // Finds the copy that a run stopped while writing this file in place
  // left, and opens it: true when found. False when there is none (error
  // 0), or when one is there that cannot be read (the system's error).
  bool FindCopy(SysError& error);
  // The copy's path, for the user.
  std::string CopyPath() const;
  // True when the file holds, at each byte, what the stopped run could have
  // left: its old byte, its new one as `rule` makes it from the copy, or a
  // zero past the old end of a file made long first.
  Step MatchesStoppedRun(NewContent& rule);
  // Puts the copy's bytes back as the file's whole content.
  Step PutBackWhole();

  // True when the entry still is the file as it was read: same file, size
  // and times.
  bool StillAsRead();

 private:
  class Onto;
  class Over;
  class FromCopy;
  class Matches;

  // Makes the new content into `out` from the file itself, where no copy
  // was made: it is not written to before all of the new content is made.
  Step MakeFromFile(NewContent& content, NewBytes& out);
  // Writes on at the end of what the temporary file holds.
  SysError AppendToTemporary(const char* data, std::size_t size);

  // Claims room for the file to grow to `size` without changing its size:
  // nonzero where the room cannot be had (no claim at all is no failure).
  SysError ClaimGrowth(std::uint64_t size);
  // The target as it stands, by its open handle.
  SysError TargetIdentity(FileIdentity& identity);
  // Notes what a write clears, for KeepPrivileges(): nonzero where it
  // could not be put back.
  SysError NotePrivileges();
  // The file's size now, or -1.
  std::int64_t SizeNow();
  bool SizeIs(std::uint64_t size) { return SizeNow() == static_cast<std::int64_t>(size); }
  SysError WriteAt(std::uint64_t at, const char* data, std::size_t size);
  // Reads what the file holds at `at`; got is 0 at its end.
  SysError ReadAt(std::uint64_t at, char* buffer, std::size_t size, std::size_t& got);
  // Reads what the copy holds at `at`; got is 0 at its end.
  SysError ReadCopyAt(std::uint64_t at, char* buffer, std::size_t size, std::size_t& got);
  // Moves `size` bytes of the file from `from` to `to`, ranges that may
  // overlap.
  SysError MoveBytes(std::uint64_t from, std::uint64_t to, std::uint64_t size);
  SysError CutAt(std::uint64_t size);
  SysError FlushTarget();
  // Puts back what a write clears (set-user-ID bits, capabilities).
  SysError KeepPrivileges();
  // The old bytes from the copy over the file's first ones, each block as
  // the first pass read it.
  SysError PutCopyBack();
  void DeleteCopy();
  // The copy stays for the user: the file holds neither its old bytes nor
  // its new ones.
  void KeepCopy();
  // One pass of the write in place: the new bytes that lie in [from, to),
  // each at its offset, while the file stays `size` long.
  Step WriteRange(NewContent& content, std::uint64_t whole, std::uint64_t from, std::uint64_t to,
                  std::uint64_t size);
#ifndef _WIN32
  // The name of the copy of the old bytes, beside the file or in the
  // user's own folder.
  std::string CopyName(bool beside) const;
  // Makes the copy under that name in that folder: InPlace where the
  // folder takes no file.
  Step CopyInto(int folder, const std::string& name);
#endif
  // After a failed write: what the file holds up to its end, or up to where
  // mscut's own bytes were to end, is the old bytes or mscut's own.
  Step Failed(SysError error);

  HeldFile& file_;
  FileIdentity expected_;        // the file as read, and as mscut's own claim of room left it
  OwnedHandle target_;           // the file, open for writing
  OwnedHandle temporary_;        // the new content
  std::string temporary_name_;   // its name, once it has one
  OwnedHandle copy_;             // the old bytes, while the file is written in place
  std::string copy_name_;        // its name; cleared once it is gone, or kept for the user
  bool copy_ours_ = false;       // made by this run, and so removed by it unless kept
  std::uint64_t copy_size_ = 0;  // the old bytes it holds
  OldSums sums_;                 // the copy's blocks as the first pass over it read them
  bool copy_changed_ = false;    // a later pass read other bytes
  std::string kept_;             // the copy's path, once it stays for the user
  // Where the bytes of mscut's own write in place end (-1: none written
  // yet), so that what lies past them is another writer's.
  std::int64_t ours_end_ = -1;
  std::uint64_t old_size_ = 0;
  std::uint64_t links_ = 1;  // the file's names
#ifdef _WIN32
  std::uint32_t attributes_ = 0;  // the file's attributes (hidden, encrypted, ...)
#else
  OwnedHandle copy_folder_;       // the folder that holds the copy
  std::string copy_folder_path_;  // its path, for the user
  int owner_ = -1, group_ = -1;
  unsigned mode_ = 0;  // permission bits, with set-user-ID, set-group-ID and sticky
  // The file's capabilities, which a write clears, to be put back.
  std::string capability_;
#endif
};

// Makes something under a fresh name beside a file: `take` tries one name,
// made of `base` within the folder's `limit` on a name's length, and gives 0
// once something is made under it, or the system's error. A name that is
// taken already is passed over. Written once, for every system.
SysError UnderFreshName(const std::string& base, std::size_t limit, const char* what,
                        const std::function<SysError(const std::string&)>& take);

// Each system's own, about names beside a file: what tells this run's names
// from another's ("<process>", and "-<clock>" where the numbers come round),
// the error of a name taken already, and the error when every name tried is.
std::string FreshNameStamp();
bool NameTaken(SysError error);
SysError NoNameLeft();

// Nonzero when a file of `size` bytes would pass the process's limit.
SysError BeyondSizeLimit(std::uint64_t size);
// True where a shrinking file is cut before its new bytes are written: no
// one else writes it meanwhile, and a file that cannot be cut (another
// program maps it) then keeps its old bytes.
bool CutsFirst();

}  // namespace mscut::platform
