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
class Counted final : public NewBytes {
 public:
  SysError Write(const char*, std::size_t size) override {
    size_ += size;
    return 0;
  }
  std::uint64_t Size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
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
  // The last look before the rename: a file that was rotated, replaced or
  // written to since it was read is left as it now is. The name comes after
  // it, so that nothing but the rename follows the name.
  if (!steps.StillAsRead()) return Changed();
  if (Step step = steps.NameTemporary(); !step.Ok()) return step;
  if (Step step = steps.RenameOver(); !step.Ok()) return step;
  steps.FlushFolder();
  return Step::Done();
}

// Writes the file where it stands. A copy of the old bytes is on the disk
// before the first byte changes and goes once the new bytes are, so that a
// kill at any moment leaves the old bytes, the new ones, or the old ones in
// that copy. The new bytes are made from that copy alone: once to count
// them, so that a content that gives up does before any byte changes and
// the room they need is claimed first, then again as they are written, in
// memory that does not grow with the file. Where the folder takes no copy,
// they are made whole in memory, from the file, before its first byte
// changes.
ReplaceResult WriteInPlace(ReplaceSteps& steps, NewContent& content) {
  if (Step step = steps.HoldForWriting(); !step.Ok()) return step.Result();
  if (Step step = steps.SaveCopy(); !step.Ok()) return step.Result();
  Staged staged;
  Fixed whole(nullptr, 0);
  NewContent* written = &content;
  std::uint64_t size = 0;
  if (steps.HasCopy()) {
    Counted counted;
    if (Step made = steps.MakeFromCopy(content, counted); !made.Ok()) return made.Result();
    size = counted.Size();
  } else {
    const Step made = steps.MakeFromCopy(content, staged);
    if (staged.Shorted()) return {ReplaceStage::kOutOfMemory, 0};
    if (!made.Ok()) return made.Result();
    whole = Fixed(staged.Data(), staged.Size());
    written = &whole;
    size = staged.Size();
  }
  if (Step step = steps.ClaimRoom(size); !step.Ok()) return step.Result();
  if (!steps.StillAsRead()) return {ReplaceStage::kChanged, 0};
  if (Step step = steps.WriteInPlace(*written, size); !step.Ok()) {
    // A file part new and part old is never left behind when the old bytes
    // can be put back. Where they cannot, the copy stays beside the file,
    // for the user.
    steps.RestoreCopy();
    return step.Result();
  }
  // A copy that cannot be removed (the folder lost its write right
  // meanwhile) stays beside the rewritten file.
  steps.RemoveCopy();
  return {};
}

}  // namespace

ReplaceResult ReplaceContent(HeldFile& file, const char* data, std::size_t size) {
  Fixed content(data, size);
  return ReplaceContent(file, content);
}

ReplaceResult ReplaceContent(HeldFile& file, NewContent& content) {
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
    if (error_ == 0) error_ = steps_.AppendToTemporary(data, size);
    return error_;
  }
  SysError Error() const { return error_; }

 private:
  ReplaceSteps& steps_;
  SysError error_ = 0;
};

Step ReplaceSteps::WriteTemporary(NewContent& content) {
  HeldBytes old(file_);
  Onto out(*this);
  const bool made = content.Make(old, out);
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
  SysError Error() const { return error_; }

 private:
  SysError Stopped() const { return error_ != 0 ? error_ : EINVAL; }

  ReplaceSteps& steps_;
  std::uint64_t from_, to_, size_;
  std::uint64_t made_ = 0;
  bool overtaken_ = false;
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
  // From here on, the copy stays unless the old bytes are all back.
  auto keep = [this] { copy_name_.clear(); };
  const std::int64_t now = SizeNow();
  // Cut by another writer (a copy and truncate): left as it became.
  if (now < ours_end_) return keep();
  const std::uint64_t ours = static_cast<std::uint64_t>(ours_end_);
  const std::uint64_t appended = static_cast<std::uint64_t>(now) - ours;
  // Another writer's bytes go right after the old ones, where they would
  // be had mscut not written; then the old bytes, from the copy alone.
  if (ours != old_size_ && MoveBytes(ours, old_size_, appended) != 0) return keep();
  if (PutCopyBack() != 0) return keep();
  const std::uint64_t back = old_size_ + appended;
  if (SizeNow() > static_cast<std::int64_t>(back) && CutAt(back) != 0) return keep();
  if (FlushTarget() != 0 || KeepPrivileges() != 0) return keep();
  RemoveCopy();
}

void ReplaceSteps::RemoveCopy() {
  if (copy_name_.empty()) return;
  DeleteCopy();
  copy_name_.clear();
}

}  // namespace mscut::platform
