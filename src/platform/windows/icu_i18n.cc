#include "platform/icu_i18n.h"

namespace quorvan {

// Windows has no ICU of the same version to load: the build links ICU's i18n library statically.
const IcuI18nLibrary& icu_i18n_library() {
  static const IcuI18nLibrary library = [] {
    IcuI18nLibrary functions;
    functions.detector_open = &::ucsdet_open;
    functions.detector_close = &::ucsdet_close;
    functions.detector_set_text = &::ucsdet_setText;
    functions.detector_detect = &::ucsdet_detect;
    functions.match_name = &::ucsdet_getName;
    functions.create_time_zone = &icu::TimeZone::createTimeZone;
    functions.create_default_time_zone = &icu::TimeZone::createDefault;
    return functions;
  }();
  return library;
}

}  // namespace quorvan
