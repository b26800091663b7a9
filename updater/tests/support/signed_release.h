// Release manifests whose "lw" sidecar is signed at test time, as the release tool signs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "minisign_files.h"

namespace mv::updater::test {

struct ManifestSpec {
  std::string version = "1.2.0";
  std::string platform = "linux-x86_64-appimage";
  std::string url = "";
  std::string signature = "";  // base64 of the artifact's minisign signature file
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> pub_date = std::nullopt;
  std::string channel = "stable";
  uint64_t sequence = 1;
  std::string app = "com.larchfieldworks.morvast";
  std::string key_id = "k1";
};

// The manifest's JSON text, with one platform entry and a sidecar signed with `trust`'s secret
// half over the canonical payload.
std::string signed_manifest(const ManifestSpec& spec, const MinisignKeyPair& trust);

}  // namespace mv::updater::test
