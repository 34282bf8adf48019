#pragma once

#include <string>
#include <string_view>

namespace quorvan {

// "Quorvan {model} - {machine code}", each part cleaned (non-printable characters and any of
// \ , * ? [ ] become "-", then trimmed; "Printer" and "Unassigned" when nothing is left), cut to
// 200 characters without trailing white space. The result is a valid print-queue name.
std::string default_printer_name(std::string_view model, std::string_view machine_code);

}  // namespace quorvan
