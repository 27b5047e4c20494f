// Which road a rewrite takes, written once for every system.
#include "platform/replace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/replace_steps.h"

namespace mscut::platform {

namespace {

ReplaceResult Result(const Step& step) { return {step.stage, step.error}; }

// The new content in memory of its own, for the road in place: it is made
// whole before the first byte of the file changes.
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

// Writes the file where it stands. A copy of the old bytes is on the disk
// before the first byte changes and goes once the new bytes are, so that a
// kill at any moment leaves the old bytes, the new ones, or the old ones in
// that copy. The new bytes are made from that copy, whole, first.
ReplaceResult WriteInPlace(ReplaceSteps& steps, NewContent& content) {
  if (Step step = steps.HoldForWriting(); !step.Ok()) return Result(step);
  if (Step step = steps.SaveCopy(); !step.Ok()) return Result(step);
  Staged staged;
  const Step made = steps.MakeFromCopy(content, staged);
  if (staged.Shorted()) return {ReplaceStage::kOutOfMemory, 0};
  if (!made.Ok()) return Result(made);
  const char* const data = staged.Data();
  const std::size_t size = staged.Size();
  if (Step step = steps.ClaimRoom(size); !step.Ok()) return Result(step);
  if (!steps.StillAsRead()) return {ReplaceStage::kChanged, 0};
  if (Step step = steps.WriteInPlace(data, size); !step.Ok()) {
    // A file part new and part old is never left behind when the old bytes
    // can be put back.
    // Where they cannot, the copy stays beside the file, for the user.
    steps.RestoreCopy();
    return Result(step);
  }
  // A copy that cannot be removed (the folder lost its write right
  // meanwhile) stays beside the rewritten file.
  steps.RemoveCopy();
  return {};
}

// Content known beforehand.
class Fixed final : public NewContent {
 public:
  Fixed(const char* data, std::size_t size) : data_(data), size_(size) {}
  bool Make(OldBytes&, NewBytes& out) override { return out.Write(data_, size_) == 0; }

 private:
  const char* data_;
  std::size_t size_;
};

}  // namespace

ReplaceResult ReplaceContent(HeldFile& file, const char* data, std::size_t size) {
  Fixed content(data, size);
  return ReplaceContent(file, content);
}

ReplaceResult ReplaceContent(HeldFile& file, NewContent& content) {
  ReplaceSteps steps(file);
  if (Step step = steps.OpenTarget(); !step.Ok()) return Result(step);
  if (steps.CanRename()) {
    Step failed;
    auto run = [&failed](Step step) {
      failed = step;
      return step.Ok();
    };
    if (run(steps.CreateTemporary()) && run(steps.KeepOwner()) &&
        run(steps.WriteTemporary(content)) && run(steps.KeepAttributes()) &&
        run(steps.FlushTemporary())) {
      // The last look before the rename: a file that was rotated, replaced
      // or written to since it was read is left as it now is. The name comes
      // after it, so that nothing but the rename follows the name.
      if (!steps.StillAsRead()) return {ReplaceStage::kChanged, 0};
      if (run(steps.NameTemporary())) run(steps.RenameOver());
    }
    if (failed.Ok()) {
      steps.FlushFolder();
      return {};
    }
    if (!failed.in_place) return Result(failed);
  }
  return WriteInPlace(steps, content);
}

std::string NameBeside(const std::string& base, const std::string& suffix, std::size_t limit) {
  std::size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 0;
  std::size_t cut = std::min(room, base.size());
  // Never inside a character of several bytes.
  while (cut > 0 && cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
    --cut;
  return "." + base.substr(0, cut) + suffix;
}

}  // namespace mscut::platform
