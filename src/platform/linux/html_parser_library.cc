#include "platform/html_parser_library.h"

#include "platform/shared_library.h"

namespace quorvan {

// libxml2 is loaded the first time a page is parsed, so processes that never read such a page
// do not map it.
const HtmlParserLibrary& html_parser_library() {
  static const HtmlParserLibrary library = [] {
    const SharedLibrary& so = load_system_library("libxml2.so.2");
    HtmlParserLibrary functions;
    functions.xmlInitParser = so.function<decltype(&::xmlInitParser)>("xmlInitParser");
    functions.htmlReadMemory = so.function<decltype(&::htmlReadMemory)>("htmlReadMemory");
    functions.xmlFreeDoc = so.function<decltype(&::xmlFreeDoc)>("xmlFreeDoc");
    functions.xmlDocGetRootElement = so.function<decltype(&::xmlDocGetRootElement)>("xmlDocGetRootElement");
    functions.xmlNodeListGetString = so.function<decltype(&::xmlNodeListGetString)>("xmlNodeListGetString");
    functions.xmlNodeGetContent = so.function<decltype(&::xmlNodeGetContent)>("xmlNodeGetContent");
    // The library's deallocator is a variable.
    functions.free_string = *static_cast<xmlFreeFunc*>(so.address("xmlFree"));
    functions.xmlInitParser();
    return functions;
  }();
  return library;
}

}  // namespace quorvan
