/*
 * Switches the stream to its filtering rule through one forwarded call.
 */
#include "lines/line_filter.h"

namespace mscut {

void FilterLines(LineStream& lines) { lines.Filter(); }

}  // namespace mscut
