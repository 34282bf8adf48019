// Protocol hot paths: decoding a typical printer-configuration request and encoding a full
// page of address-book versions.
#include <benchmark/benchmark.h>

#include <string>

#include "core/protocol/service_protocol.h"
#include "core/protocol/service_results.h"
#include "core/settings.h"

namespace quorvan {
namespace {

// Given to the encoder, the decoder and the result validation alike, and also written into the
// payload as machine_center_base_url, so the request and the checks agree on one origin.
const std::string ORIGIN = Settings{}.machine_center_origin;

// Builds the input through encode_request and not by hand, so the decoding benchmarks get exactly
// the bytes the product's encoder emits. The payload itself is first read with the strict JSON
// rules.
std::string typical_request() {
  Json payload = read_strict_json(
      R"({"printer_ip":"192.168.1.50","provision_mode":"vendor_tcpip","vendor":"Ricoh","probe_timeout":4,)"
      R"("printer_name":"Ricoh IM C3000 Office","address_book_name":"ScanFolder","ricoh_admin_username":"admin",)"
      R"("ricoh_admin_password":"Adm1n-Pa55","canon_admin_username":"admin","pantum_admin_username":"admin",)"
      R"("canon_address_type":"SMB","canon_address_list":"","canon_backup":true,"report_counters":true,)"
      R"("replace_duplicate":false,"force_add_duplicate":false,"scan_password":"Sc4n-Passw0rd!",)"
      R"("snmp_community":"public","machine_code":"MC-20481","machine_center_base_url":")" + ORIGIN + R"("})");
  ServiceRequest request;
  request.request_id = Uuid::random();
  request.action = ServiceAction::RUN_PRINTER_CONFIGURATION;
  request.payload = payload;
  return encode_request(request, ORIGIN);
}

// Times the full path from bytes to ServiceRequest. The bytes are built once before the loop, and
// DoNotOptimize keeps the compiler from dropping a result nobody reads.
void BM_DecodePrinterConfigurationRequest(benchmark::State& state) {
  std::string bytes = typical_request();
  for (auto _ : state) {
    ServiceRequest request = decode_request(bytes, ORIGIN);
    benchmark::DoNotOptimize(request);
  }
  // Total bytes over all iterations; the library divides them by the elapsed time to show
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePrinterConfigurationRequest);

// The strict JSON reading alone, to tell parsing from validation.
void BM_ReadPrinterConfigurationRequestJson(benchmark::State& state) {
  // The same request, envelope included, as in the full decode above, so the two times can be
  // compared directly.
  std::string bytes = typical_request();
  for (auto _ : state) {
    Json document = read_strict_json(bytes);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_ReadPrinterConfigurationRequestJson);

// Makes count records with ids from 1 upwards. Sizes differ by record, 4097 bytes for id 1 and
// 4346 for id 250, while the date and hash are the same in all of them.
Json version_records(int count) {
  Json records = Json::array();
  for (int i = 1; i <= count; ++i) {
    Json r = Json::object();
    r["id"] = i;
    r["original_filename"] = "address-book-" + std::to_string(i) + ".csv";
    r["uploaded_at"] = "2026-12-14T05:00:00Z";
    r["sha256"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    r["size_bytes"] = 4096 + i;
    // Exactly one record is active, the first, as long as count is at least 1.
    r["active"] = i == 1;
    records.push_back(std::move(r));
  }
  return records;
}

// Times validation and encoding together. The page is cut before the loop, so pagination does not
// count here; it has its own benchmark below.
void BM_EncodeAndValidateVersionPage(benchmark::State& state) {
  // 250 records are more than the page size of 100, so the page is full.
  Json page = paginate_address_book_versions(version_records(250), std::nullopt, 100);
  Uuid id = Uuid::random();
  for (auto _ : state) {
    // Validation returns a new document in every iteration, so moving it into the response leaves
    // page intact for the next one.
    Json canonical = validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, page, ORIGIN);
    std::string bytes = encode_response(ServiceResponse::success(id, std::move(canonical)));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeAndValidateVersionPage);

// Cuts a page of 100 from the same 250 records each time. Building the records stays outside the
// loop and is not timed.
void BM_PaginateVersions(benchmark::State& state) {
  Json records = version_records(250);
  for (auto _ : state) {
    Json page = paginate_address_book_versions(records, std::nullopt, 100);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PaginateVersions);

}  // namespace
}  // namespace quorvan
