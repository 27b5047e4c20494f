// The command line as mscut reads it on Windows, where a process gets one
// string instead of a list of words. Our own rules, not the C runtime's, so
// that a path pasted between quotes means what it shows: no byte escapes
// another, and "C:\dir\" is the folder C:\dir\ followed by whatever comes next.
//
// No system calls: compiled and tested on every system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mscut::platform {

// The arguments on a command line of UTF-16 code units. Words are separated
// by runs of code units 0x01 to 0x20 outside double quotes; a double quote
// opens or closes a quoted stretch and is itself dropped, and a stretch left
// open runs to the end. The first word is the program's own name, whatever it
// holds, and is not an argument; after it, empty words (such as "") are left
// out. Every other code unit, 0x00 included, is an ordinary part of a word.
std::vector<std::u16string> CommandLineArguments(std::u16string_view line);

}  // namespace mscut::platform
