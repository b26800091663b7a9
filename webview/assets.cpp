/*
 * Looks up embedded files, unpacks them and builds the policy text sent with an HTML document. The
 * lookup is a binary search, so it depends on the table's byte-wise path order.
 */
#include "webview/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace mv::webview {

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path) {
  auto it = std::lower_bound(assets.files.begin(), assets.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // The search stops at the first path not below the wanted one: with "/a" and "/c" stored, "/b"
  // lands on "/c", so equality must be checked.
  if (it == assets.files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  // One byte of room more than expected, so that a longer stream is noticed, not cut.
  std::string out(file.size + 1, '\0');
  size_t decoded = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(
      file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()), &decoded,
      reinterpret_cast<uint8_t*>(out.data()));
  // For a size of 10, an 11-byte stream still decodes successfully in the 11-byte buffer and is
  // rejected here by its count.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  out.resize(decoded);
  return out;
}

std::string content_security_policy(const CspMap& csp, const EmbeddedAssets& assets,
                                    const EmbeddedFile& document) {
  std::string hashes;
  for (const EmbeddedFile& f : assets.files) {
    if (f.script_hash.empty()) continue;
    hashes += ' ';
    hashes += f.script_hash;
  }
  for (std::string_view h : document.inline_script_hashes) {
    hashes += ' ';
    hashes += h;
  }
  std::string policy;
  for (const auto& [directive, sources] : csp) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    policy += ' ';
    policy += sources;
    // Each hash brings its own leading space. Without a "script-src" entry the hashes are dropped.
    if (directive == "script-src") policy += hashes;
  }
  return policy;
}

}  // namespace mv::webview
