// Which road a rewrite takes and every step's outcome on it, written once
// for every system; each system gives only its calls (replace_steps.h).
#include "platform/replace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/replace_steps.h"
#include "platform/stops.h"

namespace mscut::platform {

namespace {

// The new content in memory of its own, for the road in place where no copy
// of the old bytes can be made: it is made whole, from the file itself,
// before the first byte of the file changes.
class Staged final : public NewBytes {
 public:
  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() { std::free(data_); }

  SysError Write(const char* data, std::size_t size) override {
    if (size > capacity_ - size_) {
      std::size_t capacity = std::max(capacity_ * 2, std::size_t{1} << 16);
      while (capacity - size_ < size) {
        if (capacity > SIZE_MAX / 2) return Short();
        capacity *= 2;
      }
      void* grown = std::realloc(data_, capacity);
      if (grown == nullptr) return Short();
      data_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    if (size != 0) std::memcpy(data_ + size_, data, size);
    size_ += size;
    return 0;
  }
  bool Held() const override { return true; }
  const char* Data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t Size() const { return size_; }
  // True when the content did not fit.
  bool Shorted() const { return short_; }

 private:
  SysError Short() {
    short_ = true;
    return ENOMEM;
  }

  bool short_ = false;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// New bytes that are only counted: how large the new content is, known
// before any byte of the file changes.
// A stop asked for meanwhile ends the count: no byte of the file has
// changed yet.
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

// Content known beforehand.
class Fixed final : public NewContent {
 public:
  Fixed(const char* data, std::size_t size) : data_(data), size_(size) {}
  bool Make(OldBytes&, NewBytes& out) override { return out.Write(data_, size_) == 0; }

 private:
  const char* data_;
  std::size_t size_;
};

// How many fresh names are tried before the folder is taken to give none.
constexpr unsigned kNamesTried = 100;

// A name for a file beside `base` that fits the folder's limit on a name's
// length: "." + as much of base as fits + suffix.
std::string NameBeside(const std::string& base, const std::string& suffix, std::size_t limit) {
  std::size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0;
  std::size_t cut = std::min(room, base.size());
  // Never inside a character of several bytes.
  while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
    --cut;
  return "." + base.substr(0, cut) + suffix;
}

Step Changed() { return Step::Fail(ReplaceStage::kChanged, 0); }

// The road through a temporary file, renamed over the entry.
Step ThroughTemporary(ReplaceSteps& steps, NewContent& content) {
  if (Step step = steps.CreateTemporary(); !step.Ok()) return step;
  if (Step step = steps.KeepOwner(); !step.Ok()) return step;
  if (Step step = steps.WriteTemporary(content); !step.Ok()) return step;
  if (Step step = steps.KeepAttributes(); !step.Ok()) return step;
  if (Step step = steps.FlushTemporary(); !step.Ok()) return step;
  if (StopsHeld::Asked()) return Step::Fail(ReplaceStage::kStopped, 0);
  // The last look before the rename: a file that was rotated, replaced or
  // written to since it was read is left as it now is. The name comes after
  // it, so that nothing but the rename follows the name.
  if (!steps.StillAsRead()) return Changed();
  if (Step step = steps.NameTemporary(); !step.Ok()) return step;
  if (Step step = steps.RenameOver(); !step.Ok()) return step;
  steps.FlushFolder();
  return Step::Done();
}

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
ReplaceResult WriteInPlace(ReplaceSteps& steps, NewContent& content) {
  if (Step step = steps.HoldForWriting(); !step.Ok()) return step.Result();
  if (Step step = steps.SaveCopy(); !step.Ok()) return step.Result();
  Staged staged;
  Fixed whole(nullptr, 0);
  NewContent* written = &content;
  std::uint64_t size = 0;
  if (steps.HasCopy()) {
    Counted counted;
    const Step made = steps.MakeFromCopy(content, counted);
    if (counted.Stopped()) return {ReplaceStage::kStopped, 0};
    if (!made.Ok()) return steps.Outcome(made);
    size = counted.Size();
  } else {
    const Step made = steps.MakeFromCopy(content, staged);
    if (staged.Shorted()) return {ReplaceStage::kOutOfMemory, 0};
    if (!made.Ok()) return made.Result();
    whole = Fixed(staged.Data(), staged.Size());
    written = &whole;
    size = staged.Size();
  }
  if (StopsHeld::Asked()) return {ReplaceStage::kStopped, 0};
  if (Step step = steps.ClaimRoom(size); !step.Ok()) return step.Result();
  if (!steps.StillAsRead()) return {ReplaceStage::kChanged, 0};
  if (Step step = steps.WriteInPlace(*written, size); !step.Ok()) {
    // A file part new and part old is never left behind when the old bytes
    // can be put back. Where they cannot, the copy stays for the user, and
    // the next run puts them back.
    steps.RestoreCopy();
    return steps.Outcome(step);
  }
  steps.RemoveCopy();
  return {};
}

}  // namespace

ReplaceResult ReplaceContent(HeldFile& file, const char* data, std::size_t size) {
  Fixed content(data, size);
  return ReplaceContent(file, content);
}

ReplaceResult ReplaceContent(HeldFile& file, NewContent& content) {
  // Held from before anything is made until all that was made and is not
  // to stay is gone: a stop that waited then ends the run.
  StopsHeld held;
  ReplaceSteps steps(file);
  if (Step step = steps.OpenTarget(); !step.Ok()) return step.Result();
  if (steps.CanRename()) {
    const Step renamed = ThroughTemporary(steps, content);
    if (!renamed.InPlaceInstead()) return renamed.Result();
  }
  return WriteInPlace(steps, content);
}

SysError UnderFreshName(const std::string& base, std::size_t limit, const char* what,
                        const std::function<SysError(const std::string&)>& take) {
  for (unsigned attempt = 0; attempt < kNamesTried; ++attempt) {
    // ".mscut-<what><stamp>-<attempt>": unique enough, and every creation
    // or link with it is exclusive.
    const std::string suffix =
        std::string(".mscut-") + what + FreshNameStamp() + "-" + std::to_string(attempt);
    const SysError error = take(NameBeside(base, suffix, limit));
    if (error == 0 || !NameTaken(error)) return error;
  }
  // Every name is taken: the file cannot be rewritten, and that is what is
  // told, not that some file exists.
  return NoNameLeft();
}

// New bytes written on into the temporary file; the first error is kept.
class ReplaceSteps::Onto final : public NewBytes {
 public:
  explicit Onto(ReplaceSteps& steps) : steps_(steps) {}
  SysError Write(const char* data, std::size_t size) override {
    // A stop asked for meanwhile ends the making; the file is untouched.
    if (error_ == 0 && StopsHeld::Asked()) {
      stopped_ = true;
      error_ = EINTR;
    }
    if (error_ == 0) error_ = steps_.AppendToTemporary(data, size);
    return error_;
  }
  SysError Error() const { return error_; }
  bool Stopped() const { return stopped_; }

 private:
  ReplaceSteps& steps_;
  SysError error_ = 0;
  bool stopped_ = false;
};

Step ReplaceSteps::WriteTemporary(NewContent& content) {
  HeldBytes old(file_);
  Onto out(*this);
  const bool made = content.Make(old, out);
  if (out.Stopped()) return Step::Fail(ReplaceStage::kStopped, 0);
  if (out.Error() != 0) return Step::Fail(ReplaceStage::kWrite, out.Error());
  if (!made) return Step::Fail(ReplaceStage::kAbandoned, 0);
  return Step::Done();
}

Step ReplaceSteps::ClaimRoom(std::uint64_t size) {
  // A size limit fails here, before any byte changes, instead of part way.
  if (SysError error = BeyondSizeLimit(std::max(size, old_size_)))
    return Step::Fail(ReplaceStage::kWrite, error);
  if (!StillAsRead()) return Changed();
  if (size <= old_size_) return Step::Done();
  // Growth claimed without changing the size, so that a full disk fails
  // here too and a kill leaves the file's length as it was.
  if (SysError error = ClaimGrowth(size)) return Step::Fail(ReplaceStage::kWrite, error);
  // The claim changed the file's times; from here on the file is expected
  // as the claim left it.
  if (SysError error = TargetIdentity(expected_)) return Step::Fail(ReplaceStage::kWrite, error);
  return Step::Done();
}

// The part of the new content that lies in [from, to), each byte written at
// its offset as it is made. The file's size is looked at before each write,
// and must be what mscut's own writes leave: a larger one holds another
// writer's appends, a smaller one was cut by another writer.
class ReplaceSteps::Over final : public NewBytes {
 public:
  Over(ReplaceSteps& steps, std::uint64_t from, std::uint64_t to, std::uint64_t size)
      : steps_(steps), from_(from), to_(to), size_(size) {}

  SysError Write(const char* data, std::size_t size) override {
    if (overtaken_ || error_ != 0) return Stopped();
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
      overtaken_ = true;
      return Stopped();
    }
    error_ = steps_.WriteAt(low, data + (low - begin), static_cast<std::size_t>(high - low));
    return error_;
  }
  // How many bytes the content gave.
  std::uint64_t Made() const { return made_; }
  bool Overtaken() const { return overtaken_; }
  bool StopAsked() const { return stopped_; }
  SysError Error() const { return error_; }

 private:
  SysError Stopped() const { return error_ != 0 ? error_ : EINVAL; }

  ReplaceSteps& steps_;
  std::uint64_t from_, to_, size_;
  std::uint64_t made_ = 0;
  bool overtaken_ = false;
  bool stopped_ = false;
  SysError error_ = 0;
};

Step ReplaceSteps::Failed(SysError error) {
  const std::int64_t now = SizeNow();
  if (now >= 0) ours_end_ = std::min(now, ours_end_);
  return Step::Fail(ReplaceStage::kWrite, error);
}

Step ReplaceSteps::WriteRange(NewContent& content, std::uint64_t whole, std::uint64_t from,
                              std::uint64_t to, std::uint64_t size) {
  if (from >= to) return Step::Done();
  Over over(*this, from, to, size);
  const Step made = MakeFromCopy(content, over);
  if (over.StopAsked()) return Step::Fail(ReplaceStage::kStopped, 0);
  if (over.Overtaken()) return Changed();
  if (over.Error() != 0) return Failed(over.Error());
  // The same old bytes gave other new ones, or none: what was written of
  // them cannot stay.
  if (!made.Ok() || over.Made() != whole) return Failed(0);
  if (!SizeIs(size)) return Changed();
  return Step::Done();
}

Step ReplaceSteps::WriteInPlace(NewContent& content, std::uint64_t size) {
  const std::uint64_t old_size = old_size_;
  FileIdentity now;
  if (SysError error = TargetIdentity(now)) return Step::Fail(ReplaceStage::kWrite, error);
  if (now != expected_) return Changed();
  if (SysError error = NotePrivileges()) return Step::Fail(ReplaceStage::kWrite, error);
  if (!SizeIs(old_size)) return Changed();
  if (size > old_size) {
    // The file grows to its new size first, so that another writer's
    // appends land past the range mscut writes; only an append in the
    // instant between the look above and that first change can be written
    // over. Then the new bytes past the old end, then those before it.
    ours_end_ = static_cast<std::int64_t>(size);
    if (SysError error = CutAt(size)) return Failed(error);
    if (!SizeIs(size)) return Changed();
    if (Step step = WriteRange(content, size, old_size, size, size); !step.Ok()) return step;
    if (Step step = WriteRange(content, size, 0, old_size, size); !step.Ok()) return step;
  } else if (size < old_size && CutsFirst()) {
    // Where the file cannot be cut, it keeps its old bytes, and it is the
    // file that could not be rewritten.
    if (SysError error = CutAt(size)) return Step::Fail(ReplaceStage::kCreate, error);
    ours_end_ = static_cast<std::int64_t>(size);
    if (Step step = WriteRange(content, size, 0, size, size); !step.Ok()) return step;
  } else {
    // Appends during the write land past the old end, which the write does
    // not move: they are seen before the cut. Only one in the instant
    // between the last look and the cut is cut off.
    ours_end_ = static_cast<std::int64_t>(old_size);
    if (Step step = WriteRange(content, size, 0, size, old_size); !step.Ok()) return step;
    if (SysError error = CutAt(size)) return Failed(error);
    ours_end_ = static_cast<std::int64_t>(size);
    if (!SizeIs(size)) return Changed();
  }
  // The last moment at which a stop puts the old bytes back.
  if (StopsHeld::Asked()) return Step::Fail(ReplaceStage::kStopped, 0);
  if (SysError error = FlushTarget()) return Failed(error);
  // Last, after the last write and the cut, which clear them.
  if (SysError error = KeepPrivileges()) return Failed(error);
  return Step::Done();
}

SysError ReplaceSteps::MoveBytes(std::uint64_t from, std::uint64_t to, std::uint64_t size) {
  // From the front when they go down, from the back when they go up.
  std::vector<char> buffer(std::size_t{1} << 16);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const std::uint64_t at = to < from ? done : size - done - n;
    for (std::size_t have = 0; have < n;) {
      std::size_t got = 0;
      if (SysError error = ReadAt(from + at + have, buffer.data() + have, n - have, got))
        return error;
      if (got == 0) return EINVAL;  // cut meanwhile
      have += got;
    }
    if (SysError error = WriteAt(to + at, buffer.data(), n)) return error;
    done += n;
  }
  return 0;
}

void ReplaceSteps::RestoreCopy() {
  // Not a byte written: the file holds its old bytes and whatever another
  // writer gave it.
  if (ours_end_ < 0) return RemoveCopy();
  if (!HasCopy()) return;
  const std::int64_t now = SizeNow();
  // Cut by another writer (a copy and truncate): left as it became.
  if (now < ours_end_) return KeepCopy();
  const std::uint64_t ours = static_cast<std::uint64_t>(ours_end_);
  // Another writer's bytes go right after the old ones, where they would
  // be had mscut not written; then the old bytes, from the copy alone.
  if (ours > old_size_) {
    // The file was made long first: what others appended lies past mscut's
    // end and moves down. Appends land at the end while bytes are moved and
    // put back, so the end is looked at again until none came.
    std::uint64_t moved = 0;
    auto move_appended = [&]() -> bool {
      for (;;) {
        const std::int64_t end = SizeNow();
        if (end < ours_end_) return false;
        const std::uint64_t appended = static_cast<std::uint64_t>(end) - ours;
        if (appended == moved) return true;
        if (MoveBytes(ours + moved, old_size_ + moved, appended - moved) != 0) return false;
        moved = appended;
      }
    };
    if (!move_appended() || PutCopyBack() != 0 || !move_appended()) return KeepCopy();
    if (CutAt(old_size_ + moved) != 0) return KeepCopy();
  } else {
    // Never made longer: the file is not cut, so that whatever others
    // append meanwhile stays. After a cut to the new size, what they
    // appended moves up past the old end once; later appends land after it.
    if (ours < old_size_ && MoveBytes(ours, old_size_, static_cast<std::uint64_t>(now) - ours) != 0)
      return KeepCopy();
    if (PutCopyBack() != 0) return KeepCopy();
  }
  if (FlushTarget() != 0 || KeepPrivileges() != 0) return KeepCopy();
  RemoveCopy();
}

void ReplaceSteps::RemoveCopy() {
  if (copy_name_.empty()) return;
  DeleteCopy();
  copy_name_.clear();
}

void ReplaceSteps::KeepCopy() {
  if (copy_name_.empty()) return;
  kept_ = CopyPath();
  copy_name_.clear();
}

ReplaceResult ReplaceSteps::Outcome(const Step& step) const {
  ReplaceResult result = step.Result();
  result.copy_changed = copy_changed_;
  result.kept = kept_;
  return result;
}

// The copy's bytes, read in whole blocks, each checked against what the
// first pass read of it before any of its bytes is handed on.
class ReplaceSteps::FromCopy final : public OldBytes {
 public:
  explicit FromCopy(ReplaceSteps& steps) : steps_(steps) {}
  std::uint64_t Size() const override { return steps_.copy_size_; }
  SysError Read(char* buffer, std::size_t n, std::size_t& got) override {
    got = 0;
    const std::uint64_t size = steps_.copy_size_;
    if (at_ >= size || n == 0) return 0;
    if (!(block_at_ <= at_ && at_ < block_at_ + block_size_)) {
      const std::uint64_t left = size - at_;
      if (at_ % kBlock == 0 && n >= kBlock) {
        // Whole blocks straight into the reader's buffer.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(n / kBlock * kBlock, left));
        if (SysError error = Fill(buffer, at_, want)) return error;
        at_ += want;
        got = want;
        return 0;
      }
      block_.resize(kBlock);
      block_at_ = at_ / kBlock * kBlock;
      block_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - block_at_));
      if (SysError error = Fill(block_.data(), block_at_, block_size_)) {
        block_size_ = 0;
        return error;
      }
    }
    const auto from = static_cast<std::size_t>(at_ - block_at_);
    got = std::min(n, block_size_ - from);
    std::memcpy(buffer, block_.data() + from, got);
    at_ += got;
    return 0;
  }
  bool End() override { return !steps_.copy_changed_; }
  std::uint64_t Taken() const override { return at_; }

 private:
  static constexpr std::size_t kBlock = OldSums::kBlock;

  // Reads [from, from + size) of the copy, whole blocks but for its last,
  // and checks each block.
  SysError Fill(char* into, std::uint64_t from, std::size_t size) {
    for (std::size_t have = 0; have < size;) {
      std::size_t got = 0;
      if (SysError error = steps_.ReadCopyAt(from + have, into + have, size - have, got))
        return error;
      if (got == 0) return Changed();  // the copy is shorter than it was
      have += got;
    }
    for (std::size_t at = 0; at < size; at += kBlock) {
      const std::size_t part = std::min(kBlock, size - at);
      if (!steps_.sums_.Take((from + at) / kBlock, OldSums::Of(into + at, part))) return Changed();
    }
    return 0;
  }
  SysError Changed() {
    steps_.copy_changed_ = true;
    return EIO;
  }

  ReplaceSteps& steps_;
  std::uint64_t at_ = 0;
  std::vector<char> block_;
  std::uint64_t block_at_ = 0;
  std::size_t block_size_ = 0;
};

SysError ReplaceSteps::PutCopyBack() {
  FromCopy copy(*this);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < copy_size_;) {
    std::size_t got = 0;
    if (SysError error = copy.Read(buffer.data(), buffer.size(), got)) return error;
    if (got == 0) return EIO;
    if (SysError error = WriteAt(at, buffer.data(), got)) return error;
    at += got;
  }
  return 0;
}

Step ReplaceSteps::MakeFromCopy(NewContent& content, NewBytes& out) {
  if (!copy_) return MakeFromFile(content, out);
  FromCopy old(*this);
  const bool made = content.Make(old, out);
  if (copy_changed_) return Step::Fail(ReplaceStage::kWrite, 0);
  if (!made) return Step::Fail(ReplaceStage::kAbandoned, 0);
  return Step::Done();
}

// New bytes held against what the file holds: at each byte, the stopped
// run's old byte, its new one, or a zero past the old end of a file made
// long first. The file's bytes are read through the held file.
class ReplaceSteps::Matches final : public NewBytes {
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
    return matched_ ? 0 : EINVAL;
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

  // Reads up to `size` bytes at `at` into `into`; fewer at the end.
  SysError ReadOf(bool copy, std::uint64_t at, char* into, std::size_t size, std::size_t& have) {
    for (have = 0; have < size;) {
      std::size_t got = 0;
      const SysError error = copy ? steps_.ReadCopyAt(at + have, into + have, size - have, got)
                                  : steps_.ReadAt(at + have, into + have, size - have, got);
      if (error != 0) return error_ = error;
      if (got == 0) break;
      have += got;
    }
    return 0;
  }
  SysError Compare(const char* made, std::size_t size) {
    std::size_t in_file = 0, in_copy = 0;
    if (ReadOf(false, made_, file_.data(), size, in_file) != 0) return error_;
    if (made_ < steps_.copy_size_ && ReadOf(true, made_, old_.data(), size, in_copy) != 0)
      return error_;
    for (std::size_t k = 0; k < in_file && matched_; ++k) {
      const char byte = file_[k];
      const bool is_new = made != nullptr && byte == made[k];
      const bool is_old = k < in_copy && byte == old_[k];
      const bool is_zero = made_ + k >= steps_.copy_size_ && byte == '\0';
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

Step ReplaceSteps::MatchesStoppedRun(NewContent& rule) {
  const std::int64_t size = SizeNow();
  if (size < 0) return Step::Fail(ReplaceStage::kCreate, EIO);
  Matches matches(*this);
  FromCopy old(*this);
  const bool made = rule.Make(old, matches);
  if (matches.Error() != 0) return Step::Fail(ReplaceStage::kCreate, matches.Error());
  if (copy_changed_ || !matches.Matched()) return Changed();
  if (!made) return Step::Fail(ReplaceStage::kAbandoned, 0);
  // The file is as long as its old bytes (not yet cut, or not yet made
  // long), or as its new ones (made long, or cut): and past the new bytes
  // it holds the old ones.
  const std::uint64_t now = static_cast<std::uint64_t>(size), made_size = matches.Made();
  if (now != copy_size_ && now != made_size) return Changed();
  if (now > made_size) {
    if (SysError error = matches.CompareOld(made_size, now))
      return Step::Fail(ReplaceStage::kCreate, error);
    if (!matches.Matched()) return Changed();
  }
  return Step::Done();
}

Step ReplaceSteps::PutBackWhole() {
  if (SysError error = PutCopyBack()) return Step::Fail(ReplaceStage::kWrite, error);
  const std::int64_t now = SizeNow();
  if (now > static_cast<std::int64_t>(copy_size_)) {
    if (SysError error = CutAt(copy_size_)) return Step::Fail(ReplaceStage::kWrite, error);
  }
  if (SysError error = FlushTarget()) return Step::Fail(ReplaceStage::kWrite, error);
  return Step::Done();
}

EarlierRun MendEarlierRun(HeldFile& file, NewContent& rule) {
  using Outcome = EarlierRun::Outcome;
  StopsHeld held;
  ReplaceSteps steps(file);
  if (steps.AnotherRunWrites()) return {Outcome::kBusy, 0, {}};
  SysError error = 0;
  if (!steps.FindCopy(error)) {
    if (error == 0) return {};
    return {Outcome::kFailed, error, steps.CopyPath()};
  }
  EarlierRun run{Outcome::kFailed, 0, steps.CopyPath()};
  auto ended = [&run](const Step& step) {
    const ReplaceResult result = step.Result();
    if (result.stage == ReplaceStage::kBusy) run.outcome = Outcome::kBusy;
    if (result.stage == ReplaceStage::kChanged || result.stage == ReplaceStage::kAbandoned)
      run.outcome = Outcome::kChanged;
    run.error = result.error;
    return run;
  };
  if (Step step = steps.OpenTarget(); !step.Ok()) return ended(step);
  if (Step step = steps.HoldForWriting(); !step.Ok()) return ended(step);
  if (Step step = steps.MatchesStoppedRun(rule); !step.Ok()) return ended(step);
  if (Step step = steps.PutBackWhole(); !step.Ok()) return ended(step);
  steps.RemoveCopy();
  run.outcome = Outcome::kMended;
  return run;
}

}  // namespace mscut::platform
