/*
 * Turns a requested version into a staged update package. Control runs from
 * prepare_installed_update through the network variant, which fetches and authenticates the
 * manifest, picks the candidate, and hands the store a piece source that downloads the package
 * when run. One deadline is passed to each request along the way. Transport failures and bad
 * statuses become UpdateError with a fixed text, while a refused origin keeps its own
 * UpdateOriginError.
 */
#include "core/updates/update_preparation.h"

#include <algorithm>
#include <optional>

#include "core/device/bounded_http.h"
#include "core/runtime_paths.h"
#include "core/timeout_error.h"
#include "core/updates/update_manifest.h"
#include "core/updates/update_origin.h"

namespace quorvan {
namespace {

constexpr const char* MANIFEST_REDIRECTED = "Update manifest request was redirected.";
constexpr const char* MANIFEST_UNAVAILABLE = "Unable to fetch update manifest.";
constexpr const char* MANIFEST_TOO_LARGE = "Update manifest response exceeds its size limit.";
constexpr const char* MANIFEST_UNAUTHENTICATED = "Update manifest authentication failed.";
constexpr const char* MSI_REDIRECTED = "Authenticated MSI request was redirected.";
constexpr const char* MSI_UNAVAILABLE = "Unable to fetch authenticated MSI.";
constexpr const char* MSI_TOO_LARGE = "Staged MSI response exceeds its expected size.";
constexpr const char* VERSION_DIFFERS = "Authenticated update version differs from the requested version.";

bool is_redirect(long status) { return status >= 300 && status <= 399; }
bool is_success(long status) { return status >= 200 && status <= 299; }

// Takes the smaller of the fixed limit and the time left: with 60 seconds remaining it is 5, with
// 2 remaining it is 2.
HttpTimeout request_timeout(const Deadline& deadline) {
  return HttpTimeout(std::min(MANIFEST_CONNECT_TIMEOUT_SECONDS, deadline.remaining()));
}

// One GET of a fixed file whose body may hold at most `cap` bytes.
std::string fetch_exact_bytes(HttpSession& session, const std::string& url, std::uint64_t cap, const Deadline& deadline) {
  HttpRequest request;
  request.url = url;
  HttpResponse response;
  try {
    response = bounded_request(session, request, request_timeout(deadline), deadline, cap);
  } catch (const BoundedHttpError& error) {
    // The size breach shares its exception type with other failures, so the message text is what
    // tells them apart. Changing HTTP_SIZE_EXCEEDED_MESSAGE at the throwing side alone would turn
    // this case into "unavailable".
    if (std::string(error.what()) == HTTP_SIZE_EXCEEDED_MESSAGE) throw UpdateError(MANIFEST_TOO_LARGE);
    throw UpdateError(MANIFEST_UNAVAILABLE);
  } catch (const HttpClientError&) {
    throw UpdateError(MANIFEST_UNAVAILABLE);
  } catch (const TimeoutError&) {
    throw UpdateError(MANIFEST_UNAVAILABLE);
  }
  // Tested before the success range so that a 302 gets its own message instead of the general one.
  if (is_redirect(response.status)) throw UpdateError(MANIFEST_REDIRECTED);
  if (!is_success(response.status)) throw UpdateError(MANIFEST_UNAVAILABLE);
  return std::move(response.body);
}

// Called on an envelope that verify_and_decode_manifest has already accepted, so a missing or
// non-string member is not expected; if it happens, it counts as failed authentication.
std::string envelope_text(const Json& envelope, const char* key) {
  auto found = envelope.find(key);
  if (found == envelope.end() || !found->is_string()) throw UpdateError(MANIFEST_UNAUTHENTICATED);
  return found->get<std::string>();
}

}  // namespace

UpdateSource update_source_from_settings(const Settings& settings) {
  UpdateSource source;
  // The setting is copied into the function, so the source does not depend on the lifetime of
  // `settings`. The switch and the probe are consulted at each call of origin(), not when the
  // source is built.
  source.origin = [origin = settings.update_test_harness_origin] { return download_origin(origin); };
  return source;
}

AuthenticatedManifestRecord fetch_authenticated_manifest_record(const UpdateSource& source, const Deadline& deadline) {
  // Asked before a session exists and outside the try block, so a refusal leaves as
  // UpdateOriginError with no request made.
  std::string origin = source.origin();
  HttpSession session(true, source.ca_bundle);
  // Closes the session on every way out, including a throw from either fetch. It is declared after
  // the session, so it runs while the session is still alive.
  struct Closer {
    HttpSession& session;
    ~Closer() { session.close(); }
  } closer{session};
  std::string manifest = fetch_exact_bytes(session, origin + MANIFEST_PATH, MANIFEST_MAX_BYTES, deadline);
  std::string envelope = fetch_exact_bytes(session, origin + ENVELOPE_PATH, ENVELOPE_MAX_BYTES, deadline);

  AuthenticatedManifestRecord record;
  try {
    // Must come first: the key id and signature are recorded only from an envelope that has been
    // verified. ManifestSignatureError is a ValueError and is translated below; the UpdateError of
    // envelope_text is not and passes through with the same text.
    record.manifest = verify_and_decode_manifest(manifest, envelope, source.keys);
    Json parsed = read_strict_json(envelope);
    record.key_id = envelope_text(parsed, "keyId");
    std::string signature = envelope_text(parsed, "signature");
    // Hashes the base64 characters of the signature, not the 64 bytes they decode to.
    record.signature_sha256 = manifest_sha256_hex(signature);
  } catch (const ValueError&) {
    throw UpdateError(MANIFEST_UNAUTHENTICATED);
  }
  record.manifest_sha256 = manifest_sha256_hex(manifest);
  record.envelope_sha256 = manifest_sha256_hex(envelope);
  return record;
}

MsiPieceSource stream_authenticated_msi(const UpdateSource& source, const AuthenticatedMsiCandidate& candidate,
                                        const Deadline& deadline) {
  // Everything is captured by value because the returned source may run after the arguments are
  // gone. Each run asks for the origin again and opens its own session.
  return [source, file_name = candidate.file_name, size = candidate.size_bytes,
          deadline](const MsiPieceConsumer& consume) {
    std::string origin = source.origin();
    HttpSession session(true, source.ca_bundle);
    struct Closer {
      HttpSession& session;
      ~Closer() { session.close(); }
    } closer{session};
    HttpRequest request;
    request.url = origin + DOWNLOAD_DIRECTORY + file_name;
    HttpStreamHandlers handlers;
    // Refuses by status from the response head, so that an error page is not taken for package
    // bytes. UpdateError is none of the types caught below and reaches the caller unchanged.
    handlers.on_head = [](const HttpResponse& head) {
      if (is_redirect(head.status)) throw UpdateError(MSI_REDIRECTED);
      if (!is_success(head.status)) throw UpdateError(MSI_UNAVAILABLE);
    };
    // Holding the consumer by reference is enough, since the handlers do not outlive this call.
    handlers.on_body = [&consume](std::string_view piece) { consume(piece); };
    try {
      // One byte beyond the size still reaches the consumer, which refuses it as it arrives.
      bounded_stream(session, request, request_timeout(deadline), deadline, size + 1, handlers);
    } catch (const BoundedHttpError& error) {
      if (std::string(error.what()) == HTTP_SIZE_EXCEEDED_MESSAGE) throw UpdateError(MSI_TOO_LARGE);
      throw UpdateError(MSI_UNAVAILABLE);
    } catch (const HttpClientError&) {
      throw UpdateError(MSI_UNAVAILABLE);
    } catch (const TimeoutError&) {
      throw UpdateError(MSI_UNAVAILABLE);
    }
  };
}

Json prepare_authenticated_internal_update(const std::string& expected_version, const ProductVersion& installed,
                                           const Json& manifest, PreparedUpdateStore& store,
                                           const MsiPieceSource& pieces, const UpdateBindings& bindings) {
  AuthenticatedMsiCandidate candidate = parse_authenticated_msi_candidate(manifest, installed);
  // The comparison is of text, so "1.2" does not match "1.2.0". It stands before staging because
  // running `pieces` is what starts the download.
  if (candidate.version.text() != expected_version) throw UpdateError(VERSION_DIFFERS);
  return prepared_update_payload(store.stage_verified_chunks(candidate, pieces, bindings));
}

Json prepare_internal_update_from_network(const std::string& expected_version, const ProductVersion& installed,
                                          const std::filesystem::path& staging_root, const UpdateSource& source,
                                          const Deadline& deadline) {
  AuthenticatedManifestRecord record = fetch_authenticated_manifest_record(source, deadline);
  // Parsed here for the file name and size that the stream needs; the call below parses the same
  // manifest again for the version check and staging.
  AuthenticatedMsiCandidate candidate = parse_authenticated_msi_candidate(record.manifest, installed);
  // Built only after authentication and selection have succeeded, so an earlier failure never
  // touches the staging root.
  PreparedUpdateStore store(staging_root, source.keys);
  return prepare_authenticated_internal_update(expected_version, installed, record.manifest, store,
                                               stream_authenticated_msi(source, candidate, deadline),
                                               record.bindings());
}

Json prepare_installed_update(const std::string& expected_version, const Settings& settings, const Deadline& deadline) {
  UpdateSource source = update_source_from_settings(settings);
  source.origin();  // a closed origin ends the preparation before anything is read or created
  return prepare_internal_update_from_network(expected_version, current_version(), installer_staging_root(), source,
                                              deadline);
}

}  // namespace quorvan
