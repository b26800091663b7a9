// Build-time generator of the embedded interface: walks a built interface folder, compresses
// every file with brotli, hashes every script file and every inline script of the HTML
// documents for the content security policy, and writes a C++ source with the table.
//
//   mv_embed --input DIR --output FILE.cpp --symbol NAME
//
// The source defines `const mv::webview::EmbeddedAssets& mv::webview::NAME()`.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string key;  // "/" + path relative to the folder
  std::string content;
};

struct MimeRule {
  std::string_view extension;
  std::string_view type;
};

constexpr MimeRule kMimeTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".css", "text/css"},
    {".json", "application/json"}, {".svg", "image/svg+xml"},
    {".png", "image/png"},         {".ico", "image/x-icon"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},       {".woff2", "font/woff2"},
    {".woff", "font/woff"},        {".txt", "text/plain"},
    {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view mime_type(std::string_view key) {
  std::string name = lower(key);
  for (const MimeRule& rule : kMimeTypes) {
    if (name.ends_with(rule.extension)) return rule.type;
  }
  return "application/octet-stream";
}

bool is_script(std::string_view key) {
  std::string name = lower(key);
  return name.ends_with(".js") || name.ends_with(".mjs");
}

bool is_html(std::string_view key) { return lower(key).ends_with(".html"); }

std::string sha256_source(std::string_view content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The bodies of the document's inline scripts: <script> elements without a src attribute.
// Comments are skipped, so a commented-out script is not allowed to run.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> bodies;
  std::string low = lower(html);
  size_t pos = 0;
  while (pos < low.size()) {
    size_t comment = low.find("<!--", pos);
    size_t tag = low.find("<script", pos);
    if (tag == std::string::npos) break;
    if (comment < tag) {
      size_t end = low.find("-->", comment + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    size_t after = tag + 7;
    if (after < low.size() && !std::strchr(" \t\r\n\f/>", low[after])) {
      pos = after;  // "<scripts" or the like
      continue;
    }
    // Attributes up to the closing '>', quotes respected.
    bool has_src = false;
    char quote = 0;
    size_t i = after;
    for (; i < low.size(); ++i) {
      char c = low[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      } else if (low.compare(i, 3, "src") == 0 && std::strchr(" \t\r\n\f", low[i - 1]) &&
                 i + 3 < low.size() && std::strchr(" \t\r\n\f=/>", low[i + 3])) {
        has_src = true;
      }
    }
    if (i >= low.size()) break;
    size_t body = i + 1;
    size_t close = low.find("</script", body);
    if (close == std::string::npos) break;
    if (!has_src) bodies.push_back(html.substr(body, close - body));
    pos = close + 8;
  }
  return bodies;
}

bool compress(std::string_view in, bool text, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of any bytes; octal escapes always take three digits, so a following
// digit never joins them.
void write_literal(std::ostream& os, std::string_view bytes) {
  constexpr size_t kPerLine = 96;
  os << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kPerLine) {
      os << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      os << static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      os << esc;
      column += 4;
    }
  }
  os << '"';
}

std::string literal_of(std::string_view text) {
  std::ostringstream os;
  write_literal(os, text);
  return os.str();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "mv_embed: %s\n", message.c_str());
  return 1;
}

bool valid_symbol(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, symbol;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--input")
      input = argv[i + 1];
    else if (flag == "--output")
      output = argv[i + 1];
    else if (flag == "--symbol")
      symbol = argv[i + 1];
    else
      return fail("unknown option " + std::string(flag));
  }
  if (input.empty() || output.empty() || !valid_symbol(symbol) || argc % 2 == 0) {
    return fail("usage: mv_embed --input DIR --output FILE.cpp --symbol NAME");
  }
  if (sodium_init() < 0) return fail("libsodium could not start");

  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    return fail("the interface folder " + input +
                " does not exist; build the interface first so that there is something to embed");
  }
  std::vector<Input> files;
  for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return fail("cannot read " + it->path().string());
    std::string key = "/";
    key += it->path().lexically_relative(input).generic_string();
    files.push_back({std::move(key), std::move(content)});
  }
  if (ec) return fail("cannot walk the interface folder " + input + ": " + ec.message());
  if (files.empty()) {
    return fail("the interface folder " + input +
                " holds no files; build the interface first so that there is something to embed");
  }
  std::sort(files.begin(), files.end(),
            [](const Input& a, const Input& b) { return a.key < b.key; });

  std::ostringstream os;
  os << "// Generated by mv_embed from the interface folder; do not edit.\n"
        "#include \"webview/assets.h\"\n\nnamespace {\n\n";
  // Which files got a table of inline-script digests, for the file table below.
  std::vector<bool> has_inline(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    const Input& f = files[i];
    std::string packed;
    std::string_view type = mime_type(f.key);
    bool text = type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
    if (!compress(f.content, text, packed)) return fail("brotli could not compress " + f.key);
    os << "// " << f.key << "\nconstexpr char kData" << i << "[] =\n    ";
    write_literal(os, packed);
    os << ";\n";
    if (is_html(f.key)) {
      std::vector<std::string_view> bodies = inline_scripts(f.content);
      if (!bodies.empty()) {
        has_inline[i] = true;
        os << "constexpr std::string_view kInline" << i << "[] = {";
        for (std::string_view body : bodies) os << literal_of(sha256_source(body)) << ", ";
        os << "};\n";
      }
    }
  }
  os << "\nconstexpr mv::webview::EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const Input& f = files[i];
    os << "    {" << literal_of(f.key) << ", " << literal_of(mime_type(f.key)) << ", {kData" << i
       << ", sizeof kData" << i << " - 1}, " << f.content.size() << "u, "
       << (is_script(f.key) ? literal_of(sha256_source(f.content)) : std::string("{}")) << ", "
       << (has_inline[i] ? "kInline" + std::to_string(i) : std::string("{}")) << "},\n";
  }
  os << "};\n\n}  // namespace\n\nnamespace mv::webview {\n\nconst EmbeddedAssets& " << symbol
     << "() {\n  static const EmbeddedAssets assets{kFiles};\n  return assets;\n}\n\n"
        "}  // namespace mv::webview\n";

  std::string text = os.str();
  std::string temp = output + ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail("cannot write " + temp);
  }
  fs::rename(temp, output, ec);
  if (ec) return fail("cannot write " + output + ": " + ec.message());
  return 0;
}
