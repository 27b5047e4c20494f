// Finding, naming and reading the one file a run rewrites.
//
// The file is found once, by the system: HeldFile opens it, holds the folder
// that holds its entry from then on, and records what the file was when it
// was opened, so that the rewrite lands on that same entry and only while it
// still is that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"
#include "platform/sys_error.h"

namespace mscut::platform {

// The bytes that stand for a path in a message: the path as the user gave
// it (on Windows, in the ANSI code page).
std::string PathForMessage(const std::string& path);

// The path joined to the current directory with '.', '..' and repeated
// separators folded by its text alone, links not resolved; in message form.
std::string FullPathForMessage(const std::string& path);

// The command that puts the old bytes kept in `copy` back into the file at
// the full path `full`, as a user types it: written into the file where it
// stands, so that its other names see them too, and leaving it as visible
// as it was.
std::string RestoreCommand(const std::string& copy, const std::string& full);

// True when the path names an existing entry that is not a directory
// (symbolic links followed).
bool FileExists(const std::string& path);

// What tells one state of one file from any other: which file it is, and
// its size and times. Two equal identities mean the same file, not written
// to in between (as far as the system's clock tells).
struct FileIdentity {
  std::uint64_t volume = 0;  // device, or volume serial number
  std::uint64_t index = 0;   // inode, or file index
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write
  std::int64_t changed = 0;   // last change of the entry's own data (0 where none)
  bool operator==(const FileIdentity&) const = default;
  // The same file, whatever became of its bytes since.
  bool SameFileAs(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};

// What Open() came to.
struct OpenResult {
  enum class Outcome {
    kOpened,
    // The path named one file to the system and another to the walk that
    // finds its folder: it changed while it was opened.
    kMoved,
    kFailed,  // with the system's error
  };
  Outcome outcome = Outcome::kOpened;
  SysError error = 0;

  static OpenResult Opened() { return {}; }
  static OpenResult Moved() { return {Outcome::kMoved, 0}; }
  static OpenResult Failed(SysError error) { return {Outcome::kFailed, error}; }
  bool Ok() const { return outcome == Outcome::kOpened; }
  bool operator==(const OpenResult&) const = default;
};

// The file a run reads and then replaces, held from its opening on: the file
// open for reading, on Linux the folder that holds its entry, and its
// identity as opened. Closed when the object goes away.
class HeldFile {
 public:
  // Opens an existing regular file for reading; a device, a FIFO or a
  // folder is refused with an error. The system's own open of the path is
  // what the path names; the folder is then found by following the path's
  // links one by one, and must hold that same file.
  OpenResult Open(const std::string& path);

  // The path as given, for messages.
  const std::string& Path() const { return path_; }
  // The file as it was when opened, before any byte was read.
  const FileIdentity& Identity() const { return identity_; }

  // Reads up to n bytes; got is 0 at the end of the file. Nonzero: the
  // system's error (such as EIO where the disk cannot give a page), and no
  // byte of the buffer is to be taken as read.
  SysError Read(char* buffer, std::size_t n, std::size_t& got);
  // Reads up to n bytes at `at`, where Read() goes on from unmoved.
  SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got);
  // How many bytes Read() has given so far.
  std::uint64_t Taken() const { return taken_; }
  // The reading is over. False when the file is no longer as it was opened
  // (written to, grown or shrunk, its entry changed): it changed while it
  // was read. On Windows, others may write it again from here on.
  bool EndRead();

  // What the rewrite takes of the held file: the file open for reading,
  // which it may let go; and a change that its own opening for writing made
  // (an overlay's copy of the file up from a lower layer), which is no
  // change of the file.
  NativeHandle Handle() const { return file_.Get(); }
  void LetGo();
  void TakeOwnChange(std::int64_t changed) { identity_.changed = changed; }
#ifdef _WIN32
  const std::string& OwnPath() const { return final_path_; }
  // True when the file open at `file`, which is `now`, still is the file as
  // it was read, `expected`: the same identity, or one whose change time
  // alone moved, over the same bytes, which `expected` then takes. A change
  // time that moved alone is a change of the file's attributes, access
  // rules or names, or a write whose last-write time was set back after
  // it: only the bytes tell.
  bool IsAsRead(NativeHandle file, const FileIdentity& now, FileIdentity& expected) const;
#else
  // The folder that holds the entry (none where none was found), and the
  // entry's name in it.
  NativeHandle Folder() const { return folder_.Get(); }
  bool HasFolder() const { return static_cast<bool>(folder_); }
  const std::string& EntryName() const { return entry_name_; }
#endif

 private:
  std::string path_;
  FileIdentity identity_;
  std::uint64_t taken_ = 0;
  OwnedHandle file_;  // open for reading
#ifdef _WIN32
  // The file's own path, links followed, in long form: where the rewrite
  // goes.
  std::string final_path_;
  // The size and sum of what each Read() gave, in order.
  std::vector<std::pair<std::size_t, std::uint64_t>> read_sums_;
  // True when the file open at `file` begins with the bytes that Read()
  // gave, as far as it gave them.
  bool ReadsAsRead(NativeHandle file) const;
#else
  OwnedHandle folder_;      // the folder that holds the entry; none where none was found
  std::string entry_name_;  // the entry's name in it
#endif
};

}  // namespace mscut::platform
