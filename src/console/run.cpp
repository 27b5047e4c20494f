#include "console/run.h"

#include <string>
#include <vector>

#include "console/console_text.h"
#include "lines/file_lines.h"
#include "platform/file.h"
#include "platform/process.h"

namespace mscut {

void RunTool() {
  std::vector<std::string> args = platform::Arguments();
  if (args.empty()) {
    StdOut().WriteLine("No params\r\nuse command line");
  } else if (const std::string& path = args.front(); !platform::FileExists(path)) {
    StdOut().WriteLine("File " + platform::PathForMessage(path) + " doesn't exist");
  } else {
    {
      FileLines file = LoadLines(path);
      FilterLines(file.lines);
      SaveLines(file.lines, file.held);
      StdOut().WriteLine("Ready!");
    }  // the windows and the file are released before the wait, which may last long
  }
  ReadLineAndDiscard();
}

}  // namespace mscut
