/*
 * Reads the updater section, then replaces each endpoint with its parsed form, stopping at the
 * first one that fails.
 */
#include "updater/config.h"

#include "updater/error.h"
#include "updater/url.h"

namespace mv::updater {

webview::TextResult<ConfigWire> read_config_wire(std::string_view section) {
  webview::TextResult<ConfigWire> config = shell::read_json_text<ConfigWire>(section);
  if (!config) return config;
  for (std::string& endpoint : config->endpoints) {
    webview::TextResult<Url> url = parse_url(endpoint);
    if (!url) return webview::failure(url.error());
    // The whole section is already read, so the flag holds wherever it stands in the JSON.
    if (!config->dangerous_insecure_transport_protocol && url->scheme() != "https") {
      return webview::failure(UpdaterError::insecure_endpoint().text());
    }
    endpoint = url->href();
  }
  return config;
}

}  // namespace mv::updater
