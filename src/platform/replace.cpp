// Which road a rewrite takes, written once for every system.
#include "platform/replace.h"

#include <algorithm>
#include <string>

#include "platform/replace_steps.h"

namespace mscut::platform {

namespace {

ReplaceResult Result(const Step& step) { return {step.stage, step.error}; }

// Writes the file where it stands. A copy of the old bytes is on the disk
// before the first byte changes and goes once the new bytes are, so that a
// kill at any moment leaves the old bytes, the new ones, or the old ones in
// that copy.
ReplaceResult WriteInPlace(ReplaceSteps& steps, const char* data, std::size_t size) {
  if (Step step = steps.ClaimRoom(size); !step.Ok()) return Result(step);
  if (Step step = steps.SaveCopy(); !step.Ok()) return Result(step);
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

}  // namespace

ReplaceResult ReplaceContent(const HeldFile& file, const char* data, std::size_t size) {
  ReplaceSteps steps(file);
  if (Step step = steps.OpenTarget(); !step.Ok()) return Result(step);
  if (steps.CanRename()) {
    Step failed;
    auto run = [&failed](Step step) {
      failed = step;
      return step.Ok();
    };
    if (run(steps.CreateTemporary()) && run(steps.KeepOwner()) &&
        run(steps.WriteTemporary(data, size)) && run(steps.KeepAttributes()) &&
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
  return WriteInPlace(steps, data, size);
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
