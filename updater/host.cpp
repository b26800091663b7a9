#include "updater/host.h"

namespace mv::updater {

std::optional<std::optional<BundleKind>> parse_bundle_kind(std::string_view text) {
  // Built in place: GCC 12 takes a copied empty inner optional for an uninitialised read.
  std::optional<std::optional<BundleKind>> none_given;
  if (text.empty()) {
    none_given.emplace();
    return none_given;
  }
  constexpr std::pair<std::string_view, BundleKind> kKinds[] = {
      {"deb", BundleKind::Deb},   {"rpm", BundleKind::Rpm},   {"appimage", BundleKind::AppImage},
      {"msi", BundleKind::Msi}, {"nsis", BundleKind::Nsis}};
  for (const auto& [name, kind] : kKinds) {
    if (name == text) return std::optional<BundleKind>(kind);
  }
  return std::nullopt;
}

}  // namespace mv::updater
