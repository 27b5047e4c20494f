// The system's steps of one rewrite, which replace.cpp puts in order. Each
// system implements them in its own replace_<system>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/replace.h"

namespace mscut::platform {

// What a step came to: done, failed at a stage, or "write in place instead"
// when the road through a temporary file would lose something.
struct Step {
  ReplaceStage stage = ReplaceStage::kDone;
  SysError error = 0;
  bool in_place = false;

  static Step Done() { return {}; }
  static Step Fail(ReplaceStage stage, SysError error) { return {stage, error, false}; }
  static Step InPlace() { return {ReplaceStage::kDone, 0, true}; }
  bool Ok() const { return stage == ReplaceStage::kDone && !in_place; }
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
  // longer as it was read, or when its old bytes could not be copied
  // within the process's file size limit.
  Step HoldForWriting();
  // Fails before any byte changes when the new content cannot fit, or when
  // the file is no longer as it was read.
  Step ClaimRoom(std::size_t size);
  // A copy of the old bytes beside the file, on the disk, for as long as the
  // file is written. Done without a copy where the folder takes none.
  Step SaveCopy();
  // Makes the new content into `out` from the copy of the old bytes, or,
  // where there is none, from the file, which is not yet written to.
  Step MakeFromCopy(NewContent& content, NewBytes& out);
  // Writes the new bytes over the old ones and cuts the file to them.
  // kChanged when, just before the cut or just after it, the file shows that
  // another writer changed it meanwhile (appended to it, cut it).
  Step WriteInPlace(const char* data, std::size_t size);
  // After a write in place that failed or was overtaken: puts the old bytes
  // back from the copy, with whatever another writer appended after them,
  // and removes the copy. False when they could not be put back (or there
  // was no copy); the copy, if any, then stays.
  bool RestoreCopy();
  // False when the copy stays beside the file (the folder no longer lets
  // it go).
  bool RemoveCopy();

  // True when the entry still is the file as it was read: same file, size
  // and times.
  bool StillAsRead();

 private:
  HeldFile& file_;
  FileIdentity expected_;         // the file as read, and as mscut's own claim of room left it
  std::intptr_t target_ = -1;     // the file, open for writing
  std::intptr_t temporary_ = -1;  // the new content
  std::string temporary_name_;    // its name, once it has one
  std::intptr_t copy_ = -1;       // the old bytes, while the file is written in place
  std::string copy_name_;         // its name; cleared once it is gone, or kept for the user
  // Linux: where the bytes of mscut's own write in place end (-1: none
  // written yet), so that what lies past them is another writer's; and the
  // file's capabilities, which a write clears, to be put back after it.
  std::int64_t ours_end_ = -1;
  std::string capability_;
  std::uint64_t old_size_ = 0;
  std::uint64_t links_ = 1;
  int owner_ = -1, group_ = -1;
  unsigned mode_ = 0;
};

// A name for a file beside `base` that fits the folder's limit on a name's
// length: "." + as much of base as fits + suffix.
std::string NameBeside(const std::string& base, const std::string& suffix, std::size_t limit);

}  // namespace mscut::platform
