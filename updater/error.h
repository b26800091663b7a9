// The one error type of the updater. Every failure of configuration, check, download,
// signature and sidecar checks and installation is an UpdaterError. text() is what log records
// and the plug-in's commands show; shown() is the same text as the application's update
// commands hand it to the page, with the server's words in it cut short and escaped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/base64.h"

namespace mv::updater {

struct SidecarError;
struct PayloadForm;

enum class ErrorKind : uint8_t {
  NoEndpoints,
  IoFailure,
  VersionSyntax,
  JsonFailure,
  NoRelease,
  UnknownArchitecture,
  UnknownSystem,
  NoExtractPath,
  BadUrl,
  RequestFailed,
  PlatformMissing,
  FallbacksMissing,
  TransferFailed,
  SignatureRejected,
  BadBase64,
  UndecodableText,
  TempDirOtherMount,
  RestoreFailed,
  BinaryMissing,
  TempDirFailed,
  PromptRefused,
  DebPackageFailed,
  PackageFailed,
  BadArtifactFormat,
  RequestBuildFailed,
  BadHeaderValue,
  BadHeaderName,
  DateFormatFailed,
  InsecureEndpoint,
  SignedVersionMismatch,
  UnsignedVersion,
  FrameworkFailure,
  DowngradeRefused,
  LegacySignature,
  TooLarge,
  SidecarRefused,
  SidecarMissing,
  ReplayedSequence,
  NotYetOffered,
  Message,
  StateUnusable,
};

// Why a minisign key or signature was refused.
enum class SignatureKind : uint8_t {
  SignatureSyntax,
  VerifyFailed,
  ReadFailed,
  WrongAlgorithm,
  KeyMismatch,
  AlgorithmUnsupported,
  LegacyStreaming,
};

// An I/O error: a system error number, or a text of its own.
struct IoError {
  int os_error = 0;  // 0: `message` is the whole text
  std::string message;

  static IoError from_errno(int error_number) { return {error_number, {}}; }
  static IoError custom(std::string text) { return {0, std::move(text)}; }
  // The system's description, then " (os error N)".
  std::string text() const;
};

class UpdaterError {
 public:
  static UpdaterError no_endpoints() { return UpdaterError(ErrorKind::NoEndpoints); }
  static UpdaterError io_failure(IoError io);
  static UpdaterError version_syntax(std::string message);
  static UpdaterError json_failure(std::string message);
  static UpdaterError no_release() { return UpdaterError(ErrorKind::NoRelease); }
  static UpdaterError unknown_architecture() { return UpdaterError(ErrorKind::UnknownArchitecture); }
  static UpdaterError unknown_system() { return UpdaterError(ErrorKind::UnknownSystem); }
  static UpdaterError no_extract_path() { return UpdaterError(ErrorKind::NoExtractPath); }
  static UpdaterError bad_url(std::string message);
  static UpdaterError request_failed(std::string message);
  static UpdaterError platform_missing(std::string key);
  static UpdaterError fallbacks_missing(std::vector<std::string> keys);
  static UpdaterError transfer_failed(std::string text);
  static UpdaterError signature_rejected(SignatureKind kind, std::string io_text = {});
  static UpdaterError bad_base64(Base64Check check);
  static UpdaterError undecodable_text(std::string text);
  static UpdaterError temp_dir_other_mount() { return UpdaterError(ErrorKind::TempDirOtherMount); }
  static UpdaterError restore_failed(std::string path);
  static UpdaterError binary_missing() { return UpdaterError(ErrorKind::BinaryMissing); }
  static UpdaterError temp_dir_failed() { return UpdaterError(ErrorKind::TempDirFailed); }
  static UpdaterError prompt_refused() { return UpdaterError(ErrorKind::PromptRefused); }
  static UpdaterError deb_package_failed() { return UpdaterError(ErrorKind::DebPackageFailed); }
  static UpdaterError package_failed() { return UpdaterError(ErrorKind::PackageFailed); }
  static UpdaterError bad_artifact_format() { return UpdaterError(ErrorKind::BadArtifactFormat); }
  static UpdaterError request_build_failed(std::string message);
  static UpdaterError bad_header_value() { return UpdaterError(ErrorKind::BadHeaderValue); }
  static UpdaterError bad_header_name() { return UpdaterError(ErrorKind::BadHeaderName); }
  static UpdaterError date_format_failed() { return UpdaterError(ErrorKind::DateFormatFailed); }
  static UpdaterError insecure_endpoint() { return UpdaterError(ErrorKind::InsecureEndpoint); }
  static UpdaterError signed_version_mismatch(std::string signed_version, std::string announced);
  static UpdaterError unsigned_version() { return UpdaterError(ErrorKind::UnsignedVersion); }
  static UpdaterError framework_failure(std::string message);
  static UpdaterError downgrade_refused(std::string announced, std::string running);
  static UpdaterError legacy_signature() { return UpdaterError(ErrorKind::LegacySignature); }
  static UpdaterError too_large(uint64_t size, uint64_t limit);
  static UpdaterError sidecar_refused(SidecarError error);
  static UpdaterError sidecar_missing() { return UpdaterError(ErrorKind::SidecarMissing); }
  static UpdaterError replayed_sequence(uint64_t offered, std::string channel, uint64_t stored);
  static UpdaterError not_yet_offered(uint64_t percent, uint64_t bucket);
  static UpdaterError message(std::string text);
  static UpdaterError state_unusable(std::string path, std::string reason);

  ErrorKind kind() const { return kind_; }
  // Only for SignatureRejected.
  SignatureKind signature_kind() const { return signature_kind_; }
  // Only for SidecarRefused.
  const SidecarError& sidecar_error() const { return *sidecar_; }
  std::string text() const;
  // text() with each value from the server's answer cut to kShownFieldChars characters, each
  // whole text of a reader or the server to kShownTextChars, and control, line-separator and
  // direction characters escaped throughout (escaped_for_page, updater/log_text.h): so that no
  // server can make the page show what reads as the program's own words, or fill its window.
  std::string shown() const;

 private:
  explicit UpdaterError(ErrorKind kind) : kind_(kind) {}
  std::string rendered(const PayloadForm& form) const;

  ErrorKind kind_;
  SignatureKind signature_kind_ = SignatureKind::SignatureSyntax;
  std::string first_;   // the text payload, or the first of two
  std::string second_;  // the second text payload
  uint64_t numbers_[2] = {0, 0};
  std::vector<std::string> keys_;
  Base64Check base64_;
  IoError io_;
  std::shared_ptr<const SidecarError> sidecar_;  // shared: errors are copied freely
};

// A value or an UpdaterError, never both.
template <class T>
class [[nodiscard]] UpdaterResult {
 public:
  UpdaterResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  UpdaterResult(UpdaterError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const UpdaterError& error() const { return std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, UpdaterError> v_;
};

// Success without a value, or an UpdaterError.
template <>
class [[nodiscard]] UpdaterResult<void> {
 public:
  UpdaterResult() = default;
  UpdaterResult(UpdaterError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const UpdaterError& error() const { return *error_; }

 private:
  std::optional<UpdaterError> error_;
};

}  // namespace mv::updater
