/*
 * Registers a callback that records each sidecar request under a mutex and then replies from the
 * public fields as they stand at that moment, so a test can change the answer between checks.
 */
#include "sidecar_double.h"

namespace mv::updater::test {

SidecarDouble::SidecarDouble() {
  set_sidecar_check([this](const SidecarRequest& r) -> SidecarVerdict {
    {
      std::lock_guard lock(mutex_);
      // Stored before the answer is chosen, so refused checks are recorded too.
      calls_.push_back({std::string(r.version), std::string(r.platform_key), r.entry.raw_url,
                        r.entry.signature, r.now});
    }
    switch (answer) {
      case Answer::Refuse:
        return refusal;
      case Answer::NotOfferedYet:
        return std::optional<SidecarStatus>();
      case Answer::Status:
        break;
    }
    return std::optional<SidecarStatus>(status);
  });
}

SidecarDouble::~SidecarDouble() { set_sidecar_check({}); }

std::vector<SidecarDouble::Call> SidecarDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace mv::updater::test
