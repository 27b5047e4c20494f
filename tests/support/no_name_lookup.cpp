// The cross-built tests link statically, and GoogleTest's option to stream
// results to a host over the network (never used here) pulls in the C
// library's name lookup, which warns at every static link. It is replaced
// here by one that finds no host, so the builds stay quiet.
#include <netdb.h>

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

extern "C" void freeaddrinfo(addrinfo*) {}
