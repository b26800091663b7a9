#include "signed_release.h"

#include "updater/sidecar.h"
#include "util/json_writer.h"

namespace mv::updater::test {

std::string signed_manifest(const ManifestSpec& spec, const MinisignKeyPair& trust) {
  SignedPayload payload;
  payload.app = spec.app;
  payload.version = spec.version;
  payload.platform = spec.platform;
  payload.url = spec.url;
  payload.signature = spec.signature;
  payload.channel = spec.channel;
  payload.sequence = spec.sequence;
  const std::string sidecar_signature =
      base64_of(detached(canonical_payload_bytes(payload).value(), trust.secret_key));

  ByteBuffer buffer;
  JsonWriter w(buffer);
  const auto optional = [&](const std::optional<std::string>& text) {
    if (text) {
      w.string(*text);
    } else {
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
  w.key("lw").begin_object();
  w.key("channel").string(spec.channel).key("sequence").u64(spec.sequence);
  w.key("sig").begin_object().key("keyId").string(spec.key_id);
  w.key("ed25519").string(sidecar_signature).end_object();
  w.end_object().end_object();
  return std::string(buffer.view());
}

}  // namespace mv::updater::test
