// The road in place: the file is written where it stands, with a copy of
// its old bytes that is whole and on the disk before the first byte
// changes, under the name by which the next run finds it, held by the run
// while it writes, and gone once the new bytes are. A run stopped at any
// moment leaves the old bytes, the new ones, or the file as that run left
// it beside the copy, which the next run puts back (Mend()).
#pragma once

#include <cstdint>
#include <string>

#include "platform/old_sums.h"
#include "platform/replace.h"
#include "platform/replace_steps.h"

namespace mscut::platform {

class InPlace {
 public:
  // Over the system's calls for one held file.
  explicit InPlace(ReplaceSteps& steps) : steps_(steps) {}
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

  // Writes the new content where the file stands.
  ReplaceResult Rewrite(NewContent& content);
  // Puts back what a run stopped while it wrote the file left, where the
  // file holds only what that run could have left; `rule` makes the new
  // content again from the copy.
  EarlierRun Mend(NewContent& rule);

 private:
  class OverFile;
  class FromCopy;
  class Matches;

  // Makes the new content into `out` from the copy of the old bytes. May be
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
  // write failed, or the content no longer gives those same bytes; kStopped
  // when a stop was asked for.
  Step WriteOver(NewContent& content, std::uint64_t size);
  // One pass of the write: the new bytes that lie in [from, to), each at
  // its offset, while the file stays `size` long.
  Step WriteRange(NewContent& content, std::uint64_t whole, std::uint64_t from, std::uint64_t to,
                  std::uint64_t size);
  // After a failed write: what the file holds up to its end, or up to where
  // mscut's own bytes were to end, is the old bytes or mscut's own.
  Step Failed(SysError error);
  // After a write that failed, or found the file changed by another
  // writer: puts the old bytes back from the copy, with whatever another
  // writer appended after them, and removes the copy. Where they cannot be
  // put back, the copy stays.
  void RestoreCopy();
  // Moves `size` bytes of the file from `from` to `to`, ranges that may
  // overlap. False when they could not all be moved: a read or write
  // failed, or the file was cut meanwhile.
  bool MoveBytes(std::uint64_t from, std::uint64_t to, std::uint64_t size);
  // The old bytes from the copy over the file's first ones up to `end`,
  // each block as the first pass read it.
  SysError PutCopyBack(std::uint64_t end);
  // The copy goes; it stays beside the file where the folder no longer lets
  // it go.
  void RemoveCopy();
  // The copy stays for the user: the file holds neither its old bytes nor
  // its new ones.
  void KeepCopy();
  // What the rewrite comes to when it ends at `step`, with what became of
  // the copy.
  ReplaceResult Outcome(const Step& step) const;
  // True when the file holds, at each byte, what the stopped run could have
  // left: its old byte, its new one as `rule` makes it from the copy, or a
  // zero past the old end of a file made long first.
  Step MatchesStoppedRun(NewContent& rule);
  // Puts the copy's bytes back as the file's whole content.
  Step PutBackWhole();

  ReplaceSteps& steps_;
  // Where the bytes of mscut's own write end (-1: none written yet), so
  // that what lies past them is another writer's.
  std::int64_t ours_end_ = -1;
  // Where the old bytes that mscut's writes and cuts reached end: only
  // those are put back.
  std::uint64_t dirty_ = 0;
  OldSums sums_;               // the copy's blocks as the first pass over it read them
  bool copy_changed_ = false;  // a later pass read other bytes
  std::string kept_;           // the copy's path, once it stays for the user
};

}  // namespace mscut::platform
