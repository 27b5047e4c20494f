# Keep lines holding "ms", cut each before its first space (no space: empty
# line), end every line with CR LF. The RS regex splits on CR LF, LF and a
# lone CR; "\r\n" is tried first so CR LF counts as one end, LF CR as two.
BEGIN { RS = "\r\n|\n|\r"; ORS = "\r\n" }
index($0, "ms") { i = index($0, " "); print (i ? substr($0, 1, i - 1) : "") }
