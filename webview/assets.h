// The interface's files as compiled into the program by the embed generator: brotli streams
// keyed by absolute path, with the script hashes that the content security policy needs.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mv::webview {

struct EmbeddedFile {
  std::string_view path;  // absolute key, e.g. "/index.html"
  std::string_view mime_type;
  std::string_view compressed;  // brotli stream
  size_t size = 0;              // bytes once decompressed
  // "'sha256-<base64>'" of a script file; empty for other files.
  std::string_view script_hash;
  // The same for each inline script of an HTML document, in document order.
  std::span<const std::string_view> inline_script_hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;  // sorted by path, byte-wise
};

// The file under `path`, or null.
const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path);

// The file's content; empty when its stream does not decode to exactly `size` bytes.
std::optional<std::string> decompress(const EmbeddedFile& file);

// Directive -> its sources as one text. The order of directives carries no meaning.
using CspMap = std::map<std::string, std::string>;

// The policy sent with the HTML document `document`: every directive of `csp`, with the hash
// of every embedded script file and of the document's own inline scripts added to
// "script-src".
std::string content_security_policy(const CspMap& csp, const EmbeddedAssets& assets,
                                    const EmbeddedFile& document);

// The program's own interface, generated from the built interface folder; defined by the
// library mv_ui_files.
const EmbeddedAssets& embedded_ui_assets();

}  // namespace mv::webview
