// mvrelease: the maintainers' tool for publishing a release of morvast. Never shipped.
//
//   mvrelease keygen SECRET_FILE
//       Makes an Ed25519 key pair for the sidecar trust list: the secret half goes into the new
//       file SECRET_FILE (mode 0600; an existing file is never replaced, and a folder inside a
//       git checkout is refused), the public half is printed as the trust list's publicKey.
//
//   mvrelease manifest --secret-file FILE --platform KEY --artifact FILE --url URL
//                      --signature-file FILE --pubkey-file FILE --version VERSION
//                      --sequence N [--key-id ID] [--app ID] [--channel NAME] [--notes TEXT]
//                      [--date RFC3339] [--expires RFC3339] [--rollout-percent N]
//                      [--rollout-started-at RFC3339] [--minimum-version VERSION] [--critical]
//       Prints the release manifest for one platform key: the artifact's URL and minisign
//       signature, and an "lw" sidecar signed with the secret half over the whole payload.
//       The signature is first verified over the artifact against the public key, with the
//       policies the program ships (a prehashed signature whose trusted comment names the
//       version); a release that would fail there is refused.
//
// Exit status 0 on success; 1 when a file cannot be read or written or the release is refused;
// 2 on bad usage.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updater/rfc3339.h"
#include "updater/sidecar.h"
#include "updater/signature.h"
#include "util/base64.h"
#include "util/file_util.h"
#include "util/json_writer.h"
#include "util/unique_fd.h"
#include "webview/semver.h"

namespace {

constexpr std::string_view kDefaultApp = "com.larchfieldworks.morvast";
constexpr std::string_view kDefaultKeyId = "lw-2026a";
constexpr uint64_t kInputLimit = uint64_t{4} << 30;  // the artifact is read whole

int usage() {
  std::fputs(
      "usage: mvrelease keygen SECRET_FILE\n"
      "       mvrelease manifest --secret-file FILE --platform KEY --artifact FILE --url URL\n"
      "                          --signature-file FILE --pubkey-file FILE --version VERSION\n"
      "                          --sequence N [--key-id ID] [--app ID] [--channel NAME]\n"
      "                          [--notes TEXT] [--date RFC3339] [--expires RFC3339]\n"
      "                          [--rollout-percent N] [--rollout-started-at RFC3339]\n"
      "                          [--minimum-version VERSION] [--critical]\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "mvrelease: %s\n", message.c_str());
  return 1;
}

std::optional<std::string> read_file(const std::string& path) {
  mv::Result<std::string_view> bytes = mv::read_file_limited(mv::heap(), path.c_str(), kInputLimit);
  if (!bytes) return std::nullopt;
  std::string text(*bytes);
  mv::free_bytes(mv::heap(), *bytes);
  return text;
}

std::string base64(std::string_view bytes) {
  std::string text;
  mv::base64_append_encoded(bytes, text);
  return text;
}

// A secret key file lying in a git checkout would be one commit away from being published.
bool inside_checkout(const std::string& path) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
  folder = std::filesystem::weakly_canonical(folder, ec);
  for (; !folder.empty(); folder = folder.parent_path()) {
    if (std::filesystem::exists(folder / ".git", ec)) return true;
    if (folder == folder.root_path()) break;
  }
  return false;
}

int keygen(const std::string& path) {
  if (inside_checkout(path)) return fail(path + " lies inside a git checkout; keep the key out");
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  std::string text = base64(std::string_view(reinterpret_cast<char*>(secret_key),
                                             sizeof secret_key)) + "\n";
  sodium_memzero(secret_key, sizeof secret_key);
  mv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
  if (!fd.valid()) return fail("cannot create " + path + ": " + std::strerror(errno));
  const bool written = ::write(fd.get(), text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd.get()) == 0 && fd.close_checked() == 0;
  sodium_memzero(text.data(), text.size());
  if (!written) return fail("cannot write " + path + ": " + std::strerror(errno));
  std::printf("%s\n", base64(std::string_view(reinterpret_cast<char*>(public_key),
                                              sizeof public_key)).c_str());
  return 0;
}

bool parse_u64(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return false;
    }
  }
  if (value > max) return false;
  out = value;
  return true;
}

int manifest(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool critical = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--critical") {
      critical = true;
      continue;
    }
    static constexpr std::string_view kNames[] = {
        "--secret-file", "--platform", "--artifact", "--url", "--signature-file", "--pubkey-file",
        "--version", "--sequence", "--key-id", "--app", "--channel", "--notes", "--date",
        "--expires", "--rollout-percent", "--rollout-started-at", "--minimum-version"};
    bool known = false;
    for (std::string_view name : kNames) known = known || arg == name;
    if (!known || i + 1 >= argc || options.count(std::string(arg)) != 0) return usage();
    options[std::string(arg)] = argv[++i];
  }
  for (const char* required : {"--secret-file", "--platform", "--artifact", "--url",
                               "--signature-file", "--pubkey-file", "--version", "--sequence"}) {
    if (options.count(required) == 0) return usage();
  }
  const auto option = [&](const char* name) -> std::optional<std::string> {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  };

  // The version text the program derives from the manifest, which both signatures must name.
  std::string_view given = options["--version"];
  while (given.starts_with('v')) given.remove_prefix(1);
  mv::webview::TextResult<mv::webview::SemVer> version = mv::webview::parse_semver(given);
  if (!version) return fail("--version: " + version.error());
  const std::string version_text = mv::webview::semver_text(*version);

  uint64_t sequence = 0;
  if (!parse_u64(options["--sequence"], UINT64_MAX, sequence)) {
    return fail("--sequence must be an unsigned 64-bit number");
  }
  std::optional<mv::updater::Rollout> rollout;
  if (std::optional<std::string> percent = option("--rollout-percent")) {
    uint64_t value = 0;
    if (!parse_u64(*percent, 255, value)) return fail("--rollout-percent must be 0 to 255");
    rollout = mv::updater::Rollout{static_cast<uint8_t>(value), option("--rollout-started-at")};
  } else if (option("--rollout-started-at")) {
    return fail("--rollout-started-at needs --rollout-percent");
  }
  for (const char* name : {"--date", "--expires", "--rollout-started-at"}) {
    if (std::optional<std::string> text = option(name)) {
      if (auto parsed = mv::updater::parse_rfc3339(*text); !parsed) {
        return fail(std::string(name) + ": " + parsed.error());
      }
    }
  }

  std::optional<std::string> artifact = read_file(options["--artifact"]);
  if (!artifact) return fail("cannot read " + options["--artifact"]);
  std::optional<std::string> signature_file = read_file(options["--signature-file"]);
  if (!signature_file) return fail("cannot read " + options["--signature-file"]);
  std::optional<std::string> pubkey_file = read_file(options["--pubkey-file"]);
  if (!pubkey_file) return fail("cannot read " + options["--pubkey-file"]);
  const std::string signature = base64(*signature_file);
  const std::string pubkey = base64(*pubkey_file);
  // As the program will check it: prehashed only, and the trusted comment naming the version.
  if (auto verified = mv::updater::verify_artifact_signature(
          {pubkey, signature, version_text, true, false}, *artifact);
      !verified) {
    return fail("the signature does not pass the program's check: " + verified.error().text());
  }

  std::optional<std::string> secret_text = read_file(options["--secret-file"]);
  if (!secret_text) return fail("cannot read " + options["--secret-file"]);
  while (!secret_text->empty() && (secret_text->back() == '\n' || secret_text->back() == '\r')) {
    secret_text->pop_back();
  }
  std::string secret(crypto_sign_SECRETKEYBYTES, '\0');
  mv::Result<size_t> secret_length = mv::base64_decoded_length(*secret_text);
  if (!secret_length || *secret_length != crypto_sign_SECRETKEYBYTES ||
      mv::base64_decode(*secret_text, secret.data()) != mv::Error::None) {
    return fail(options["--secret-file"] + " holds no secret key of mvrelease keygen");
  }
  sodium_memzero(secret_text->data(), secret_text->size());

  mv::updater::Sidecar sidecar;
  sidecar.channel = option("--channel").value_or("stable");
  sidecar.sequence = sequence;
  sidecar.expires = option("--expires");
  sidecar.rollout = rollout;
  sidecar.minimum_version = option("--minimum-version");
  sidecar.critical = critical;
  const mv::updater::SignedPayload payload = mv::updater::signed_payload(
      option("--app").value_or(std::string(kDefaultApp)),
      {version_text, options["--platform"], options["--url"], signature}, sidecar);
  mv::updater::UpdaterResult<std::string> message = mv::updater::canonical_payload_bytes(payload);
  if (!message) return fail(message.error().text());
  unsigned char sidecar_signature[crypto_sign_BYTES];
  crypto_sign_detached(sidecar_signature, nullptr,
                       reinterpret_cast<const unsigned char*>(message->data()), message->size(),
                       reinterpret_cast<const unsigned char*>(secret.data()));
  sodium_memzero(secret.data(), secret.size());

  mv::ByteBuffer buffer;
  mv::JsonWriter w(buffer, mv::JsonLayout::Indented);
  const auto optional_string = [&](const std::optional<std::string>& text) {
    if (text) {
      w.string(*text);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("version").string(version_text);
  w.key("notes");
  optional_string(option("--notes"));
  w.key("pub_date");
  optional_string(option("--date"));
  w.key("platforms").begin_object();
  w.key(payload.platform).begin_object();
  w.key("url").string(payload.url);
  w.key("signature").string(signature);
  w.end_object().end_object();
  sidecar.sig.key_id = option("--key-id").value_or(std::string(kDefaultKeyId));
  sidecar.sig.ed25519 =
      base64(std::string_view(reinterpret_cast<char*>(sidecar_signature), crypto_sign_BYTES));
  w.key("lw");
  mv::shell::write_json_value(w, sidecar);  // every field, absent ones as null
  w.end_object();
  if (w.error() != mv::Error::None) return fail("cannot write the manifest");
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the manifest");
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return fail("libsodium could not start");
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "keygen") return argc == 3 ? keygen(argv[2]) : usage();
  if (command == "manifest") return manifest(argc, argv);
  return usage();
}
