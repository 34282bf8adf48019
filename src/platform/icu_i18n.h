#pragma once

#include <unicode/timezone.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

namespace quorvan {

// The few functions of ICU's large i18n library that this program calls (charset detection and
// time zones), loaded with the library on first use so that most runs never map it.
struct IcuI18nLibrary {
  decltype(&::ucsdet_open) detector_open = nullptr;
  decltype(&::ucsdet_close) detector_close = nullptr;
  decltype(&::ucsdet_setText) detector_set_text = nullptr;
  decltype(&::ucsdet_detect) detector_detect = nullptr;
  decltype(&::ucsdet_getName) match_name = nullptr;
  icu::TimeZone* (*create_time_zone)(const icu::UnicodeString& id) = nullptr;
  icu::TimeZone* (*create_default_time_zone)() = nullptr;
};

// Bound once per process; throws SharedLibraryError when the library is missing.
const IcuI18nLibrary& icu_i18n_library();

}  // namespace quorvan
