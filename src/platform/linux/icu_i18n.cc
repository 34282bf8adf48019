#include "platform/icu_i18n.h"

#include "platform/shared_library.h"

namespace quorvan {
namespace {

#define QUORVAN_TEXT(x) #x
#define QUORVAN_EXPANDED_TEXT(x) QUORVAN_TEXT(x)

// ICU renames every C function and its C++ namespace by its major version ("ucsdet_open_72",
// "icu_72"); the names looked up here are the renamed ones of the headers this build used.
constexpr const char* I18N_SONAME = "libicui18n.so." QUORVAN_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM);
static_assert(U_ICU_VERSION_MAJOR_NUM >= 10 && U_ICU_VERSION_MAJOR_NUM <= 99,
              "the mangled names below assume a two-digit ICU major version");
#define QUORVAN_ICU_CLASS_MEMBER(name) \
  "_ZN6icu_" QUORVAN_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM) "8TimeZone" name

}  // namespace

const IcuI18nLibrary& icu_i18n_library() {
  static const IcuI18nLibrary library = [] {
    const SharedLibrary& so = load_system_library(I18N_SONAME);
    IcuI18nLibrary functions;
    functions.detector_open = so.function<decltype(functions.detector_open)>(QUORVAN_EXPANDED_TEXT(ucsdet_open));
    functions.detector_close = so.function<decltype(functions.detector_close)>(QUORVAN_EXPANDED_TEXT(ucsdet_close));
    functions.detector_set_text =
        so.function<decltype(functions.detector_set_text)>(QUORVAN_EXPANDED_TEXT(ucsdet_setText));
    functions.detector_detect = so.function<decltype(functions.detector_detect)>(QUORVAN_EXPANDED_TEXT(ucsdet_detect));
    functions.match_name = so.function<decltype(functions.match_name)>(QUORVAN_EXPANDED_TEXT(ucsdet_getName));
    // icu::TimeZone::createTimeZone(const UnicodeString&) and icu::TimeZone::createDefault().
    functions.create_time_zone = so.function<decltype(functions.create_time_zone)>(
        QUORVAN_ICU_CLASS_MEMBER("14createTimeZoneERKNS_13UnicodeStringE"));
    functions.create_default_time_zone =
        so.function<decltype(functions.create_default_time_zone)>(QUORVAN_ICU_CLASS_MEMBER("13createDefaultEv"));
    return functions;
  }();
  return library;
}

}  // namespace quorvan
