// Every text that tells what became of a file, in one place: each names the
// file by its full path, as the report shows it.
#pragma once

#include <string>
#include <string_view>

#include "lines/line_stream.h"
#include "platform/replace.h"
#include "platform/sys_error.h"

namespace mscut {

// "<what> "<full path>". <the system's text>", as in "Cannot read file "…".
// Permission denied".
std::string CannotMessage(std::string_view what, const std::string& path, platform::SysError error);

// "Cannot open file "<full path>". <why>".
std::string CannotOpen(const std::string& path, const std::string& why);

// Why a file that another run writes in place is not opened.
inline constexpr char kAnotherRun[] = "Another mscut run is rewriting it";

// The file at the path is no longer the one that was read, or never was the
// one that the path named: it is not written.
std::string LeftAsItIs(const std::string& path);

// Why the stream of a file's lines gave up.
std::string StreamFailure(const LineStream::Failure& failure, const std::string& path);

// What an earlier run left, as the run that found it tells it: empty when
// nothing stops this run.
std::string EarlierRunStops(const platform::EarlierRun& earlier, const std::string& path);

// A run stopped by the user before the file was written over.
std::string StoppedBeforeWriting(const std::string& path);

// The report of a write in place that failed, where it says more than that
// the new content could not be written whole: the copy of the old bytes
// changed under the run, or the old bytes could not be put back. Empty
// otherwise.
std::string WriteFailure(const platform::ReplaceResult& result, const std::string& path);

// A file changed since it was read, whose old bytes the copy still keeps.
std::string LeftAsItIsWithCopy(const std::string& path, const std::string& copy);

}  // namespace mscut
