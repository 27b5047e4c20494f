// The old bytes of a rewrite, as the platform gives them to the new content:
// the held file itself, or the copy of its bytes that the road in place made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/sys_error.h"

namespace mscut::platform {

class OldBytes {
 public:
  // How many bytes the old content has.
  virtual std::uint64_t Size() const = 0;
  // Reads up to n bytes on from the last; got is 0 at their end. Nonzero:
  // the system's error, and no byte of the buffer is to be taken as read.
  virtual SysError Read(char* buffer, std::size_t n, std::size_t& got) = 0;
  // Reads up to n bytes from `at`, bytes already read once, without moving
  // where Read() goes on: got is 0 at their end. A line longer than a
  // window is read again so, for what the rule keeps of it.
  virtual SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got) = 0;
  // The reading is over. False when the bytes changed while they were read.
  virtual bool End() = 0;
  // How many bytes were read from them so far.
  virtual std::uint64_t Taken() const = 0;

  // What the read of a window came to.
  struct WindowRead {
    std::size_t got = 0;  // bytes read into the buffer
    bool ended = false;   // every byte is read, and they end at their size
    bool whole = true;    // false: they ended before their size, or go on past it
    SysError error = 0;   // the system's error: nothing of this read is to be taken
  };
  // Reads on until `room` bytes are in `buffer` or every old byte is read.
  // Once all are, it looks one byte past their size: bytes that go on past
  // it (a file that grew, a pseudo file whose size says 0) were not read
  // whole. Each byte is read once, so a byte the system cannot give is an
  // error, never a byte of any value.
  WindowRead ReadWindow(char* buffer, std::size_t room);

 protected:
  ~OldBytes() = default;
};

// The held file's bytes, read on from where its reading stands.
class HeldBytes final : public OldBytes {
 public:
  explicit HeldBytes(HeldFile& file) : file_(file) {}
  std::uint64_t Size() const override { return file_.Identity().size; }
  SysError Read(char* buffer, std::size_t n, std::size_t& got) override {
    return file_.Read(buffer, n, got);
  }
  SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got) override {
    return file_.ReadAt(at, buffer, n, got);
  }
  bool End() override { return file_.EndRead(); }
  std::uint64_t Taken() const override { return file_.Taken(); }

 private:
  HeldFile& file_;
};

}  // namespace mscut::platform
