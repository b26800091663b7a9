/*
 * Checks signature verification from both sides: which minisign files and policies are accepted,
 * and which exact error a refused one gives. The tests make fresh key pairs, have the support
 * helpers write key and signature files in memory, wrap each whole file in base64 and pass it
 * through verify() to verify_artifact_signature. outcome() then turns the result into text to
 * compare. A further test exchanges files with the installed minisign command in both directions,
 * and the last calls check_signed_version without any signature.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include "support/minisign_files.h"

namespace mv::updater {
namespace {

using test::base64_of;
using test::MinisignKeyPair;
using test::SignatureOptions;

constexpr std::string_view kArtifact = "the artifact's bytes\n";

// Folds success and failure into one string, so a table row needs a single expected column and a
// failed expectation prints the actual error text.
std::string outcome(const UpdaterResult<void>& r) { return r.ok() ? "ok" : r.error().text(); }

// The defaults are the strict policy: a signed version is required and legacy signatures are
// refused. A call that names only key and signature therefore tests that policy with announced
// version 1.2.0.
UpdaterResult<void> verify(const std::string& pubkey, const std::string& signature,
                           std::string_view version = "1.2.0", bool require_version = true,
                           bool allow_legacy = false, std::string_view artifact = kArtifact) {
  return verify_artifact_signature({pubkey, signature, version, require_version, allow_legacy},
                                   artifact);
}

// These four messages are compared character for character, so rewording one in the verifier fails
// the tests that expect it. Other expected texts are built with UpdaterError's own factories and
// follow a rewording there.
const std::string kSyntax = "Invalid encoding in minisign data";
const std::string kVerifyFailed = "The signature verification failed";
const std::string kUnsupported =
    "This signature algorithm is not supported by this implementation";
const std::string kKeyMismatch =
    "The signature was created with a different key than the one provided";

TEST(VerifyArtifactSignature, SignatureFilesAndPolicies) {
  const MinisignKeyPair key = test::make_minisign_key_pair();
  const MinisignKeyPair other = test::make_minisign_key_pair();
  const std::string legacy_text = UpdaterError::legacy_signature().text();
  const std::string unsigned_text = UpdaterError::unsigned_version().text();
  // The signed version comes first and the announced one second; swapping them would give a
  // different expected text.
  const auto mismatch = [](const char* signed_version, const char* announced) {
    return UpdaterError::signed_version_mismatch(signed_version, announced).text();
  };
  // The argument must bring its own leading tab, since fields are separated by tabs. An empty
  // argument gives a comment with no version field at all.
  const auto comment = [](std::string version_fields) {
    return "timestamp:1700000000\tfile:morvast.AppImage" + version_fields;
  };
  // The rows pin down how the version field is read. The first one decides: version:1.2.0 followed
  // by version:9.9.9 fails against an announced 9.9.9. Build metadata counts, so 1.2.0+build1 does
  // not match 1.2.0. An empty version: is a mismatch, not an unsigned version, while versions: is
  // not taken for the field at all. Text that is no version number, such as banana, passes when
  // both sides are equal.
  const struct {
    const char* name;
    SignatureOptions options;
    std::string announced = "1.2.0";
    bool require_version = true;
    bool allow_legacy = false;
    bool signed_by_other = false;
    std::string expected;
  } cases[] = {
      {"prehashed", {}, "1.2.0", true, false, false, "ok"},
      {"legacy refused", {.algorithm = "Ed"}, "1.2.0", true, false, false, legacy_text},
      {"legacy allowed", {.algorithm = "Ed"}, "1.2.0", true, true, false, "ok"},
      {"three fields", {.trusted_comment = comment("\tversion:1.2.0")}, "1.2.0", true, false,
       false, "ok"},
      {"v prefix", {.trusted_comment = comment("\tversion:v1.2.0")}, "1.2.0", true, false, false,
       "ok"},
      {"v on both", {.trusted_comment = "version:vv1.2.0"}, "v1.2.0", true, false, false, "ok"},
      {"build metadata counts", {.trusted_comment = "version:1.2.0+build1"}, "1.2.0", true,
       false, false, mismatch("1.2.0+build1", "1.2.0")},
      {"texts equal", {.trusted_comment = "version:banana"}, "banana", true, false, false, "ok"},
      {"texts differ", {.trusted_comment = "version:banana"}, "1.2.0", true, false, false,
       mismatch("banana", "1.2.0")},
      {"empty version", {.trusted_comment = "version:"}, "1.2.0", true, false, false,
       mismatch("", "1.2.0")},
      {"no version required", {.trusted_comment = comment("\tversions:1.2.0")}, "1.2.0", true,
       false, false, unsigned_text},
      {"no version optional", {.trusted_comment = comment("")}, "1.2.0", false, false, false,
       "ok"},
      {"first version decides",
       {.trusted_comment = "version:1.2.0\tversion:9.9.9"}, "9.9.9", true, false, false,
       mismatch("1.2.0", "9.9.9")},
      {"other key pair", {}, "1.2.0", true, false, true, kKeyMismatch},
      {"other key id", {.key_id = std::string("01234567")}, "1.2.0", true, false, false,
       kKeyMismatch},
      {"three lines", {.three_lines = true}, "1.2.0", true, false, false, kSyntax},
      {"no prefix", {.no_prefix = true}, "1.2.0", true, false, false, kSyntax},
      {"altered comment", {.written_comment = std::string("version:1.2.0\tfile:other")}, "1.2.0",
       true, false, false, kVerifyFailed},
      {"algorithm EX", {.algorithm = "EX"}, "1.2.0", true, false, false, kUnsupported},
      {"CR LF", {.crlf = true}, "1.2.0", true, false, false, "ok"},
  };
  // Every row is checked against this one key, so a row signed by the other pair must end in the
  // key mismatch error.
  const std::string pubkey = base64_of(test::public_key_file(key));
  for (const auto& c : cases) {
    // The lines inside the file already hold base64; the outer layer encodes the complete file
    // text, comments included.
    const std::string signature =
        base64_of(test::signature_file(c.signed_by_other ? other : key, kArtifact, c.options));
    EXPECT_EQ(outcome(verify(pubkey, signature, c.announced, c.require_version, c.allow_legacy)),
              c.expected)
        << c.name;
  }
}

TEST(VerifyArtifactSignature, KeyAndEncodingFaults) {
  const MinisignKeyPair key = test::make_minisign_key_pair();
  const std::string pubkey = base64_of(test::public_key_file(key));
  const std::string signature = base64_of(test::signature_file(key, kArtifact));
  // The bytes ff and fe never occur in UTF-8, so the outer base64 decodes but the result is not
  // text.
  const std::string not_utf8 = base64_of("untrusted comment: \xff\xfe\n");
  // A well-formed file whose signature bytes are filler: 2 bytes of algorithm, 8 of key id and 64
  // of signature. The row using it expects the key mismatch rather than a failed verification,
  // which fixes that a foreign id is reported ahead of a bad signature.
  const std::string garbage_other_id =
      base64_of("untrusted comment: x\n" + base64_of("ED" + std::string("76543210") +
                                                     std::string(64, '\x5a')) +
                "\ntrusted comment: version:1.2.0\n" + base64_of(std::string(64, '\0')) + "\n");
  // Faults in the outer base64 carry the decoder's own message: in YQ*= the symbol 42 is the
  // asterisk, at offset 2 counted from zero. Faults within the decoded file give the general
  // syntax error instead, as for a key of 2 + 8 + 31 = 41 bytes, one short of the full 42.
  const struct {
    const char* name;
    std::string pubkey, signature;
    std::string expected;
  } cases[] = {
      {"key not base64", "YQ*=", signature, "Invalid symbol 42, offset 2."},
      {"signature unpadded", pubkey, "YQ", "Invalid padding"},
      {"signature not UTF-8", pubkey, not_utf8,
       UpdaterError::undecodable_text(not_utf8).text()},
      {"key not UTF-8", not_utf8, signature, UpdaterError::undecodable_text(not_utf8).text()},
      {"key of one line", base64_of("untrusted comment: x\n"), signature, kSyntax},
      {"key of 41 bytes",
       base64_of("c\n" + base64_of("Ed" + key.key_id + key.public_key.substr(1)) + "\n"),
       signature, kSyntax},
      {"key line not base64", base64_of("c\nnot base64!\n"), signature, kSyntax},
      {"key algorithm Ex", base64_of(test::public_key_file(key, "Ex")), signature, kUnsupported},
      {"prehashed key tag", base64_of(test::public_key_file(key, "ED")), signature, "ok"},
      {"garbage under another id", pubkey, garbage_other_id, kKeyMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify(c.pubkey, c.signature)), c.expected) << c.name;
  }

  // The altered artifact has the same length as the signed one and differs only in its last byte,
  // a full stop in place of the newline.
  EXPECT_EQ(outcome(verify(pubkey, signature, "1.2.0", true, false, "the artifact's bytes.")),
            kVerifyFailed);
  // An empty artifact is valid input: its signature verifies like any other.
  const std::string empty_signature = base64_of(test::signature_file(key, ""));
  EXPECT_EQ(outcome(verify(pubkey, empty_signature, "1.2.0", true, false, "")), "ok");
}

TEST(VerifyArtifactSignature, InteroperatesWithTheMinisignCommand) {
  // GTEST_SKIP returns from the test body, so nothing below runs on a machine without the command.
  if (!mv::test::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
  const test::MinisignCommand command;
  const std::string comment = "timestamp:1700000000\tfile:a\tversion:1.2.0";
  EXPECT_EQ(outcome(verify(command.pubkey(), command.sign(kArtifact, comment))), "ok");
  const std::string legacy = command.sign(kArtifact, comment, true);
  // This call and the next use the same legacy file; only allow_legacy differs, so the refusal
  // comes from the policy and not from the signature.
  EXPECT_EQ(outcome(verify(command.pubkey(), legacy, "1.2.0", true, true)), "ok");
  EXPECT_EQ(outcome(verify(command.pubkey(), legacy)), UpdaterError::legacy_signature().text());

  // From here the direction is reversed: the helpers write the files and the command judges them,
  // which keeps the helpers from agreeing only with the verifier under test.
  const MinisignKeyPair key = test::make_minisign_key_pair();
  // Cuts the bare key line out of the file. Its 42 bytes take 42 / 3 * 4 = 56 base64 characters,
  // and 39 is where it starts after the comment line, so a change to that line's length must
  // change the offset.
  const std::string line = test::public_key_file(key).substr(39, 56);
  for (const char* algorithm : {"ED", "Ed"}) {
    const std::string file =
        test::signature_file(key, kArtifact, {.algorithm = algorithm, .crlf = false});
    EXPECT_TRUE(test::MinisignCommand::verifies(kArtifact, file, line)) << algorithm;
  }
  // The comment written differs from the one signed, and the command must refuse it just as the
  // altered comment row above expects of the verifier.
  const std::string altered = test::signature_file(
      key, kArtifact, {.written_comment = std::string("version:6.6.6")});
  EXPECT_FALSE(test::MinisignCommand::verifies(kArtifact, altered, line));
}

TEST(CheckSignedVersion, StandsAlone) {
  EXPECT_TRUE(check_signed_version("version:1.0.4", "1.0.4", true).ok());
  // A comment without a version passes only while none is required; the next line repeats it with
  // the requirement on.
  EXPECT_TRUE(check_signed_version("", "1.0.4", false).ok());
  EXPECT_EQ(check_signed_version("", "1.0.4", true).error().kind(), ErrorKind::UnsignedVersion);
}

}  // namespace
}  // namespace mv::updater
