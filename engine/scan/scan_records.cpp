#include "scan/scan_records.h"

namespace mv {

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::Unreadable:
      return "unreadable";
    case SkipReason::Denied:
      return "denied";
    case SkipReason::Privacy:
      return "privacy";
    case SkipReason::Partial:
      return "partial";
    case SkipReason::OtherVolume:
      return "other_volume";
    case SkipReason::AppLibrary:
      return "app_library";
    case SkipReason::Credentials:
      return "credentials";
    case SkipReason::Excluded:
      return "excluded";
  }
  return {};
}

}  // namespace mv
