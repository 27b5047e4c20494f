// What a run says as a test expects it: Ready!, or an error report with its
// code place masked.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/process.h"

namespace mscut::test {

// The module the report names: the binary's own file name (mscut, mscut.exe).
inline std::string ModuleName() {
  const std::string path = MscutPath();
  return path.substr(path.find_last_of("/\\") + 1);
}

// The report's two lines and the empty one after them. The message ends
// with a period: the one it has, or one the report adds.
inline std::string Report(const std::string& kind, const std::string& message) {
  const bool period = message.empty() || message.back() == '.';
  return "Exception " + kind + " in module " + ModuleName() + " at XXXXXXXX.\r\n" + message +
         (period ? "" : ".") + "\r\n\r\n";
}

// The texts that tell what became of a file, each written here alone: an
// error's message, which a report ends with a period. `full` is the file's
// full path, as the report shows it; `why`, the system's text for its error
// or the run's own reason.

// "Cannot <verb> file "<full>". <why>": open, create, read.
inline std::string CannotText(const std::string& verb, const std::string& full,
                              const std::string& why) {
  return "Cannot " + verb + " file \"" + full + "\". " + why;
}

// The file changed under the run: while the run read it, or after.
inline std::string ChangedText(const std::string& full, bool while_read) {
  return "File \"" + full + "\"" +
         (while_read ? " changed while it was read"
                     : " was rotated, replaced, removed or written to since it was read, and is "
                       "left as it is");
}

// The file changed after it was read, and the copy keeps its old bytes.
inline std::string ChangedWithCopyText(const std::string& full, const std::string& copy) {
  return ChangedText(full, false) + "; its old bytes are kept in \"" + copy + "\"";
}

inline std::string NulText(const std::string& full) {
  return "File \"" + full + "\" holds a NUL byte and is not a text file";
}

// A pseudo file, whose size is not what it gives.
inline std::string NotWholeText(const std::string& full) {
  return "File \"" + full + "\" cannot be read whole";
}

// Another run writes the file where it stands.
inline std::string BusyText(const std::string& full) {
  return CannotText("open", full, "Another mscut run is rewriting it");
}

// A write in place that failed, and the copy that keeps the old bytes it
// could not put back; `copy_changed`: that copy changed under the run.
inline std::string KeptText(const std::string& full, const std::string& copy, bool copy_changed) {
  return "Cannot write file \"" + full + "\"" +
         (copy_changed ? ": the copy of its old bytes changed while the file was written" : "") +
         ", and its old bytes could not be put back: they are kept in \"" + copy +
         "\". Run mscut on the file again to put them back";
}

// A write in place that found the copy of the old bytes changed under it,
// and put them back.
inline std::string CopyChangedText(const std::string& full) {
  return "Cannot write file \"" + full +
         "\": the copy of its old bytes changed while the file was written; its old bytes are "
         "back";
}

// What a run says, on standard output, of a path that names no file.
inline std::string NoFileMessage(const std::string& path) {
  return "File " + path + " doesn't exist\r\n";
}

// The report of a run whose file, at the full path `full`, changed under it:
// while the run read it, or after.
inline std::string ChangedReport(const std::string& full, bool while_read) {
  return Report("EReadError", ChangedText(full, while_read));
}

// The report with its code place replaced by XXXXXXXX.
inline std::string Masked(const std::string& err) {
  return std::regex_replace(err, std::regex(" at [0-9A-F]{8}\\."), " at XXXXXXXX.");
}

// A run that did its work: Ready!, and nothing on standard error.
inline void ExpectReady(const RunResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Ready!\r\n");
  EXPECT_EQ(run.err, "");
}

// A run held at its system calls to its end: the leak check of the
// sanitizers' build fails under a tracer, after the run's own work, so only
// its message counts.
inline void ExpectTracedReady(const RunResult& run) { EXPECT_EQ(run.out, "Ready!\r\n") << run.err; }

// A run that ended in this report (masked), with no message and no wait.
inline void ExpectReport(const RunResult& run, const std::string& report) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");  // no message, and no wait
  EXPECT_EQ(Masked(run.err), report);
}

inline void ExpectFailed(const RunResult& run, const std::string& kind,
                         const std::string& message) {
  ExpectReport(run, Report(kind, message));
}

// The file at the full path `full` changed under the run, while the run read
// it or after: it is left as it became.
inline void ExpectChanged(const RunResult& run, const std::string& full, bool while_read) {
  ExpectReport(run, ChangedReport(full, while_read));
}

// Whether a run ended in this report (masked), with no message and no wait:
// for cases where it is one outcome of several.
inline bool Says(const RunResult& run, const std::string& report) {
  return run.exit_code == 1 && run.out.empty() && Masked(run.err) == report;
}

// The file at the full path `full` changed under the run, while it was read
// or after.
inline bool SaysChanged(const RunResult& run, const std::string& full) {
  return Says(run, ChangedReport(full, false)) || Says(run, ChangedReport(full, true));
}

inline bool SaysWriteError(const RunResult& run) {
  return Says(run, Report("EWriteError", "Stream write error."));
}

}  // namespace mscut::test
