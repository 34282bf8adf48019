#pragma once

#include <string>
#include <vector>

#include <httplib.h>

#include "reference_state.h"

namespace quorvan::machine_center {

// Fault switches, given on the command line (for every request) or per machine in its "faults"
// list (for requests naming its setup code or carrying its token):
//   status:NNN        answer every request with status NNN (3xx with a Location elsewhere)
//   redirect          status:302;   server_error: status:500
//   malformed         JSON answers are cut short
//   repeated_keys     JSON answers carry one member name twice
//   wrong_type        JSON answers have the wrong type (an array for objects, numbers in lists)
//   empty_body        answers and downloads are empty
//   whitespace_body   JSON answers are only spaces
//   oversized         answers and downloads are one byte above the client's cap (with Content-Length)
//   oversized_chunked the same without Content-Length
//   slow_body:MS      bodies are sent in small pieces with MS milliseconds between them
//   lying_size        the bootstrap announces a size one byte above the file's
//   wrong_digest      the bootstrap announces a wrong SHA-256
//   corrupt_body      downloads have one byte changed
//   foreign_url       the bootstrap's download and address URLs point at another origin
//   absolute_url      the bootstrap's URLs are absolute (same origin, explicit port)
// and the hostile ones, for answers and downloads alike:
//   deep_json         the body is an array nested 100,000 levels deep
//   endless_chunked   a chunked body that never ends
//   gzip_bomb         a gzip body of 64 MiB of zeros (a few hundred KiB on the wire)
//   huge_header       a 1 MiB header line
//   hang              no answer for 10 seconds
// A fault written "NAME@ENDPOINT" applies to one endpoint only: bootstrap, upload, versions,
// download, restore, counters, setup-results, ip-address.
void install_routes(httplib::Server& server, ReferenceState& state, std::vector<std::string> global_faults);

}  // namespace quorvan::machine_center
