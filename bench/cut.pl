# Keep lines holding "ms", cut each before its first space (no space: empty
# line), end every line with CR LF. Run as `perl -0777 -i -n cut.pl FILE`:
# the whole file is one record, and the loop walks it line by line, taking
# CR LF, LF or a lone CR as a line end ("\r\n" is tried first, so CR LF is
# one end and LF CR two). A last line without an end still counts.
while (/([^\r\n]*)(?:\r\n|\n|\r)?/g) {
    next if index($1, "ms") < 0;
    my $i = index($1, " ");
    print $i < 0 ? "" : substr($1, 0, $i), "\r\n";
}
