/*
 * Builds minisign key and signature files in two independent ways. The free functions assemble
 * them byte by byte on libsodium, which lets SignatureOptions bend single parts while the rest
 * stays valid. MinisignCommand has the real tool make and check the same formats, so the two can
 * be compared. Keys and signatures are held as raw bytes in strings and become base64 only when a
 * file's text is put together.
 */
#include "minisign_files.h"

#include "util/base64.h"

namespace mv::updater::test {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// libsodium takes the key as a bare pointer, so `secret_key` must hold the full
// crypto_sign_SECRETKEYBYTES. The length output is left null because the signature always fills
// the buffer.
std::string detached(std::string_view message, const std::string& secret_key) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       bytes(message), message.size(), bytes(secret_key));
  return signature;
}

MinisignKeyPair make_minisign_key_pair() {
  // A repeated call returns 1 and is fine; only a negative result is a failure.
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium could not start";
  MinisignKeyPair key;
  key.key_id.resize(8);
  // The id is random and not derived from the key, so it ties a signature to a key only by being
  // written into both files.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  key.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  key.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()),
                      reinterpret_cast<unsigned char*>(key.secret_key.data()));
  return key;
}

std::string base64_of(std::string_view data) {
  std::string text;
  base64_append_encoded(data, text);
  return text;
}

std::string public_key_file(const MinisignKeyPair& key, std::string_view algorithm) {
  // With "Ed" the payload is 2 + 8 + 32 = 42 bytes, or 56 base64 characters without padding. An
  // algorithm of another length shifts the fields behind it.
  return "untrusted comment: minisign public key\n" +
         base64_of(std::string(algorithm) + key.key_id + key.public_key) + "\n";
}

std::string signature_file(const MinisignKeyPair& key, std::string_view artifact,
                           const SignatureOptions& options) {
  std::string message(artifact);
  // Only the exact "ED" signs the 64-byte BLAKE2b digest; "Ed" and any malformed name sign the
  // artifact itself.
  if (options.algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes(artifact), artifact.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  const std::string signature = detached(message, key.secret_key);
  // The global signature covers the raw signature followed by the comment text, without its prefix
  // or line ending. It uses trusted_comment, so setting written_comment yields a file whose
  // comment no longer matches.
  const std::string global = detached(signature + options.trusted_comment, key.secret_key);
  const std::string eol = options.crlf ? "\r\n" : "\n";
  std::string file = "untrusted comment: signature from a test key" + eol;
  // A replaced key id changes only these 8 bytes; the signature behind them is still the key's
  // own.
  file += base64_of(options.algorithm + options.key_id.value_or(key.key_id) + signature) + eol;
  file += options.no_prefix ? "" : "trusted comment: ";
  file += options.written_comment.value_or(options.trusted_comment) + eol;
  if (!options.three_lines) file += base64_of(global) + eol;
  return file;
}

MinisignCommand::MinisignCommand() {
  // -W makes the key without a password, so neither this command nor sign() stops at a prompt.
  mv::test::run_command("minisign -G -W -p " + mv::test::shell_quoted(dir_ / "key.pub") +
                        " -s " + mv::test::shell_quoted(dir_ / "key.sec") + " >/dev/null");
}

std::string MinisignCommand::pubkey() const {
  return base64_of(mv::test::read_file(dir_ / "key.pub"));
}

std::string MinisignCommand::public_key_line() const {
  const std::string file = mv::test::read_file(dir_ / "key.pub");
  // In "comment\nKEY\n" the first newline is at 7, so the key starts at 8 and runs 11 - 8 = 3
  // characters. If the last newline is absent, the rest of the file is taken.
  const size_t start = file.find('\n') + 1;
  return file.substr(start, file.find('\n', start) - start);
}

std::string MinisignCommand::sign(std::string_view artifact, std::string_view trusted_comment,
                                  bool legacy) const {
  // Each call reuses the same artifact and signature paths, so calls on one object must not
  // overlap.
  const std::string path = dir_ / "artifact";
  mv::test::write_file(path, artifact);
  mv::test::run_command("minisign -S" + std::string(legacy ? " -l" : "") + " -s " +
                        mv::test::shell_quoted(dir_ / "key.sec") + " -m " +
                        mv::test::shell_quoted(path) + " -x " +
                        mv::test::shell_quoted(dir_ / "artifact.minisig") + " -t " +
                        mv::test::shell_quoted(trusted_comment) + " >/dev/null");
  return base64_of(mv::test::read_file(dir_ / "artifact.minisig"));
}

bool MinisignCommand::verifies(std::string_view artifact, std::string_view signature_file_text,
                               std::string_view key_line) {
  mv::test::TempDir dir;
  mv::test::write_file(dir / "artifact", artifact);
  // The text is written as given, while sign() returns base64, so its result has to be decoded
  // before it comes here.
  mv::test::write_file(dir / "artifact.minisig", signature_file_text);
  const auto run = mv::test::run_tool("minisign -V -q -P " + mv::test::shell_quoted(key_line) +
                                      " -m " + mv::test::shell_quoted(dir / "artifact") + " -x " +
                                      mv::test::shell_quoted(dir / "artifact.minisig"));
  return run.status == 0;
}

}  // namespace mv::updater::test
