#include "console/run.h"

#include <string>
#include <vector>

#include "console/console_text.h"
#include "lines/file_lines.h"
#include "lines/line_filter.h"
#include "platform/platform.h"

namespace mscut {

void RunTool() {
  std::vector<std::string> args = platform::Arguments();
  if (args.empty()) {
    StdOut().WriteLine("No params\r\nuse command line");
  } else if (const std::string& path = args.front(); !platform::FileExists(path)) {
    StdOut().WriteLine("File " + platform::PathForMessage(path) + " doesn't exist");
  } else {
    {
      LineList list = LoadLines(path);
      FilterLines(list);
      SaveLines(list, path);
      StdOut().WriteLine("Ready!");
    }  // the list is released before the wait, which may last long
  }
  ReadLineAndDiscard();
}

}  // namespace mscut
