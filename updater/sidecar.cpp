/*
 * Decides from the Ed25519-signed record in a manifest whether a release is refused, held back or
 * offered. Both check_release_sidecar overloads end in check_sidecar, which binds the sidecar to
 * the application and the matched entry as a SignedPayload, has verify_signed check it, and then
 * applies the stored sequence, the staged rollout and the channel. The order matters: sidecar
 * values are enforced only after the signature holds, and the new sequence is recorded last, so a
 * refused or held-back release leaves the stored one alone. One LogQuoteBudget runs through a
 * whole check and limits what it quotes in the log.
 */
#include "updater/sidecar.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "updater/curve_point.h"
#include "updater/log_text.h"
#include "updater/sidecar_error.h"
#include "updater/sidecar_state.h"
#include "updater/update.h"
#include "updater/updater.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace mv::updater {
namespace {

// The meaning of the two texts depends on the kind: KeyExpired takes the key id and its notAfter
// text, while Expired takes the expiry text and the current time.
UpdaterError refused(SidecarErrorKind kind, std::string first = {}, std::string second = {}) {
  return UpdaterError::sidecar_refused(SidecarError{kind, std::move(first), std::move(second)});
}

// The decoder's message for a text base64_check refused, as BadBase64 words it.
std::string decoder_message(const Base64Check& check) {
  return UpdaterError::bad_base64(check).text();
}

void write_optional_string(JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    // An absent value is written as null instead of leaving out its key. Dropping the member would
    // change the signed bytes and make existing signatures fail.
    w.null();
  }
}

// This copies what the sidecar claims, whether or not it was verified; a reader of the status has
// to look at its verified flag before relying on the other fields.
SidecarStatus status_of(const Sidecar& sidecar, bool verified, std::optional<uint8_t> bucket) {
  SidecarStatus status;
  status.verified = verified;
  status.channel = sidecar.channel;
  status.sequence = sidecar.sequence;
  status.critical = sidecar.critical;
  if (sidecar.rollout) status.rollout_percent = sidecar.rollout->percent;
  status.bucket = bucket;
  status.key_id = sidecar.sig.key_id;
  status.expires = sidecar.expires;
  status.minimum_version = sidecar.minimum_version;
  return status;
}

// The pointer is valid only while the string lives and is not changed.
const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Steps 1 to 8 of a sidecar checked against the trust list: which key, whether it may sign,
// and whether the signature over the canonical payload verifies.
UpdaterResult<void> verify_signed(const TrustList& trust, const Sidecar& sidecar,
                                  const SignedPayload& payload, const DateTime& now) {
  const std::string& key_id = sidecar.sig.key_id;
  // Revocation comes first, so a revoked id is refused even when no key has it.
  if (std::find(trust.revoked.begin(), trust.revoked.end(), key_id) != trust.revoked.end()) {
    return refused(SidecarErrorKind::RevokedKey, key_id);
  }
  // The first key with the id is used; a later one with the same id is never tried.
  auto key = std::find_if(trust.keys.begin(), trust.keys.end(),
                          [&](const TrustKey& k) { return k.key_id == key_id; });
  if (key == trust.keys.end()) return refused(SidecarErrorKind::UnknownKey, key_id);

  if (key->not_after) {
    // An unreadable notAfter refuses the release, so a typing error in the trust list cannot turn
    // into a key without an end date.
    webview::TextResult<DateTime> not_after = parse_rfc3339(*key->not_after);
    if (!not_after) {
      return refused(SidecarErrorKind::BadTimestamp, "notAfter", *key->not_after);
    }
    // The key still counts at the very instant of notAfter, whereas a sidecar is already expired
    // at the instant of its expires.
    if (now > *not_after) return refused(SidecarErrorKind::KeyExpired, key_id, *key->not_after);
  }

  const Base64Check key_check = base64_check(key->public_key);
  if (key_check.fault != Base64Fault::None) {
    return refused(SidecarErrorKind::UnusableKey, key_id, decoder_message(key_check));
  }
  // The decoder is handed a bare pointer without a size, so the length has to be proven before the
  // 32-byte buffer is filled. The message reports the characters of the base64 text, not the
  // decoded bytes.
  if (key_check.decoded_length != crypto_sign_PUBLICKEYBYTES) {
    return refused(SidecarErrorKind::UnusableKey, key_id,
                   "expected base64 of 32 bytes, got " + std::to_string(key->public_key.size()) +
                       " characters");
  }
  std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
  base64_decode_checked(key->public_key, public_key.data());
  // Testing the point here reports a malformed key as UnusableKey; left to the verification below,
  // it would look like a mismatched signature.
  if (!is_ed25519_point(std::span<const uint8_t, 32>(bytes_of(public_key), 32))) {
    return refused(SidecarErrorKind::UnusableKey, key_id, "signature error");
  }

  const Base64Check sig_check = base64_check(sidecar.sig.ed25519);
  if (sig_check.fault != Base64Fault::None) {
    return refused(SidecarErrorKind::BadSignature, decoder_message(sig_check));
  }
  // As with the key, this length check protects the fixed 64-byte buffer that the decoder writes
  // into.
  if (sig_check.decoded_length != crypto_sign_BYTES) {
    return refused(SidecarErrorKind::BadSignature, "expected 64 bytes");
  }
  std::string signature(crypto_sign_BYTES, '\0');
  base64_decode_checked(sidecar.sig.ed25519, signature.data());

  // The message is rebuilt from the payload, not taken from the manifest, so a difference in any
  // bound field, such as the URL text or the platform key, makes the verification fail.
  UpdaterResult<std::string> message = canonical_payload_bytes(payload);
  if (!message) return message.error();

  // libsodium's verification is the strict one: the scalar half below the group order, and
  // neither the key nor the signature's point of small order or off the curve.
  [[maybe_unused]] static const int initialised = sodium_init();
  if (crypto_sign_verify_detached(bytes_of(signature), bytes_of(*message), message->size(),
                                  bytes_of(public_key)) != 0) {
    return refused(SidecarErrorKind::SignatureMismatch);
  }

  // expires is part of the signed payload, so it is judged only once the signature has vouched for
  // it.
  if (sidecar.expires) {
    webview::TextResult<DateTime> expires = parse_rfc3339(*sidecar.expires);
    if (!expires) return refused(SidecarErrorKind::BadTimestamp, "expires", *sidecar.expires);
    if (now >= *expires) {
      // Setting the offset to zero changes how the instant is written, not the instant itself:
      // 10:00+02:00 is reported as 08:00Z.
      DateTime utc = now;
      utc.offset_minutes = 0;
      return refused(SidecarErrorKind::Expired, *sidecar.expires, format_rfc3339(utc));
    }
  }
  return {};
}

}  // namespace

UpdaterResult<std::string> canonical_payload_bytes(const SignedPayload& payload) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  // Members in the order of their keys, as canonical JSON sorts them.
  w.begin_object();
  w.key("app").string(payload.app);
  w.key("channel").string(payload.channel);
  w.key("critical").boolean(payload.critical);
  w.key("expires");
  write_optional_string(w, payload.expires);
  w.key("minimumVersion");
  write_optional_string(w, payload.minimum_version);
  w.key("platform").string(payload.platform);
  // rollout is always present, as an object or as null, and its own two members are in key order
  // as well.
  w.key("rollout");
  if (payload.rollout) {
    w.begin_object();
    w.key("percent").u64(payload.rollout->percent);
    w.key("startedAt");
    write_optional_string(w, payload.rollout->started_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("sequence").u64(payload.sequence);
  w.key("signature").string(payload.signature);
  w.key("url").string(payload.url);
  w.key("version").string(payload.version);
  w.end_object();
  // The writer's error is looked at once, after the whole object, and before the buffer is used,
  // so incomplete JSON never reaches the verification.
  if (w.error() != Error::None) {
    return refused(SidecarErrorKind::CanonicalJson, std::string(error_name(w.error())));
  }
  return std::string(buffer.view());
}

SignedPayload signed_payload(std::string_view app, const SidecarSubject& subject,
                             const Sidecar& sidecar) {
  // The values are matched to SignedPayload's members by position. Several neighbours are strings,
  // so reordering the struct could still compile while putting texts under the wrong keys and
  // breaking the signatures.
  return {std::string(app),         std::string(subject.version), std::string(subject.platform),
          std::string(subject.url), std::string(subject.signature), sidecar.channel,
          sidecar.sequence,         sidecar.expires,              sidecar.rollout,
          sidecar.minimum_version,  sidecar.critical};
}

namespace {

// `quotes`: what the check this is part of may still quote in the log.
bool below_minimum(UpdaterHost& host, const std::optional<std::string>& minimum,
                   const webview::SemVer& running, LogQuoteBudget& quotes) {
  if (!minimum) return false;
  std::string_view stripped = *minimum;
  while (stripped.starts_with('v')) stripped.remove_prefix(1);
  webview::TextResult<webview::SemVer> parsed = webview::parse_semver(stripped);
  // Strictly below: with a minimum of "v1.5.0", a running 1.4.0 gives true and 1.5.0 gives false.
  if (parsed) return webview::semver_order(running, *parsed) < 0;
  host.log(LogLevel::Warn, kSidecarTarget,
           "sidecar `minimumVersion` " + quotes.quote(*minimum) + " is not valid semver");
  // The fallback compares characters, not numbers. A running "1.4.0" is below a minimum of "1.x"
  // because '4' sorts before 'x'.
  return std::string_view(webview::semver_text(running)) < stripped;
}

UpdaterResult<std::optional<SidecarStatus>> check_sidecar(const Updater& updater,
                                                          const std::optional<Sidecar>& sidecar,
                                                          const SidecarSubject& subject,
                                                          const DateTime& now,
                                                          LogQuoteBudget& quotes) {
  UpdaterHost& host = *updater.host;
  // Without a sidecar the configuration decides: refuse, or offer with a default status whose
  // verified flag is false.
  if (!sidecar) {
    if (updater.config.require_sidecar) return UpdaterError::sidecar_missing();
    host.log(LogLevel::Debug, kSidecarTarget,
             "manifest carries no `lw` sidecar; nothing to verify");
    return std::optional<SidecarStatus>(SidecarStatus{});
  }

  const SignedPayload payload = signed_payload(updater.app_id, subject, *sidecar);

  const std::optional<TrustList>& trust = updater.config.trust_list;
  // An empty key list counts as no trust list. This path returns before the state folder is
  // touched, so an unverified sequence can never raise the stored one.
  if (!trust || trust->keys.empty()) {
    host.log(LogLevel::Debug, kSidecarTarget,
             "manifest carries a `lw` sidecar but no trust list is configured; treating it as "
             "advisory (channel/sequence/expiry/rollout not enforced)");
    return std::optional<SidecarStatus>(status_of(*sidecar, false, std::nullopt));
  }

  if (UpdaterResult<void> verified = verify_signed(*trust, *sidecar, payload, now); !verified) {
    return verified.error();
  }

  const std::optional<std::string>& folder = updater.storage->state_folder;
  // Sequences are kept per application and channel, so a high number on one channel does not block
  // releases on another.
  const std::string pair_key = updater.app_id + "|" + sidecar->channel;
  if (folder) {
    std::optional<uint64_t> stored = stored_sequence(host, *folder, pair_key);
    // An equal sequence passes, because the same release is met again at later checks: with 7
    // stored, 7 goes on and 6 is refused.
    if (stored && *stored > sidecar->sequence) {
      return UpdaterError::replayed_sequence(sidecar->sequence, sidecar->channel, *stored);
    }
  }

  // A critical release skips the minimum-version test, and with it the warning about an unreadable
  // minimum. Either condition overrides the rollout below.
  const bool required =
      sidecar->critical ||
      below_minimum(host, sidecar->minimum_version, updater.current_version, quotes);
  std::optional<uint8_t> bucket;
  if (sidecar->rollout) {
    // The bucket is worked out even when the release is required, so that the status can report
    // it.
    bucket = rollout_bucket(host, *updater.storage, updater.app_id, subject.version);
    // At 25 percent, buckets 0 to 24 get the release and 25 upwards wait; at 0 percent it reaches
    // only installations for which it is required.
    if (!required && *bucket >= sidecar->rollout->percent) {
      host.log(LogLevel::Info, kUpdaterTarget,
               "release " + quotes.quote(subject.version) + " is staged at " +
                   std::to_string(sidecar->rollout->percent) +
                   "% and this installation is in bucket " + std::to_string(*bucket) +
                   "; not offering it yet");
      // The empty optional means held back. It is not an error, and it differs from an optional
      // that holds a default status, which is an offer.
      return std::optional<SidecarStatus>();
    }
  }

  // A different channel causes only a warning; the sequence check above has already used the
  // sidecar's channel, not the configured one.
  if (sidecar->channel != updater.config.channel) {
    host.log(LogLevel::Warn, kSidecarTarget,
             "the release was published to channel `" + quotes.quote(sidecar->channel) +
                 "` but this installation follows `" + updater.config.channel +
                 "`; offering it anyway because its signature is valid");
  }
  // Recording earlier would let a release that is then held back raise the stored sequence.
  // Without a state folder nothing is remembered between checks.
  if (folder) record_sequence(host, *folder, pair_key, sidecar->sequence);
  return std::optional<SidecarStatus>(status_of(*sidecar, true, bucket));
}

}  // namespace

bool below_minimum_version(UpdaterHost& host, const std::optional<std::string>& minimum,
                           const webview::SemVer& running) {
  // A call from outside a sidecar check has no budget to share, so it gets a fresh one.
  LogQuoteBudget quotes;
  return below_minimum(host, minimum, running, quotes);
}

UpdaterResult<std::optional<SidecarStatus>> check_release_sidecar(
    const Updater& updater, const std::optional<Sidecar>& sidecar, const SidecarSubject& subject,
    const DateTime& now) {
  LogQuoteBudget quotes;
  return check_sidecar(updater, sidecar, subject, now, quotes);
}

UpdaterResult<std::optional<SidecarStatus>> check_release_sidecar(const SidecarRequest& request) {
  // The subject's views point into the request, which must outlive the call. The request's own
  // budget is passed on, so these quotes count together with what its owner has already logged.
  return check_sidecar(request.updater, request.release.lw,
                       SidecarSubject{request.version, request.platform_key,
                                      request.entry.raw_url, request.entry.signature},
                       request.now, request.quotes);
}

}  // namespace mv::updater
