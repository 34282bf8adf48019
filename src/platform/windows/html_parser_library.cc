/*
 * Fills one table of libxml2 functions on the first call and hands out the same table afterwards;
 * concurrent first callers wait until it is complete.
 */
#include "platform/html_parser_library.h"

#include <libxml/globals.h>

namespace quorvan {

// Windows has no system libxml2: the build links its own statically.
const HtmlParserLibrary& html_parser_library() {
  static const HtmlParserLibrary library = [] {
    HtmlParserLibrary functions;
    functions.xmlInitParser = &::xmlInitParser;
    functions.htmlReadMemory = &::htmlReadMemory;
    functions.xmlFreeDoc = &::xmlFreeDoc;
    functions.xmlDocGetRootElement = &::xmlDocGetRootElement;
    functions.xmlNodeListGetString = &::xmlNodeListGetString;
    functions.xmlNodeGetContent = &::xmlNodeGetContent;
    // xmlFree is itself a function pointer variable, so its value is copied.
    functions.free_string = xmlFree;
    // Runs before any caller can get the table.
    functions.xmlInitParser();
    return functions;
  }();
  return library;
}

}  // namespace quorvan
