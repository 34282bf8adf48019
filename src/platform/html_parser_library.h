#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

namespace quorvan {

// The libxml2 functions the HTML page readers use, ready for use (the parser initialised).
struct HtmlParserLibrary {
  decltype(&::xmlInitParser) xmlInitParser = nullptr;
  decltype(&::htmlReadMemory) htmlReadMemory = nullptr;
  decltype(&::xmlFreeDoc) xmlFreeDoc = nullptr;
  decltype(&::xmlDocGetRootElement) xmlDocGetRootElement = nullptr;
  decltype(&::xmlNodeListGetString) xmlNodeListGetString = nullptr;
  decltype(&::xmlNodeGetContent) xmlNodeGetContent = nullptr;
  // Strings the library returns go back through its own deallocator.
  xmlFreeFunc free_string = nullptr;
};

// Bound on first use; throws SharedLibraryError when the library is missing or incomplete.
const HtmlParserLibrary& html_parser_library();

}  // namespace quorvan
