// A file's lines as the stream finds them: a line ends at CR LF, LF or a lone
// CR, every line it writes ends with CR LF, and a NUL byte anywhere refuses
// the file, wherever the windows and their pieces begin and however few
// bytes each read gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lines/line_stream.h"
#include "platform/file.h"
#include "support/line_ends.h"
#include "support/reference.h"
#include "support/streamed.h"

namespace mscut {
namespace {

using test::EveryEdge;
using test::LinesOf;
using test::Stream;

TEST(LineEnds, EveryLineEndsAtCrLfLfOrALoneCrAndIsWrittenWithCrLf) {
  for (const test::SplitCase& c : test::kLineEnds) {
    // Windows of every size up to the whole text, on one thread and in
    // pieces: line ends at every edge, a CR LF split across two.
    for (const WindowShape& shape : EveryEdge(c.bytes.size())) {
      const test::Streamed out = Stream(c.bytes, false, shape);
      ASSERT_TRUE(out.made) << StreamFailure(out.why, "log.txt");
      ASSERT_EQ(LinesOf(out.text), c.lines) << testing::PrintToString(c.bytes) << " window "
                                            << shape.window << " threads " << shape.threads;
    }
    // Reads that give a byte at a time, into one window.
    EXPECT_EQ(LinesOf(Stream(c.bytes, false, {}, 1).text), c.lines)
        << testing::PrintToString(c.bytes);
  }
}

TEST(LineEnds, WindowsAndPiecesGiveWhatTheTextInOneGives) {
  std::mt19937 random(7);
  // Dense in line ends and "ms", with now and then a line longer than a
  // block, so that a window or a piece begins at, inside and right after
  // every CR, LF, CR LF and "ms".
  const char alphabet[] = "\r\n\r\nms ms xy";
  for (int round = 0; round < 12; ++round) {
    std::string text(random() % 100, 'x');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    if (round % 4 == 0 && !text.empty()) text.insert(random() % text.size(), 90, 'y');
    for (bool filter : {false, true}) {
      const std::string expected = test::ReferenceRewrite(text, filter);
      for (const WindowShape& shape : EveryEdge(text.size())) {
        const test::Streamed out = Stream(text, filter, shape);
        ASSERT_TRUE(out.made) << StreamFailure(out.why, "log.txt");
        ASSERT_EQ(out.text, expected) << testing::PrintToString(text) << " window " << shape.window
                                      << " threads " << shape.threads << " filter " << filter;
      }
    }
  }
}

TEST(LineEnds, ANulByteAnywhereRefusesTheText) {
  // A NUL as the first byte, the last, next to each line end, in a kept
  // line and in a dropped one, in every window and every piece: the long
  // first line grows the window, so that the short lines after it are cut
  // in two pieces in the windows after the first.
  const std::string text = "long " + std::string(70, 'z') + " ms\na 1ms\r\nb\nms x\rmore ms\n";
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string bytes = text;
    bytes[at] = '\0';
    for (bool filter : {false, true}) {
      for (const WindowShape& shape : EveryEdge(bytes.size())) {
        const test::Streamed out = Stream(bytes, filter, shape);
        ASSERT_FALSE(out.made) << at << " window " << shape.window << " threads " << shape.threads;
        ASSERT_EQ(out.why.cause, LineStream::Cause::kNotText);
      }
    }
  }
}

}  // namespace
}  // namespace mscut
