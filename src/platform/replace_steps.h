// The steps of one rewrite. What is decided (the order of the steps, what
// each outcome leads to, which bytes go where, when the copy of the old
// bytes stays) is written once, in replace.cpp; each system gives its own
// calls in its replace_<system>.cpp, behind the narrow private steps below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/replace.h"

namespace mscut::platform {

// What a step came to: done, failed (with the outcome the rewrite ends in), or "write in place
// instead" when the road through a temporary file would lose something.
class Step {
 public:
  static Step Done() { return Step(Outcome::kDone, {}); }
  static Step InPlace() { return Step(Outcome::kInPlace, {}); }
  static Step Fail(ReplaceOutcome end, SysError error) {
    return Step(Outcome::kFailed, {end, error});
  }
  // The file is no longer as it was read: rotated, replaced, cut or
  // written to by another program.
  static Step Changed() { return Fail(ReplaceOutcome::kChanged, 0); }
  bool Ok() const { return outcome_ == Outcome::kDone; }
  bool InPlaceInstead() const { return outcome_ == Outcome::kInPlace; }
  // What the rewrite comes to when it ends at this step.
  ReplaceResult Result() const { return failure_; }

 private:
  enum class Outcome { kDone, kInPlace, kFailed };
  Step(Outcome outcome, ReplaceResult failure) : outcome_(outcome), failure_(std::move(failure)) {}

  Outcome outcome_;
  ReplaceResult failure_;  // kDone but for a failure
};

// What each system's copy of bytes from one file to another came to.
struct Copied {
  SysError error = 0;    // the system's error
  bool shorter = false;  // the file ended before them: it was cut meanwhile
  bool Whole() const { return error == 0 && !shorter; }
};

// Content known beforehand.
class Fixed final : public NewContent {
 public:
  Fixed(const char* data, std::size_t size) : data_(data), size_(size) {}
  bool Make(OldBytes&, NewBytes& out) override { return out.Write(data_, size_) == 0; }

 private:
  const char* data_;
  std::size_t size_;
};

// The system's calls for one rewrite of one held file, and what they hold.
// Whatever it made and did not put in place (a temporary file, a copy of
// the old bytes) is gone when it goes away.
class ReplaceSteps {
 public:
  explicit ReplaceSteps(HeldFile& file) : file_(file), expected_(file.Identity()) {}
  ReplaceSteps(const ReplaceSteps&) = delete;
  ReplaceSteps& operator=(const ReplaceSteps&) = delete;
  ~ReplaceSteps();

  HeldFile& File() { return file_; }

  // Opens the entry for writing: kCreate when the system refuses, kChanged
  // when the entry is gone or is another file.
  Step OpenTarget();
  // True when a rename keeps what users rely on: the file has one name, and
  // its folder takes and removes names.
  bool CanRename();
  // True when the entry still is the file as it was read: same file, size
  // and times.
  bool StillAsRead();

  // The road through a temporary file in the held folder.
  Step CreateTemporary();
  Step KeepOwner();
  // Writes on at the end of what the temporary file holds.
  SysError AppendToTemporary(const char* data, std::size_t size);
  // Extended attributes, access lists and label, then the mode: in place
  // when any of them cannot be kept exactly.
  Step KeepAttributes();
  Step FlushTemporary();
  Step NameTemporary();
  // Renames the temporary file over the entry: in place when the entry
  // cannot be renamed over (a file that is a mount point of its own).
  Step RenameOver();
  void FlushFolder();

  // The road in place (in_place.h), through the target opened by
  // OpenTarget(). Holds the file for writing, the reading of it over: fails
  // when it is no longer as it was read, when its old bytes could not be
  // copied within the process's file size limit, or when another run holds
  // it (kBusy).
  Step HoldForWriting();
  // A copy of the old bytes, whole and on the disk before it gets the name
  // by which the next run finds it: beside the file, or where its folder
  // takes none, in a folder of the user's own. kCreate when no place can
  // hold it, kHole for a file with a hole (which reads as NUL bytes).
  Step SaveCopy();
  bool HasCopy() const { return static_cast<bool>(copy_); }
  // Claims room for the file to grow to `size` without changing its size:
  // nonzero where the room cannot be had (no claim at all is no failure).
  SysError ClaimGrowth(std::uint64_t size);
  // The target as it stands, by its open handle.
  SysError TargetIdentity(FileIdentity& identity);
  // The file as read, or as mscut's own claim of room left it; the claim
  // takes the file as it now stands as expected.
  const FileIdentity& Expected() const { return expected_; }
  SysError ExpectAsItIs() { return TargetIdentity(expected_); }
  // The file's size as the target was opened.
  std::uint64_t OldSize() const { return old_size_; }
  // Notes what a write clears, for KeepPrivileges(): nonzero where it
  // could not be put back.
  SysError NotePrivileges();
  // Puts back what a write clears (set-user-ID bits, capabilities).
  SysError KeepPrivileges();
  // The file's size now, or -1.
  std::int64_t SizeNow();
  bool SizeIs(std::uint64_t size) { return SizeNow() == static_cast<std::int64_t>(size); }
  SysError WriteAt(std::uint64_t at, const char* data, std::size_t size);
  // Reads what the file holds at `at`; got is 0 at its end.
  SysError ReadAt(std::uint64_t at, char* buffer, std::size_t size, std::size_t& got);
  SysError CutAt(std::uint64_t size);
  SysError FlushTarget();

  // The copy of the old bytes: how many it holds, what it holds at `at`
  // (got is 0 at its end), whether it still has its name, and its path for
  // the user.
  std::uint64_t CopySize() const { return copy_size_; }
  SysError ReadCopyAt(std::uint64_t at, char* buffer, std::size_t size, std::size_t& got);
  bool CopyNamed() const { return !copy_name_.empty(); }
  std::string CopyPath() const;
  // The copy goes by its name; or stays, for the user, once forgotten.
  void DeleteCopy();
  void ForgetCopy() { copy_name_.clear(); }
  // An earlier run's copy: true when another run holds the file for its
  // write in place now.
  bool AnotherRunWrites();
  // Finds the copy that a run stopped while writing this file in place
  // left, and opens it: true when found. False when there is none (error
  // 0), or when one is there that cannot be read (the system's error).
  bool FindCopy(SysError& error);

 private:
#ifndef _WIN32
  // The name of the copy of the old bytes, beside the file or in the
  // user's own folder.
  std::string CopyName(bool beside) const;
  // Makes the copy under that name in that folder: InPlace where the
  // folder takes no file.
  Step CopyInto(int folder, const std::string& name);
#endif

  HeldFile& file_;
  FileIdentity expected_;        // the file as read, and as mscut's own claim of room left it
  OwnedHandle target_;           // the file, open for writing
  OwnedHandle temporary_;        // the new content
  std::string temporary_name_;   // its name, once it has one
  OwnedHandle copy_;             // the old bytes, while the file is written in place
  std::string copy_name_;        // its name; cleared once it is gone, or kept for the user
  bool copy_ours_ = false;       // made by this run, or put back by it: removed unless kept
  std::uint64_t copy_size_ = 0;  // the old bytes it holds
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
