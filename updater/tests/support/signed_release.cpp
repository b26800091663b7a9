/*
 * Signs the canonical payload for a spec's release, then writes the manifest JSON from the same
 * values, so that the signature matches what a reader will rebuild from the text.
 */
#include "signed_release.h"

#include "updater/sidecar.h"
#include "util/json_writer.h"

namespace mv::updater::test {

std::string signed_manifest(const ManifestSpec& spec, const MinisignKeyPair& trust) {
  Sidecar sidecar;
  sidecar.channel = spec.channel;
  sidecar.sequence = spec.sequence;
  const SignedPayload payload =
      signed_payload(spec.app, {spec.version, spec.platform, spec.url, spec.signature}, sidecar);
  std::string sidecar_signature =
      base64_of(detached(canonical_payload_bytes(payload).value(), trust.secret_key));

  ByteBuffer buffer;
  JsonWriter w(buffer);
  const auto optional = [&](const std::optional<std::string>& text) {
    if (text) {
      w.string(*text);
    } else {
      // An absent value is written as null; its key stays in the object.
      w.null();
    }
  };
  w.begin_object();
  w.key("version").string(spec.version);
  w.key("notes");
  optional(spec.notes);
  w.key("pub_date");
  optional(spec.pub_date);
  w.key("platforms").begin_object().key(spec.platform).begin_object();
  w.key("url").string(spec.url).key("signature").string(spec.signature);
  w.end_object().end_object();
  // Filled in only now, because the payload was built from the sidecar before it had a signature.
  sidecar.sig = {spec.key_id, sidecar_signature};
  w.key("lw");
  shell::write_json_value(w, sidecar);
  w.end_object();
  return std::string(buffer.view());
}

}  // namespace mv::updater::test
