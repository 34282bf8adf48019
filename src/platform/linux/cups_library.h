#pragma once

#include <cups/cups.h>

namespace quorvan {

#define QUORVAN_CUPS_FUNCTIONS(X)                                                                        \
  X(cupsDoIORequest) X(cupsDoRequest) X(cupsEncryption) X(cupsFreeDests) X(cupsGetDest) X(cupsGetDests2) \
  X(cupsGetFd) X(cupsLastError) X(cupsServer) X(cupsSetDests2) X(cupsUser) X(httpAssembleURIf)           \
  X(httpClose) X(httpConnect2) X(httpSeparateURI) X(httpSetTimeout) X(ippAddBoolean) X(ippAddInteger)     \
  X(ippAddString) X(ippAddStrings) X(ippDelete) X(ippFirstAttribute) X(ippGetBoolean) X(ippGetCount)      \
  X(ippGetGroupTag) X(ippGetInteger) X(ippGetName) X(ippGetOperation) X(ippGetString) X(ippNewRequest)    \
  X(ippNextAttribute) X(ippPort)

// The libcups functions this program calls, loaded with the library on first use.
struct CupsLibrary {
#define QUORVAN_CUPS_MEMBER(name) decltype(&::name) name = nullptr;
  QUORVAN_CUPS_FUNCTIONS(QUORVAN_CUPS_MEMBER)
#undef QUORVAN_CUPS_MEMBER
};

// Loads libcups once per process; throws SharedLibraryError when it is missing.
const CupsLibrary& cups_library();

}  // namespace quorvan
