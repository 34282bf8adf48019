// Signs an update manifest: writes the detached signature envelope for the manifest's exact
// bytes with an Ed25519 private key read from a PEM file. The private key never belongs in the
// repository; release builds pin only its public half (printed with --print-public-key).
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/strict_json.h"
#include "core/updates/update_manifest.h"
#include "platform/atomic_file.h"

namespace {

// The cap also keeps the size within the int that BIO_new_mem_buf() takes.
constexpr std::size_t MAX_PRIVATE_KEY_BYTES = 16384;
constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;

constexpr const char* USAGE =
    "usage: manifest-sign --private-key FILE --manifest FILE [--key-id ID] [--output FILE]\n"
    "       manifest-sign --private-key FILE --print-public-key\n";

// An empty string means the option was not given; an empty `output` sends the envelope to standard
// output.
struct Options {
  std::string private_key;
  std::string manifest;
  std::string key_id{quorvan::build_settings::UPDATE_KEY_ID};
  std::string output;
  bool print_public_key = false;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns nullopt for a command line that main() answers with the usage text. When an option is
// repeated, the last value wins.
std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--print-public-key") {
      options.print_public_key = true;
      continue;
    }
    // Every option other than --print-public-key takes a value, so one in last place is refused.
    if (i + 1 >= argc) return std::nullopt;
    // The next argument is taken as it stands, even when it looks like an option: "--manifest
    // --output" names a manifest called "--output".
    const std::string value = argv[++i];
    if (argument == "--private-key")
      options.private_key = value;
    else if (argument == "--manifest")
      options.manifest = value;
    else if (argument == "--key-id")
      options.key_id = value;
    else if (argument == "--output")
      options.output = value;
    else
      return std::nullopt;
  }
  if (options.private_key.empty()) return std::nullopt;
  if (!options.print_public_key && options.manifest.empty()) return std::nullopt;
  // Printing the key signs nothing, so a manifest or output file beside it is refused; a key id is
  // accepted and has no effect.
  if (options.print_public_key && !(options.manifest.empty() && options.output.empty()))
    return std::nullopt;
  return options;
}

Pkey read_private_key(const std::string& path) {
  const std::string pem = quorvan::read_file_capped(path, MAX_PRIVATE_KEY_BYTES);
  // The BIO reads straight from `pem` without copying, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) throw ToolError("private key file is not a PEM private key: " + path);
  // The PEM reader also accepts other key types, such as RSA, which must not reach the Ed25519
  // signing below.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    throw ToolError("private key is not an Ed25519 key: " + path);
  return key;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock() adds a
  // terminating zero, hence the extra byte: 32 bytes need 44 + 1, 64 bytes need 88 + 1. The
  // returned length leaves out the zero, which resize() then drops.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                      static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string public_key_base64(EVP_PKEY* key) {
  // A raw Ed25519 public key is exactly 32 bytes.
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw)
    throw ToolError("cannot derive the public key");
  return base64(raw, size);
}

std::string sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL supports it only through the
  // one-shot EVP_DigestSign(), not through updates. The signature must come out at 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != sizeof signature)
    throw ToolError("signing failed");
  return base64(signature, size);
}

// The two values cover different input: the hash is taken from the manifest through
// manifest_sha256_hex(), while the signature is over what signature_message() builds from it.
std::string envelope_for(EVP_PKEY* key, const std::string& key_id, const std::string& manifest) {
  quorvan::Json envelope = quorvan::Json::object();
  envelope["schemaVersion"] = 1;
  envelope["algorithm"] = "Ed25519";
  envelope["keyId"] = key_id;
  envelope["manifestSha256"] = quorvan::manifest_sha256_hex(manifest);
  envelope["signature"] = sign(key, quorvan::signature_message(manifest));
  return quorvan::write_compact_json(envelope);
}

int run(const Options& options) {
  const Pkey key = read_private_key(options.private_key);
  if (options.print_public_key) {
    std::cout << public_key_base64(key.get()) << "\n";
    return 0;
  }
  // Checked before the manifest is read, and only when signing, since the printed public key
  // carries no id.
  if (!quorvan::signing_key_checks::is_valid_key_id(options.key_id))
    throw ToolError("key id must be a letter or digit followed by up to 63 letters, digits, '.', "
                    "'_' or '-'");
  // The same string is decoded, hashed and signed, so a change to the file in the meantime cannot
  // separate what was checked from what was signed.
  const std::string manifest = quorvan::read_file_capped(options.manifest, MAX_MANIFEST_BYTES);
  // A manifest the verifier would refuse after a valid signature is not worth signing.
  quorvan::decode_manifest_json(manifest);
  const std::string envelope = envelope_for(key.get(), options.key_id, manifest);
  // No newline is added, so redirected output holds just the envelope text, as the file does.
  if (options.output.empty())
    std::cout << envelope;
  else
    quorvan::write_file_atomically(options.output, envelope);
  return 0;
}

}  // namespace

// Exits with 0 on success, 2 for a wrong command line and 1 when reading, checking, signing or
// writing throws. Messages go to standard error, which keeps standard output free for the envelope
// or key.
int main(int argc, char** argv) {
  const std::optional<Options> options = parse_arguments(argc, argv);
  if (!options) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& error) {
    std::cerr << "manifest-sign: " << error.what() << "\n";
    return 1;
  }
}
