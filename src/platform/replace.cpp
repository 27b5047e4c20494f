// Which road a rewrite takes and every step's outcome on it, written once
// for every system; each system gives only its calls (replace_steps.h).
#include "platform/replace.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/in_place.h"
#include "platform/replace_steps.h"
#include "platform/stops.h"

namespace mscut::platform {

namespace {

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

// New bytes written on into the temporary file; the first error is kept.
class IntoTemporary final : public NewBytes {
 public:
  explicit IntoTemporary(ReplaceSteps& steps) : steps_(steps) {}
  SysError Write(const char* data, std::size_t size) override {
    // A stop asked for meanwhile ends the making; the file is untouched.
    if (error_ == 0 && StopsHeld::Asked()) {
      stopped_ = true;
      error_ = kStopWriting;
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

// Makes the new content into the temporary file, from the held file's
// bytes: kAbandoned when the content gave up, kWrite when a write failed.
Step WriteTemporary(ReplaceSteps& steps, NewContent& content) {
  HeldBytes old(steps.File());
  IntoTemporary out(steps);
  const bool made = content.Make(old, out);
  if (out.Stopped()) return Step::Fail(ReplaceOutcome::kStopped, 0);
  if (out.Error() != 0) return Step::Fail(ReplaceOutcome::kWrite, out.Error());
  if (!made) return Step::Fail(ReplaceOutcome::kAbandoned, 0);
  return Step::Done();
}

// The road through a temporary file, renamed over the entry.
Step ThroughTemporary(ReplaceSteps& steps, NewContent& content) {
  if (Step step = steps.CreateTemporary(); !step.Ok()) return step;
  if (Step step = steps.KeepOwner(); !step.Ok()) return step;
  if (Step step = WriteTemporary(steps, content); !step.Ok()) return step;
  if (Step step = steps.KeepAttributes(); !step.Ok()) return step;
  if (Step step = steps.FlushTemporary(); !step.Ok()) return step;
  if (StopsHeld::Asked()) return Step::Fail(ReplaceOutcome::kStopped, 0);
  // The last look before the rename: a file that was rotated, replaced or
  // written to since it was read is left as it now is. The name comes after
  // it, so that nothing but the rename follows the name.
  if (!steps.StillAsRead()) return Step::Changed();
  if (Step step = steps.NameTemporary(); !step.Ok()) return step;
  if (Step step = steps.RenameOver(); !step.Ok()) return step;
  steps.FlushFolder();
  return Step::Done();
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
  return InPlace(steps).Rewrite(content);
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

}  // namespace mscut::platform
