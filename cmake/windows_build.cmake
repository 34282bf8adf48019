# The Windows build: cross-compiled with cmake/toolchain-mingw-w64.cmake against the static
# dependencies that tools/windows-deps/build-deps.sh builds from Debian's sources
# (QUORVAN_WINDOWS_DEPS, a list of prefixes). Included from the top CMakeLists.txt.
#
# Only the ported part of the tree is built, named file by file below. Not yet ported (they
# still call POSIX, systemd, libcups, libsmbclient or Qt directly): the service loop and its
# handlers (src/service/ beyond the host), the automation pipeline beyond the configuration
# schema, discovery, update preparation, the desktop processes and the windows (src/desktop/,
# src/ui/), and the rotating log file. Their modes answer "not available in this Windows build
# yet" (runtime_modes_pending.cc).

if(NOT QUORVAN_WINDOWS_DEPS)
  message(FATAL_ERROR "QUORVAN_WINDOWS_DEPS must name the prefixes of tools/windows-deps/build-deps.sh")
endif()

set(CMAKE_CXX_COMPILER_LAUNCHER "")
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
if(QUORVAN_WERROR)
  add_compile_options(-Werror)
endif()
# Windows 10 APIs; UTF-16 Win32 calls are named explicitly (…W), so UNICODE changes nothing.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# MinGW-w64 maps localtime_r and gmtime_r onto the secure CRT calls.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

find_package(Threads REQUIRED)

# A new dependency cache (another recipe or source version) drops what was found in the old one.
if(NOT "${QUORVAN_WINDOWS_DEPS}" STREQUAL "${_QUORVAN_WINDOWS_DEPS_FOUND_IN}")
  get_cmake_property(_quorvan_cached CACHE_VARIABLES)
  foreach(variable ${_quorvan_cached})
    if(variable MATCHES "^(_quorvan_.*|QUORVAN_WINDOWS_(ZLIB|JSON_INCLUDE|HTTPLIB_INCLUDE)|GTest_DIR)$")
      unset(${variable} CACHE)
    endif()
  endforeach()
  set(_QUORVAN_WINDOWS_DEPS_FOUND_IN "${QUORVAN_WINDOWS_DEPS}" CACHE INTERNAL "")
endif()

# One imported static library per dependency, found only in the dependency prefixes.
function(quorvan_windows_library target)
  cmake_parse_arguments(ARG "" "" "NAMES;DEFINES;LINKS" ${ARGN})
  set(paths "")
  foreach(name ${ARG_NAMES})
    find_library(_quorvan_${target}_${name} NAMES ${name} REQUIRED)
    list(APPEND paths ${_quorvan_${target}_${name}})
  endforeach()
  list(GET paths 0 first)
  list(REMOVE_AT paths 0)
  add_library(${target} STATIC IMPORTED GLOBAL)
  get_filename_component(lib_dir ${first} DIRECTORY)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${first}
    INTERFACE_INCLUDE_DIRECTORIES ${lib_dir}/../include
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${paths};${ARG_LINKS}")
endfunction()

find_library(QUORVAN_WINDOWS_ZLIB NAMES libz.a REQUIRED)
quorvan_windows_library(quorvan_curl NAMES libcurl.a DEFINES CURL_STATICLIB
  LINKS "${QUORVAN_WINDOWS_ZLIB};ws2_32;crypt32;bcrypt;advapi32;winmm;secur32")
quorvan_windows_library(quorvan_xml2 NAMES libxml2.a DEFINES LIBXML_STATIC LINKS "ws2_32")
quorvan_windows_library(quorvan_crypto NAMES libcrypto.a LINKS "ws2_32;gdi32;crypt32;advapi32;user32")
quorvan_windows_library(quorvan_icu NAMES libsicuin.a libsicuuc.a libsicudt.a DEFINES U_STATIC_IMPLEMENTATION)
get_target_property(_quorvan_xml2_include quorvan_xml2 INTERFACE_INCLUDE_DIRECTORIES)
set_property(TARGET quorvan_xml2 APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_quorvan_xml2_include}/libxml2)
quorvan_windows_library(quorvan_re2 NAMES libre2.a)
find_path(QUORVAN_WINDOWS_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
find_path(QUORVAN_WINDOWS_HTTPLIB_INCLUDE httplib.h REQUIRED)

set(QUORVAN_WINDOWS_CORE_SOURCES
  src/entry_point.cc
  src/runtime_modes_pending.cc
  src/utils/log.cc
  src/utils/logger.cc
  src/utils/security.cc
  src/core/background_sha256.cc
  src/core/curl_global.cc
  src/core/deadline.cc
  src/core/hard_deadline.cc
  src/core/local_time.cc
  src/core/process_launch.cc
  src/core/product_version.cc
  src/core/runtime_paths.cc
  src/core/settings_failure.cc
  src/core/settings_member.cc
  src/core/json_nesting.cc
  src/core/strict_json.cc
  src/core/unicode_text.cc
  src/core/uuid.cc
  src/core/reporting/error_events.cc
  src/core/reporting/error_report_sender.cc
  src/core/reporting/error_reporting.cc
  src/core/provisioning/embedded_resources.cc
  src/core/provisioning/embedded_script.cc
  src/core/provisioning/script_contract.cc
  src/core/provisioning/system_tools.cc
  src/core/protocol/service_frame.cc
  src/core/protocol/service_protocol.cc
  src/core/protocol/service_results.cc
  src/core/automation/printer_config_schema.cc
  src/core/updates/update_manifest.cc
  src/core/updates/installer_record_check.cc
  src/core/snmp/snmp_ber.cc
  src/core/snmp/snmp_client.cc
  src/platform/safe_file.cc
  src/platform/service_endpoint.cc
  src/platform/system_crypto.cc)
# --- Network subsystems: bounded device HTTP, the machine-center client and profile, the Ricoh,
# Canon and Pantum protocols, SNMP counters and health, legacy migration.
list(APPEND QUORVAN_WINDOWS_CORE_SOURCES
  src/core/base64.cc
  src/core/device/bounded_http.cc
  src/core/device/http_text.cc
  src/core/device/smb_destination.cc
  src/core/machine_center/address_book_inventory.cc
  src/core/machine_center/counter_report.cc
  src/core/machine_center/machine_center_client.cc
  src/core/machine_center/machine_center_urls.cc
  src/core/machine_center/machine_profile.cc
  src/core/machine_center/setup_result_report.cc
  src/core/ricoh/ricoh_scan_destination.cc
  src/core/ricoh/ricoh_web_image_monitor.cc
  src/core/ricoh/ricoh_wim_pages.cc
  src/core/canon/canon_address_book_entry.cc
  src/core/canon/canon_address_book_manager.cc
  src/core/canon/canon_csv_address_book.cc
  src/core/canon/canon_csv_structure.cc
  src/core/canon/canon_destination_writer.cc
  src/core/canon/canon_entry_columns.cc
  src/core/canon/canon_ldif_address_book.cc
  src/core/canon/canon_model_profiles.cc
  src/core/canon/canon_remote_ui_pages.cc
  src/core/canon/canon_url.cc
  src/core/canon/csv_records.cc
  src/core/pantum/pantum_address_book.cc
  src/core/pantum/pantum_health.cc
  src/core/pantum/pantum_scan_destination.cc
  src/core/scanner/ip_range.cc
  src/core/snmp/printer_health.cc
  src/core/snmp/snmp_counters.cc
  src/core/migration/legacy_migration.cc
  src/core/migration/legacy_state_rules.cc
  src/core/migration/migration_review.cc)
set(QUORVAN_WINDOWS_NETWORK_LIBRARIES quorvan_re2 rpcrt4 ws2_32)
# --- end of the network subsystems

file(GLOB QUORVAN_WINDOWS_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cc)
list(TRANSFORM QUORVAN_WINDOWS_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)

add_library(quorvan_core STATIC ${QUORVAN_WINDOWS_CORE_SOURCES} ${QUORVAN_WINDOWS_PLATFORM_SOURCES})
include(cmake/update_signing.cmake)
target_include_directories(quorvan_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${QUORVAN_GENERATED_DIR}
  ${QUORVAN_WINDOWS_JSON_INCLUDE})
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/product_version.cc PROPERTIES
  COMPILE_DEFINITIONS QUORVAN_SOURCE_RESOURCE_DIR="${CMAKE_SOURCE_DIR}/resources")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/core/product_version.cc APPEND PROPERTY
  COMPILE_DEFINITIONS QUORVAN_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(quorvan_core PUBLIC
  Threads::Threads quorvan_curl quorvan_crypto quorvan_icu quorvan_xml2 advapi32 shell32 bcrypt ntdll
  ${QUORVAN_WINDOWS_NETWORK_LIBRARIES})

# ---- Service IPC: the named-pipe server and client with peer verification (src/core/ipc/ over
# src/platform/windows/service_endpoint_windows.cc). ----
file(GLOB QUORVAN_WINDOWS_IPC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/core/ipc/*.cc)
target_sources(quorvan_core PRIVATE ${QUORVAN_WINDOWS_IPC_SOURCES}
  ${CMAKE_SOURCE_DIR}/src/utils/repeated_line_limiter.cc
  # The service host and the bounded service control over the Service Control Manager.
  ${CMAKE_SOURCE_DIR}/src/core/service_control.cc
  ${CMAKE_SOURCE_DIR}/src/service/service_host.cc)
target_link_libraries(quorvan_core PUBLIC wtsapi32 secur32)
# ---- end of the service IPC block ----

# Every program of this build finds its data files in resources\ beside it (the Windows build
# never falls back to the source tree).
function(quorvan_windows_resources target directory)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}/resources
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/resources/version.json
            ${directory}/resources/version.json
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/resources/canon_models.json
            ${directory}/resources/canon_models.json
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/windows
            ${directory}/resources/windows)
endfunction()

add_executable(quorvan-ai-deskwright src/main.cc)
target_link_libraries(quorvan-ai-deskwright PRIVATE quorvan_core)
set_target_properties(quorvan-ai-deskwright PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
quorvan_windows_resources(quorvan-ai-deskwright ${CMAKE_BINARY_DIR})

add_executable(product-code tools/product-code/product_code.cc)
target_link_libraries(product-code PRIVATE quorvan_core)
set_target_properties(product-code PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
quorvan_windows_resources(product-code ${CMAKE_BINARY_DIR}/tools)

# A child the process tests start: its first word says what it does.
add_executable(child-stand-in ${CMAKE_SOURCE_DIR}/tests/windows_service/stand_in/child_stand_in.cc)
target_link_options(child-stand-in PRIVATE -municode)
set_target_properties(child-stand-in PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# Tests: the labels and files that run under Wine. A label's other files wait for the modules
# they exercise; *_windows_test.cc cover the Win32 layer.
enable_testing()
find_package(GTest REQUIRED CONFIG)
include(GoogleTest)
add_library(quorvan_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cc
  ${CMAKE_SOURCE_DIR}/tests/support/program_run.cc ${CMAKE_SOURCE_DIR}/tests/support/environment_variable.cc)
target_include_directories(quorvan_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${QUORVAN_WINDOWS_HTTPLIB_INCLUDE})
target_link_libraries(quorvan_test_support PUBLIC quorvan_core GTest::gtest GTest::gmock ws2_32)

set(QUORVAN_WINDOWS_TESTS_foundation
  background_sha256_test.cc command_line_test.cc deadline_test.cc error_reporting_test.cc product_version_test.cc strict_json_test.cc unicode_text_test.cc security_test.cc
  logger_test.cc system_crypto_test.cc)
set(QUORVAN_WINDOWS_TESTS_protocol
  printer_config_schema_test.cc service_protocol_test.cc service_results_test.cc)
set(QUORVAN_WINDOWS_TESTS_updates update_manifest_test.cc)
set(QUORVAN_WINDOWS_TESTS_snmp snmp_ber_test.cc snmp_reply_builder.cc)
foreach(label foundation protocol updates migration snmp)
  set(dir ${CMAKE_SOURCE_DIR}/tests/${label})
  file(GLOB windows_sources CONFIGURE_DEPENDS ${dir}/*_windows_test.cc)
  set(sources ${QUORVAN_WINDOWS_TESTS_${label}})
  list(TRANSFORM sources PREPEND ${dir}/)
  add_executable(test_${label} ${sources} ${windows_sources})
  target_link_libraries(test_${label} PRIVATE quorvan_test_support GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${label} PRIVATE
    QUORVAN_TEST_DATA_DIR="${dir}/data"
    QUORVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(test_${label} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quorvan_windows_resources(test_${label} ${CMAKE_BINARY_DIR}/tests)
  # Discovery runs the program under Wine when ctest starts, not while building. Tests that write
  # the machine's settings or installer key, or start the program that reads them, take turns.
  set(machine_registry "RegistrySettingsWindows.*:CommandLine.*:ServiceRunWindows.*:InstallerRecordWindows.*")
  gtest_discover_tests(test_${label}
    TEST_FILTER "-${machine_registry}"
    PROPERTIES LABELS ${label}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)
  if(label STREQUAL "foundation" OR label STREQUAL "updates")
    gtest_discover_tests(test_${label}
      TEST_FILTER "${machine_registry}"
      PROPERTIES LABELS ${label} RESOURCE_LOCK windows_machine_registry
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120)
  endif()
endforeach()

# --- Network labels under Wine: the machine-center client against the reference machine center
# (the Linux tool of the Linux build, started in the Wine run's private network), the Ricoh,
# Canon and Pantum protocols against their simulators (in the test process, listening through
# Wine's sockets in that network); migration and SNMP files join their labels' programs above.
# Left out:
#   *_simulator_tool_test.cc   test the standalone Linux simulator programs themselves
#   *_pipeline_*test.cc        need the printer automation pipeline (PowerShell provisioning,
#                              not in this build yet)
#   migration/safe_file_test.cc  the Linux file layer (safe_file_windows_test.cc covers Windows)
#   migration/legacy_migration_test.cc, address_book_inventory_test.cc  make POSIX links, modes
#                              and pipes to stand for reparse points and odd files
#   canon/canon_address_book_manager_test.cc  its simulator serves HTTPS through cpp-httplib's
#                              OpenSSL server; this build has OpenSSL's libcrypto only
set(QUORVAN_WINDOWS_NETWORK_TESTS_machine_center
  machine_center_client_test.cc machine_center_urls_test.cc machine_profile_test.cc reference_machine_center.cc)
set(QUORVAN_WINDOWS_NETWORK_TESTS_ricoh
  bounded_http_test.cc hard_deadline_test.cc ricoh_scan_destination_test.cc ricoh_web_image_monitor_test.cc
  ricoh_wim_pages_test.cc)
set(QUORVAN_WINDOWS_NETWORK_TESTS_canon
  canon_address_book_files_test.cc canon_model_profiles_test.cc canon_remote_ui_pages_test.cc)
set(QUORVAN_WINDOWS_NETWORK_TESTS_pantum pantum_address_book_test.cc pantum_scan_destination_test.cc)
set(QUORVAN_WINDOWS_NETWORK_TESTS_migration
  legacy_state_rules_test.cc migration_review_test.cc)
# SNMP counters: the meter rules; the reading and health tests need snmpd or a fork per case.
set(QUORVAN_WINDOWS_NETWORK_TESTS_snmp counter_totals_test.cc)
target_sources(quorvan_test_support PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/support/scripted_http_server.cc
  ${CMAKE_SOURCE_DIR}/tests/support/windows/private_network.cc)
target_include_directories(quorvan_test_support PUBLIC ${QUORVAN_WINDOWS_HTTPLIB_INCLUDE})
target_link_libraries(quorvan_test_support PUBLIC ${QUORVAN_WINDOWS_ZLIB} ws2_32)
foreach(label machine_center ricoh canon pantum migration snmp)
  set(dir ${CMAKE_SOURCE_DIR}/tests/${label})
  set(sources ${QUORVAN_WINDOWS_NETWORK_TESTS_${label}})
  list(TRANSFORM sources PREPEND ${dir}/)
  if(TARGET test_${label})
    target_sources(test_${label} PRIVATE ${sources})
    continue()
  endif()
  add_executable(test_${label} ${sources})
  target_link_libraries(test_${label} PRIVATE quorvan_test_support GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${label} PRIVATE
    QUORVAN_TEST_DATA_DIR="${dir}/data"
    QUORVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(test_${label} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quorvan_windows_resources(test_${label} ${CMAKE_BINARY_DIR}/tests)
  # One private network serves the whole Wine run: tests whose servers take the same address
  # and port take turns.
  gtest_discover_tests(test_${label}
    PROPERTIES LABELS ${label} RESOURCE_LOCK wine_private_network
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)
endforeach()
# --- end of the network labels

# ---- Service IPC tests under Wine (label windows_service): the Win32 named pipe, both peer
# verifications and the Service Control Manager records they read. The label's other files are
# Linux tests. Tests that register services in Wine's Service Control Manager take turns. ----
file(GLOB QUORVAN_WINDOWS_SERVICE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows_service/*_windows_test.cc)
add_executable(test_windows_service ${QUORVAN_WINDOWS_SERVICE_TESTS} ${CMAKE_SOURCE_DIR}/tests/ipc/test_handlers.cc)
target_link_libraries(test_windows_service PRIVATE quorvan_test_support GTest::gtest_main GTest::gmock)
target_compile_definitions(test_windows_service PRIVATE
  QUORVAN_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/windows_service/data"
  QUORVAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
set_target_properties(test_windows_service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
quorvan_windows_resources(test_windows_service ${CMAKE_BINARY_DIR}/tests)
add_executable(windows-pipe-test-peer ${CMAKE_SOURCE_DIR}/tests/windows_service/peer/pipe_test_peer.cc)
target_link_libraries(windows-pipe-test-peer PRIVATE quorvan_core)
set_target_properties(windows-pipe-test-peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_dependencies(test_windows_service windows-pipe-test-peer quorvan-ai-deskwright child-stand-in)
set(service_manager "*ServiceManager*:InstalledService.*")
gtest_discover_tests(test_windows_service
  TEST_FILTER "-${service_manager}"
  PROPERTIES LABELS windows_service
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120)
gtest_discover_tests(test_windows_service
  TEST_FILTER "${service_manager}"
  PROPERTIES LABELS windows_service RESOURCE_LOCK "windows_service_manager;windows_machine_registry"
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120)
# ---- end of the service IPC tests block ----
