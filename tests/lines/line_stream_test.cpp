#include "lines/line_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lines/file_lines.h"
#include "lines/file_messages.h"
#include "platform/file.h"
#include "support/reference.h"
#include "support/streamed.h"

namespace mscut {
namespace {

using test::MemoryNew;
using test::MemoryOld;

// What the stream writes of the text, which it must take whole, asking
// once at the end whether the old bytes changed.
std::string Streamed(const std::string& text, bool filter, WindowShape shape,
                     std::size_t read_size = SIZE_MAX) {
  const test::Streamed out = test::Stream(text, filter, shape, read_size);
  EXPECT_TRUE(out.made) << StreamFailure(out.why, "log.txt");
  EXPECT_EQ(out.ends, 1);
  return out.text;
}

// Texts whose lines meet a window's edge in every way: a CR LF split
// across two, a CR alone at the end, a kept line at the end with and
// without a line end, lines longer than a window and than a block, "ms"
// across a block's edge.
std::vector<std::string> EdgeTexts() {
  std::vector<std::string> texts = {
      "a 1ms\r\nb ms\r\n",
      "ms\rms x\n\nx ms y\r\r\n ms\r",
      "\r\n\r\n\r\r\n\n\r",
      "last 2ms no end",
      "tail ms\r",
      "a ms\n\r\nb\r\n",
      std::string(70, 'y') + "m" + "s tail\r\n" + std::string(63, 'q') + " ms\n",
      std::string(130, 'z') + " ms\r" + "\n" + std::string(65, 'm') + "s",
  };
  std::mt19937 random(7);
  const char kBytes[] = {'m', 's', ' ', '\r', '\n', 'a'};
  for (int k = 0; k < 6; ++k) {
    std::string text;
    const std::size_t size = 20 + random() % 200;
    for (std::size_t i = 0; i < size; ++i) text += kBytes[random() % sizeof kBytes];
    texts.push_back(text);
  }
  return texts;
}

TEST(LineStream, GivesTheRuleWhateverItsWindowsAndThreads) {
  for (const std::string& text : EdgeTexts()) {
    for (bool filter : {false, true}) {
      const std::string expected = test::ReferenceRewrite(text, filter);
      for (std::size_t window = 1; window <= text.size() + 2; ++window) {
        for (unsigned threads : {1u, 2u, 3u}) {
          for (std::size_t min_piece : {std::size_t{1}, std::size_t{9}}) {
            ASSERT_EQ(Streamed(text, filter, {window, threads, min_piece}), expected)
                << testing::PrintToString(text) << " window " << window << " threads " << threads
                << " piece " << min_piece << " filter " << filter;
          }
        }
      }
      // Reads that give a byte at a time, into one window.
      EXPECT_EQ(Streamed(text, filter, {}, 1), expected);
    }
  }
}

TEST(LineStream, OldBytesThatAreNotWhatTheySayAreRefused) {
  struct Case {
    const char* what;
    void (*set)(MemoryOld&);
    LineStream::Failure why;
  };
  using Cause = LineStream::Cause;
  const LineStream::Failure kChanged{Cause::kChangedWhileRead};
  const LineStream::Failure kNotWhole{Cause::kNotWhole};
  const Case cases[] = {
      {"shorter", [](MemoryOld& old) { old.said_size += 5; }, kNotWhole},
      {"longer", [](MemoryOld& old) { old.said_size -= 5; }, kNotWhole},
      {"shorter, and changed", [](MemoryOld& old) { old.said_size += 5, old.changed = true; },
       kChanged},
      {"changed", [](MemoryOld& old) { old.changed = true; }, kChanged},
      {"failing late",
       [](MemoryOld& old) { old.fail_at = 3000; },
       {Cause::kReadFailed, MemoryOld::kReadError}},
      {"a NUL late", [](MemoryOld& old) { old.bytes[2500] = '\0'; }, {Cause::kNotText}},
  };
  std::string text;
  while (text.size() < 4000) text += "line 3ms ok\n";
  for (const Case& c : cases) {
    LineStream stream({256, 2, 64});
    FilterLines(stream);
    MemoryOld old(text);
    c.set(old);
    MemoryNew out;
    const bool made = stream.Begin(old) && stream.Make(old, out);
    EXPECT_FALSE(made) << c.what;
    EXPECT_EQ(stream.Why().cause, c.why.cause) << c.what;
    EXPECT_EQ(stream.Why().error, c.why.error) << c.what;
  }
}

TEST(LineStream, StopsAtTheFirstWriteThatFails) {
  std::string text;
  while (text.size() < 4000) text += "line 3ms ok\n";
  LineStream stream({256, 1, 64});
  MemoryOld old(text);
  MemoryNew out;
  out.fail_after = 1000;
  ASSERT_TRUE(stream.Begin(old));
  EXPECT_FALSE(stream.Make(old, out));
  EXPECT_EQ(stream.Why().cause, LineStream::Cause::kNone);
  EXPECT_LE(out.text.size(), 1000u);
  EXPECT_LT(old.Taken(), text.size());  // read no further once it failed
}

// Made again from other bytes (the copy of the old ones), the stream starts
// from their first byte, not from where the file's first window left it.
TEST(LineStream, MadeFromOtherBytesStartsAnew) {
  std::string text;
  while (text.size() < 3000) text += "x 1ms\r\nno\n";
  for (std::size_t window : {std::size_t{100}, std::size_t{1} << 20}) {
    LineStream stream({window, 1, 64});
    FilterLines(stream);
    MemoryOld file(text);
    ASSERT_TRUE(stream.Begin(file));
    MemoryOld copy(text);
    MemoryNew out;
    ASSERT_TRUE(stream.Make(copy, out));
    EXPECT_EQ(out.text, test::ReferenceRewrite(text)) << window;
  }
}

// A log of some MiB, many windows long, whose pieces a crew cuts round
// after round, with the shape a run takes and with others.
TEST(LineStream, KeepsTheRuleOverManyWindowsOnAFewThreads) {
  std::mt19937 random(11);
  const char* const kLines[] = {"2024-06-15T22:17:56Z GET /api took 12ms",
                                "done",
                                "",
                                "x\tlatency_ms=45",
                                "ms",
                                " ms",
                                "INFO job 200 rtt=3 ms ok"};
  const char* const kEnds[] = {"\n", "\r\n", "\r"};
  std::string text;
  while (text.size() < (std::size_t{5} << 20)) {
    text += kLines[random() % 7];
    if (random() % 50 == 0) text += std::string(random() % 3000, 'q');
    text += kEnds[random() % 3];
  }
  text += "last 1ms";
  const std::string expected = test::Rule(text);
  for (WindowShape shape :
       {WindowShape{}, WindowShape{std::size_t{1} << 20, 4, std::size_t{1} << 20},
        WindowShape{std::size_t{64} << 10, 3, std::size_t{16} << 10},
        WindowShape{std::size_t{64} << 10, 1, 1}}) {
    EXPECT_TRUE(Streamed(text, true, shape, std::size_t{700} << 10) == expected)
        << shape.window << " " << shape.threads << " " << shape.min_piece;
  }
}

}  // namespace
}  // namespace mscut
