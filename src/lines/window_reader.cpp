#include "lines/window_reader.h"

#include <cstring>
#include <string_view>

namespace mscut {

namespace {

// Where the last line end in [from, to) is followed, or 0 when none is.
std::size_t PastLastLineEnd(const char* text, std::size_t from, std::size_t to) {
  for (std::size_t p = to; p > from; --p) {
    if (text[p - 1] == '\n' || text[p - 1] == '\r') return p;
  }
  return 0;
}

bool ReadWell(const platform::OldBytes::WindowRead& read) { return read.error == 0 && read.whole; }

}  // namespace

bool WindowReader::Reserve(std::size_t size, std::size_t slack) {
  for (HeapBlock& window : windows_) {
    if (!window.Resize(size + slack)) return false;
  }
  size_ = size;
  return true;
}

void WindowReader::Rewind() {
  current_ = 0;
  have_ = start_ = next_have_ = 0;
  read_ = 0;
  after_cr_ = all_read_ = in_long_ = false;
  long_ = LongLine{};
  lines_ = Span{};
}

platform::OldBytes::WindowRead WindowReader::FillInto(platform::OldBytes& old, std::size_t window,
                                                      std::size_t& have) {
  if (all_read_) return {};
  const platform::OldBytes::WindowRead read =
      old.ReadWindow(windows_[window].Data() + have, size_ - have);
  if (!ReadWell(read)) return read;
  have += read.got;
  read_ += read.got;
  all_read_ = read.ended;
  return read;
}

platform::OldBytes::WindowRead WindowReader::Fill(platform::OldBytes& old) {
  return FillInto(old, current_, have_);
}

platform::OldBytes::WindowRead WindowReader::FillNext(platform::OldBytes& old) {
  return FillInto(old, 1 - current_, next_have_);
}

void WindowReader::Turn() {
  current_ = 1 - current_;
  have_ = next_have_;
  next_have_ = 0;
  start_ = 0;
}

bool WindowReader::TakeLong(std::size_t from, std::size_t to) {
  const char* const bytes = windows_[current_].Data() + from;
  const std::size_t size = to - from;
  if (size == 0) return true;
  if (std::memchr(bytes, '\0', size) != nullptr) return false;
  if (long_.space == LongLine::kNone) {
    if (const void* space = std::memchr(bytes, ' ', size))
      long_.space =
          long_.length + static_cast<std::uint64_t>(static_cast<const char*>(space) - bytes);
  }
  // An 'm' at the end of the last window's part and an 's' at the start of
  // this one are "ms" too.
  long_.ms = long_.ms || (long_.after_m && bytes[0] == 's') ||
             std::string_view(bytes, size).find("ms") != std::string_view::npos;
  long_.after_m = bytes[size - 1] == 'm';
  long_.length += size;
  return true;
}

WindowReader::Found WindowReader::Next(platform::OldBytes& old) {
  for (;;) {
    const char* const in = windows_[current_].Data();
    if (after_cr_ && have_ > start_) {
      if (in[start_] == '\n') ++start_;
      after_cr_ = false;
    }
    // Nothing left in the window, or a long line that goes on past it: the
    // next bytes take its place.
    const auto read_on = [&] {
      have_ = start_ = 0;
      failed_ = Fill(old);
      return ReadWell(failed_);
    };
    if (in_long_) {
      // It ends at its first line end in this window, or at the end of the
      // bytes.
      std::size_t stop = start_;
      while (stop < have_ && in[stop] != '\n' && in[stop] != '\r') ++stop;
      if (stop == have_ && !all_read_) {
        if (!TakeLong(start_, have_)) return Found::kNul;
        if (!read_on()) return Found::kReadFailed;
        continue;
      }
      if (!TakeLong(start_, stop)) return Found::kNul;
      in_long_ = false;
      start_ = stop;
      if (stop < have_) {
        // Its LF, if it has one, may be the next window's first byte.
        after_cr_ = in[stop] == '\r';
        ++start_;
      }
      return Found::kLongLineEnds;
    }
    if (!all_read_ && start_ == have_) {
      if (!read_on()) return Found::kReadFailed;
      continue;
    }
    std::size_t whole = have_;
    if (!all_read_) {
      whole = PastLastLineEnd(in, start_, have_);
      if (whole == 0) {
        in_long_ = true;
        long_ = LongLine{};
        long_.begin = read_ - have_ + start_;
        return Found::kLongLineBegins;
      }
      // Its LF, if it has one, is the next window's first byte.
      after_cr_ = whole == have_ && in[have_ - 1] == '\r';
    }
    lines_ = {current_, start_, whole, all_read_};
    // The part of a line that the next window ends goes first in it.
    next_have_ = have_ - whole;
    std::memmove(windows_[1 - current_].Data(), in + whole, next_have_);
    return Found::kLines;
  }
}

}  // namespace mscut
