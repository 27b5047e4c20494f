// The process: its start, its arguments, its own name and code, and the
// system's handling of an error that ends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mscut::platform {

// Called once, first thing in main. Keeps the arguments for Arguments() and
// the program's name as started, makes a closed standard stream harmless (so
// that no file opened later can take its place), and turns a closed pipe or
// an exceeded file-size limit into failed writes instead of deaths.
void Startup(int argc, char** argv);

// The words of the command line after the program's own name, with empty
// words left out. A path in it is in the form the file functions take.
std::vector<std::string> Arguments();

// The program's own file name as it was started, without its directory.
std::string ProgramName();

// The offset of a code address from the start of the program's image.
std::uintptr_t ImageOffset(const void* address);

// Gives an error that ends the run to the system's own handling of unhandled
// errors first, where the system has one; `where` is the error's place, when
// known. Returns when mscut should write the report itself.
void OfferUnhandledError(const void* where);

}  // namespace mscut::platform
