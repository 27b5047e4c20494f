# Keep lines holding "ms", cut before the first space, end with CR LF.
# sed only splits on LF, so a CR LF line arrives with its CR still on and a
# lone CR does not end a line: close to, not exactly, what mscut does.
/ms/!d
/ /!s/.*//
s/ .*//
s/$/\r/
