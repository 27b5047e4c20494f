// The tool's whole run: from the command line to the rewritten file, the
// message and the wait for Enter.
#pragma once

namespace mscut {

// Takes the path from the command line and, when it names a file, rewrites
// the file; writes the outcome's message and waits for a line on standard
// input. Errors leave it for the top-level handler.
void RunTool();

}  // namespace mscut
