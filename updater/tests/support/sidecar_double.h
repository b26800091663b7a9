// Fills the sidecar slot for a test with a double that answers as told and records what it was
// given; the slot is emptied again when the double dies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "updater/update.h"

namespace mv::updater::test {

class SidecarDouble {
 public:
  enum class Answer { Status, NotOfferedYet, Refuse };

  SidecarDouble();
  ~SidecarDouble();
  SidecarDouble(const SidecarDouble&) = delete;
  SidecarDouble& operator=(const SidecarDouble&) = delete;

  Answer answer = Answer::Status;
  SidecarStatus status;
  UpdaterError refusal = UpdaterError::sidecar_missing();

  struct Call {
    std::string version;
    std::string platform_key;
    std::string raw_url;
    std::string signature;
    DateTime now;
  };
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace mv::updater::test
