# Update signing: the pinned public key and the domain tag that signer and verifier share. Both
# are release settings; a malformed value stops the configuration here.
set(QUORVAN_UPDATE_KEY_ID "quorvan-internal-2026-01" CACHE STRING
  "Key id of the pinned update signing key")
set(QUORVAN_UPDATE_PUBLIC_KEY "NHnbgihq2HKJow/OKCswoppaAtmYxFWmRPX2/SvpQg8=" CACHE STRING
  "Pinned Ed25519 update public key, standard base64 of its 32 bytes (44 characters)")
set(QUORVAN_UPDATE_DOMAIN_TAG "QuorvanDeskwright/update/v1/sig" CACHE STRING
  "Prefix of every signed update manifest: 31 printable ASCII characters (a zero byte follows)")

if(NOT QUORVAN_UPDATE_KEY_ID MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
  message(FATAL_ERROR "QUORVAN_UPDATE_KEY_ID '${QUORVAN_UPDATE_KEY_ID}' is not a valid key id")
endif()
string(LENGTH "${QUORVAN_UPDATE_KEY_ID}" _quorvan_key_id_length)
if(_quorvan_key_id_length GREATER 64)
  message(FATAL_ERROR "QUORVAN_UPDATE_KEY_ID is longer than 64 characters")
endif()

# 32 bytes leave the last two bits of the 43rd character unused; canonical text has them zero.
string(LENGTH "${QUORVAN_UPDATE_PUBLIC_KEY}" _quorvan_key_length)
if(NOT _quorvan_key_length EQUAL 44
   OR NOT QUORVAN_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
  message(FATAL_ERROR
    "QUORVAN_UPDATE_PUBLIC_KEY must be the canonical base64 of 32 bytes (44 characters)")
endif()

string(LENGTH "${QUORVAN_UPDATE_DOMAIN_TAG}" _quorvan_tag_length)
if(NOT _quorvan_tag_length EQUAL 31 OR NOT QUORVAN_UPDATE_DOMAIN_TAG MATCHES "^[ -~]+$")
  message(FATAL_ERROR
    "QUORVAN_UPDATE_DOMAIN_TAG must be exactly 31 printable ASCII characters (it is ${_quorvan_tag_length})")
endif()

# The tag goes into the header as byte values so that quotes and backslashes need no escaping.
string(HEX "${QUORVAN_UPDATE_DOMAIN_TAG}" _quorvan_tag_hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " QUORVAN_UPDATE_DOMAIN_TAG_BYTES
  "${_quorvan_tag_hex}")

set(QUORVAN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_signing_config.h.in
  ${QUORVAN_GENERATED_DIR}/core/update_signing_config.h @ONLY)
