// The road in place: the file written where it stands, with the copy of
// its old bytes as a journal that the next run finds and rolls back, written
// once for every system over the calls of replace_steps.h.
#include "platform/in_place.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/stops.h"

namespace mscut::platform {

namespace {

// New bytes that are only counted: how large the new content is, known
// before any byte of the file changes. A stop asked for meanwhile ends the
// count, as nothing of the file has changed yet.
class Counted final : public NewBytes {
 public:
  SysError Write(const char*, std::size_t size) override {
    if (StopsHeld::Asked()) {
      stopped_ = true;
      return EINTR;
    }
    size_ += size;
    return 0;
  }
  std::uint64_t Size() const { return size_; }
  bool Stopped() const { return stopped_; }

 private:
  std::uint64_t size_ = 0;
  bool stopped_ = false;
};

// Reads on with `read` (a ReplaceSteps call that reads at an offset) until
// `size` bytes from `at` are in `into` or the bytes end: `have` says how
// many came.
template <typename Read>
SysError ReadUpTo(Read read, std::uint64_t at, char* into, std::size_t size, std::size_t& have) {
  for (have = 0; have < size;) {
    std::size_t got = 0;
    if (SysError error = read(at + have, into + have, size - have, got)) return error;
    if (got == 0) break;
    have += got;
  }
  return 0;
}

// ReplaceSteps' two reads at an offset: of the file, and of the copy.
auto FileReader(ReplaceSteps& steps) {
  return [&steps](std::uint64_t at, char* into, std::size_t size, std::size_t& got) {
    return steps.ReadAt(at, into, size, got);
  };
}
auto CopyReader(ReplaceSteps& steps) {
  return [&steps](std::uint64_t at, char* into, std::size_t size, std::size_t& got) {
    return steps.ReadCopyAt(at, into, size, got);
  };
}

}  // namespace

// Writes the file where it stands. A copy of the old bytes is whole and on
// the disk before the first byte changes, under the name by which the next
// run finds it, and goes once the new bytes are, so that a kill at any
// moment leaves the old bytes, the new ones, or the file as this run left
// it beside that copy, which the next run puts back. Requests to stop wait
// from the first byte written until the file is whole again. The new bytes
// are made from that copy alone: once to count them, so that a content
// that gives up does before any byte changes and the room they need is
// claimed first, then again as they are written, in memory that does not
// grow with the file.
ReplaceResult InPlace::Rewrite(NewContent& content) {
  if (Step step = steps_.HoldForWriting(); !step.Ok()) return step.Result();
  if (Step step = steps_.SaveCopy(); !step.Ok()) return step.Result();
  Counted counted;
  const Step made = MakeFromCopy(content, counted);
  if (counted.Stopped()) return {ReplaceOutcome::kStopped, 0};
  if (!made.Ok()) return Outcome(made);
  const std::uint64_t size = counted.Size();
  if (StopsHeld::Asked()) return {ReplaceOutcome::kStopped, 0};
  if (Step step = ClaimRoom(size); !step.Ok()) return step.Result();
  if (!steps_.StillAsRead()) return Step::Changed().Result();
  if (Step step = WriteOver(content, size); !step.Ok()) {
    // A file part new and part old is never left behind when the old bytes
    // can be put back. Where they cannot, the copy stays for the user, and
    // the next run puts them back.
    RestoreCopy();
    return Outcome(step);
  }
  RemoveCopy();
  return {};
}

Step InPlace::ClaimRoom(std::uint64_t size) {
  // A size limit fails here, before any byte changes, instead of part way.
  if (SysError error = BeyondSizeLimit(std::max(size, steps_.OldSize())))
    return Step::Fail(ReplaceOutcome::kWrite, error);
  if (!steps_.StillAsRead()) return Step::Changed();
  if (size <= steps_.OldSize()) return Step::Done();
  // Growth claimed without changing the size, so that a full disk fails
  // here too and a kill leaves the file's length as it was.
  if (SysError error = steps_.ClaimGrowth(size)) return Step::Fail(ReplaceOutcome::kWrite, error);
  // The claim changed the file's times; from here on the file is expected
  // as the claim left it.
  if (SysError error = steps_.ExpectAsItIs()) return Step::Fail(ReplaceOutcome::kWrite, error);
  return Step::Done();
}

// The part of the new content that lies in [from, to), each byte written at
// its offset as it is made. The file's size is looked at before each write,
// and must be what mscut's own writes leave: a larger one holds another
// writer's appends, a smaller one was cut by another writer.
class InPlace::OverFile final : public NewBytes {
 public:
  OverFile(ReplaceSteps& steps, std::uint64_t from, std::uint64_t to, std::uint64_t size)
      : steps_(steps), from_(from), to_(to), size_(size) {}

  SysError Write(const char* data, std::size_t size) override {
    if (changed_ || error_ != 0) return Stopped();
    const std::uint64_t begin = made_;
    made_ += size;
    const std::uint64_t low = std::max(begin, from_), high = std::min(made_, to_);
    if (low >= high) return 0;
    // A stop asked for: the old bytes go back, and then the run ends.
    if (StopsHeld::Asked()) {
      stopped_ = true;
      return Stopped();
    }
    if (!steps_.SizeIs(size_)) {
      changed_ = true;
      return Stopped();
    }
    error_ = steps_.WriteAt(low, data + (low - begin), static_cast<std::size_t>(high - low));
    // What the write may have changed of the old bytes, written or not.
    if (low < steps_.OldSize()) dirty_ = std::max(dirty_, std::min(high, steps_.OldSize()));
    return error_;
  }
  // How many bytes the content gave.
  std::uint64_t Made() const { return made_; }
  bool ChangedByAnother() const { return changed_; }
  // Where the old bytes that the writes reached end.
  std::uint64_t Dirty() const { return dirty_; }
  bool StopAsked() const { return stopped_; }
  SysError Error() const { return error_; }

 private:
  SysError Stopped() const { return error_ != 0 ? error_ : kStopWriting; }

  ReplaceSteps& steps_;
  std::uint64_t from_, to_, size_;
  std::uint64_t made_ = 0;
  bool changed_ = false;
  bool stopped_ = false;
  std::uint64_t dirty_ = 0;
  SysError error_ = 0;
};

Step InPlace::Failed(SysError error) {
  const std::int64_t now = steps_.SizeNow();
  if (now >= 0) ours_end_ = std::min(now, ours_end_);
  return Step::Fail(ReplaceOutcome::kWrite, error);
}

Step InPlace::WriteRange(NewContent& content, std::uint64_t whole, std::uint64_t from,
                         std::uint64_t to, std::uint64_t size) {
  if (from >= to) return Step::Done();
  OverFile over(steps_, from, to, size);
  const Step made = MakeFromCopy(content, over);
  dirty_ = std::max(dirty_, over.Dirty());
  if (over.StopAsked()) return Step::Fail(ReplaceOutcome::kStopped, 0);
  if (over.ChangedByAnother()) return Step::Changed();
  if (over.Error() != 0) return Failed(over.Error());
  // The same old bytes gave other new ones, or none: what was written of
  // them cannot stay.
  if (!made.Ok() || over.Made() != whole) return Failed(0);
  if (!steps_.SizeIs(size)) return Step::Changed();
  return Step::Done();
}

Step InPlace::WriteOver(NewContent& content, std::uint64_t size) {
  const std::uint64_t old_size = steps_.OldSize();
  FileIdentity now;
  if (SysError error = steps_.TargetIdentity(now)) return Step::Fail(ReplaceOutcome::kWrite, error);
  if (now != steps_.Expected()) return Step::Changed();
  // A file that cannot be written as it must be (what the write clears could
  // not be put back) is refused before any byte changes.
  if (SysError error = steps_.NotePrivileges()) return Step::Fail(ReplaceOutcome::kCreate, error);
  if (!steps_.SizeIs(old_size)) return Step::Changed();
  if (size > old_size) {
    // The file grows to its new size first, so that another writer's
    // appends land past the range mscut writes; only an append in the
    // instant between the look above and that first change can be written
    // over. Then the new bytes past the old end, then those before it.
    ours_end_ = static_cast<std::int64_t>(size);
    if (SysError error = steps_.CutAt(size)) return Failed(error);
    if (!steps_.SizeIs(size)) return Step::Changed();
    if (Step step = WriteRange(content, size, old_size, size, size); !step.Ok()) return step;
    if (Step step = WriteRange(content, size, 0, old_size, size); !step.Ok()) return step;
  } else if (size < old_size && CutsFirst()) {
    // Where the file cannot be cut, it keeps its old bytes, and it is the
    // file that could not be rewritten.
    dirty_ = steps_.OldSize();
    if (SysError error = steps_.CutAt(size)) return Step::Fail(ReplaceOutcome::kCreate, error);
    ours_end_ = static_cast<std::int64_t>(size);
    if (Step step = WriteRange(content, size, 0, size, size); !step.Ok()) return step;
  } else {
    // Appends during the write land past the old end, which the write does
    // not move: they are seen before the cut. Only one in the instant
    // between the last look and the cut is cut off.
    ours_end_ = static_cast<std::int64_t>(old_size);
    if (Step step = WriteRange(content, size, 0, size, old_size); !step.Ok()) return step;
    dirty_ = old_size;
    if (SysError error = steps_.CutAt(size)) return Failed(error);
    ours_end_ = static_cast<std::int64_t>(size);
    if (!steps_.SizeIs(size)) return Step::Changed();
  }
  // The last moment at which a stop puts the old bytes back.
  if (StopsHeld::Asked()) return Step::Fail(ReplaceOutcome::kStopped, 0);
  if (SysError error = steps_.FlushTarget()) return Failed(error);
  // Last, after the last write and the cut, which clear them.
  if (SysError error = steps_.KeepPrivileges()) return Failed(error);
  return Step::Done();
}

bool InPlace::MoveBytes(std::uint64_t from, std::uint64_t to, std::uint64_t size) {
  // From the front when they go down, from the back when they go up.
  std::vector<char> buffer(std::size_t{1} << 16);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const std::uint64_t at = to < from ? done : size - done - n;
    std::size_t have = 0;
    if (ReadUpTo(FileReader(steps_), from + at, buffer.data(), n, have) != 0) return false;
    if (have < n) return false;  // cut meanwhile
    if (steps_.WriteAt(to + at, buffer.data(), n) != 0) return false;
    done += n;
  }
  return true;
}

void InPlace::RestoreCopy() {
  // Not a byte written: the file holds its old bytes and whatever another
  // writer gave it.
  if (ours_end_ < 0) return RemoveCopy();
  if (!steps_.HasCopy()) return;
  const std::int64_t now = steps_.SizeNow();
  // Cut by another writer (a copy and truncate): left as it became.
  if (now < ours_end_) return KeepCopy();
  const std::uint64_t ours = static_cast<std::uint64_t>(ours_end_);
  // Another writer's bytes go right after the old ones, where they would
  // be had mscut not written; then the old bytes, from the copy alone.
  if (ours > steps_.OldSize()) {
    // The file was made long first: what others appended lies past mscut's
    // end and moves down. Appends land at the end while bytes are moved and
    // put back, so the end is looked at again until none came.
    std::uint64_t moved = 0;
    auto move_appended = [&]() -> bool {
      for (;;) {
        const std::int64_t end = steps_.SizeNow();
        if (end < ours_end_) return false;
        const std::uint64_t appended = static_cast<std::uint64_t>(end) - ours;
        if (appended == moved) return true;
        if (!MoveBytes(ours + moved, steps_.OldSize() + moved, appended - moved)) return false;
        moved = appended;
      }
    };
    if (!move_appended() || PutCopyBack(dirty_) != 0 || !move_appended()) return KeepCopy();
    if (steps_.CutAt(steps_.OldSize() + moved) != 0) return KeepCopy();
  } else {
    // Never made longer: the file is not cut, so that whatever others
    // append meanwhile stays. After a cut to the new size, what they
    // appended moves up past the old end once; later appends land after it.
    if (ours < steps_.OldSize() &&
        !MoveBytes(ours, steps_.OldSize(), static_cast<std::uint64_t>(now) - ours))
      return KeepCopy();
    if (PutCopyBack(dirty_) != 0) return KeepCopy();
  }
  if (steps_.FlushTarget() != 0 || steps_.KeepPrivileges() != 0) return KeepCopy();
  RemoveCopy();
}

void InPlace::RemoveCopy() {
  if (!steps_.CopyNamed()) return;
  steps_.DeleteCopy();
  steps_.ForgetCopy();
}

void InPlace::KeepCopy() {
  if (!steps_.CopyNamed()) return;
  kept_ = steps_.CopyPath();
  steps_.ForgetCopy();
}

ReplaceResult InPlace::Outcome(const Step& step) const {
  ReplaceResult result = step.Result();
  result.copy_changed = copy_changed_;
  result.kept = kept_;
  return result;
}

// The copy's bytes, read in whole blocks, each checked against what the
// first pass read of it before any of its bytes is handed on.
class InPlace::FromCopy final : public OldBytes {
 public:
  FromCopy(ReplaceSteps& steps, InPlace& journal) : steps_(steps), journal_(journal) {}
  std::uint64_t Size() const override { return steps_.CopySize(); }
  SysError Read(char* buffer, std::size_t n, std::size_t& got) override {
    got = 0;
    const std::uint64_t size = steps_.CopySize();
    if (at_ >= size || n == 0) return 0;
    const bool in_block = block_at_ <= at_ && at_ < block_at_ + block_size_;
    if (!in_block && at_ % kBlock == 0 && n >= kBlock) {
      // Whole blocks straight into the reader's buffer.
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(n / kBlock * kBlock, size - at_));
      if (SysError error = Fill(buffer, at_, want)) return error;
      got = want;
    } else if (SysError error = ReadAt(at_, buffer, n, got)) {
      return error;
    }
    at_ += got;
    return 0;
  }
  // Through the block that holds `at`, read and checked whole.
  SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got) override {
    got = 0;
    const std::uint64_t size = steps_.CopySize();
    if (at >= size || n == 0) return 0;
    if (!(block_at_ <= at && at < block_at_ + block_size_)) {
      block_.resize(kBlock);
      block_at_ = at / kBlock * kBlock;
      block_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - block_at_));
      if (SysError error = Fill(block_.data(), block_at_, block_size_)) {
        block_size_ = 0;
        return error;
      }
    }
    const auto from = static_cast<std::size_t>(at - block_at_);
    got = std::min(n, block_size_ - from);
    std::memcpy(buffer, block_.data() + from, got);
    return 0;
  }
  bool End() override { return !journal_.copy_changed_; }
  std::uint64_t Taken() const override { return at_; }

 private:
  static constexpr std::size_t kBlock = OldSums::kBlock;

  // Reads [from, from + size) of the copy, whole blocks but for its last,
  // and checks each block.
  SysError Fill(char* into, std::uint64_t from, std::size_t size) {
    std::size_t have = 0;
    if (SysError error = ReadUpTo(CopyReader(steps_), from, into, size, have)) return error;
    if (have < size) return CopyChanged();  // the copy is shorter than it was
    for (std::size_t at = 0; at < size; at += kBlock) {
      const std::size_t part = std::min(kBlock, size - at);
      if (!journal_.sums_.Take((from + at) / kBlock, OldSums::Of(into + at, part)))
        return CopyChanged();
    }
    return 0;
  }
  SysError CopyChanged() {
    journal_.copy_changed_ = true;
    return kOldBytesChanged;
  }

  ReplaceSteps& steps_;
  InPlace& journal_;
  std::uint64_t at_ = 0;
  std::vector<char> block_;
  std::uint64_t block_at_ = 0;
  std::size_t block_size_ = 0;
};

SysError InPlace::PutCopyBack(std::uint64_t end) {
  FromCopy copy(steps_, *this);
  std::vector<char> buffer(std::size_t{1} << 20);
  end = std::min(end, steps_.CopySize());
  for (std::uint64_t at = 0; at < end;) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    if (SysError error = copy.Read(buffer.data(), want, got)) return error;
    // Shorter than it was: not the copy that was made.
    if (got == 0) {
      copy_changed_ = true;
      return kOldBytesChanged;
    }
    if (SysError error = steps_.WriteAt(at, buffer.data(), got)) return error;
    at += got;
  }
  return 0;
}

Step InPlace::MakeFromCopy(NewContent& content, NewBytes& out) {
  FromCopy old(steps_, *this);
  const bool made = content.Make(old, out);
  if (copy_changed_) return Step::Fail(ReplaceOutcome::kWrite, 0);
  if (!made) return Step::Fail(ReplaceOutcome::kAbandoned, 0);
  return Step::Done();
}

// New bytes held against what the file holds: at each byte, the stopped
// run's old byte, its new one, or a zero past the old end of a file made
// long first. The file's bytes are read through the held file.
class InPlace::Matches final : public NewBytes {
 public:
  explicit Matches(ReplaceSteps& steps) : steps_(steps), file_(kPart), old_(kPart) {}
  SysError Write(const char* data, std::size_t size) override {
    while (size != 0 && matched_) {
      const std::size_t part = std::min(size, kPart);
      if (SysError error = Compare(data, part)) return error;
      data += part;
      size -= part;
      made_ += part;
    }
    return matched_ ? 0 : kStopWriting;
  }
  // Bytes [from, to) of the file that must be the old ones.
  SysError CompareOld(std::uint64_t from, std::uint64_t to) {
    made_ = from;
    while (made_ < to && matched_) {
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(kPart, to - made_));
      if (SysError error = Compare(nullptr, part)) return error;
      made_ += part;
    }
    return 0;
  }
  std::uint64_t Made() const { return made_; }
  bool Matched() const { return matched_; }
  SysError Error() const { return error_; }

 private:
  static constexpr std::size_t kPart = std::size_t{64} << 10;

  SysError Compare(const char* made, std::size_t size) {
    std::size_t in_file = 0, in_copy = 0;
    if ((error_ = ReadUpTo(FileReader(steps_), made_, file_.data(), size, in_file)) != 0)
      return error_;
    if (made_ < steps_.CopySize() &&
        (error_ = ReadUpTo(CopyReader(steps_), made_, old_.data(), size, in_copy)) != 0)
      return error_;
    for (std::size_t k = 0; k < in_file && matched_; ++k) {
      const char byte = file_[k];
      const bool is_new = made != nullptr && byte == made[k];
      const bool is_old = k < in_copy && byte == old_[k];
      const bool is_zero = made_ + k >= steps_.CopySize() && byte == '\0';
      matched_ = is_new || is_old || is_zero;
    }
    return 0;
  }

  ReplaceSteps& steps_;
  std::vector<char> file_, old_;
  std::uint64_t made_ = 0;
  bool matched_ = true;
  SysError error_ = 0;
};

Step InPlace::MatchesStoppedRun(NewContent& rule) {
  const std::int64_t size = steps_.SizeNow();
  if (size < 0) return Step::Fail(ReplaceOutcome::kCreate, EIO);
  Matches matches(steps_);
  FromCopy old(steps_, *this);
  const bool made = rule.Make(old, matches);
  if (matches.Error() != 0) return Step::Fail(ReplaceOutcome::kCreate, matches.Error());
  if (copy_changed_ || !matches.Matched()) return Step::Changed();
  if (!made) return Step::Fail(ReplaceOutcome::kAbandoned, 0);
  // The file is as long as its old bytes (not yet cut, or not yet made
  // long), or as its new ones (made long, or cut): and past the new bytes
  // it holds the old ones.
  const std::uint64_t now = static_cast<std::uint64_t>(size), made_size = matches.Made();
  if (now != steps_.CopySize() && now != made_size) return Step::Changed();
  if (now > made_size) {
    if (SysError error = matches.CompareOld(made_size, now))
      return Step::Fail(ReplaceOutcome::kCreate, error);
    if (!matches.Matched()) return Step::Changed();
  }
  return Step::Done();
}

Step InPlace::PutBackWhole() {
  if (SysError error = PutCopyBack(steps_.CopySize())) {
    // A copy that changed since it was held against the file is put back
    // no further, and told as such.
    if (copy_changed_) return Step::Changed();
    return Step::Fail(ReplaceOutcome::kWrite, error);
  }
  const std::int64_t now = steps_.SizeNow();
  if (now > static_cast<std::int64_t>(steps_.CopySize())) {
    if (SysError error = steps_.CutAt(steps_.CopySize()))
      return Step::Fail(ReplaceOutcome::kWrite, error);
  }
  if (SysError error = steps_.FlushTarget()) return Step::Fail(ReplaceOutcome::kWrite, error);
  return Step::Done();
}

EarlierRun MendEarlierRun(HeldFile& file, NewContent& rule) {
  // Held until the copy is gone or left as it was.
  StopsHeld held;
  ReplaceSteps steps(file);
  return InPlace(steps).Mend(rule);
}

EarlierRun InPlace::Mend(NewContent& rule) {
  using Outcome = EarlierRun::Outcome;
  if (steps_.AnotherRunWrites()) return {Outcome::kBusy, 0, {}};
  SysError error = 0;
  if (!steps_.FindCopy(error)) {
    if (error == 0) return {};
    return {Outcome::kFailed, error, steps_.CopyPath()};
  }
  EarlierRun run{Outcome::kFailed, 0, steps_.CopyPath()};
  auto ended = [&run](const Step& step) {
    const ReplaceResult result = step.Result();
    if (result.outcome == ReplaceOutcome::kBusy) run.outcome = Outcome::kBusy;
    if (result.outcome == ReplaceOutcome::kChanged || result.outcome == ReplaceOutcome::kAbandoned)
      run.outcome = Outcome::kChanged;
    run.error = result.error;
    return run;
  };
  if (Step step = steps_.OpenTarget(); !step.Ok()) return ended(step);
  if (Step step = steps_.HoldForWriting(); !step.Ok()) return ended(step);
  if (Step step = MatchesStoppedRun(rule); !step.Ok()) return ended(step);
  if (Step step = PutBackWhole(); !step.Ok()) return ended(step);
  RemoveCopy();
  run.outcome = Outcome::kMended;
  return run;
}

}  // namespace mscut::platform
