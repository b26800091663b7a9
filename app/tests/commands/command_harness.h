// What the command layer's tests share, on the fake engine or the real one: the shared state
// objects registered as start-up registers them, a task runtime, and a stand-in for the
// channel that keeps every answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/command_state.h"
#include "shell/dispatcher.h"
#include "shell/shared_state.h"
#include "support/fake_host.h"

namespace mv::test {

struct Answer {
  bool ok = false;
  std::string text;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "failed ") << a.text;
}

// Collects the answers the dispatcher gives, from any thread.
class AnswerLog {
 public:
  shell::Respond respond() {
    return [this](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(text)});
      changed_.notify_all();
    };
  }

  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  // Waits until `count` answers came; false after `timeout`.
  bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Keeps the events that bodies send, from any thread.
class EventLog {
 public:
  using Event = std::pair<std::string, std::string>;  // name, payload

  void add(std::string event, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), std::move(payload));
    changed_.notify_all();
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `count` events came; false after `timeout`.
  bool wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A sender that records into `log`, which it shares: a thread that keeps the sender may
// outlive the test's harness.
inline std::shared_ptr<const shell::EventSender> recording_sender(std::shared_ptr<EventLog> log) {
  return std::make_shared<const shell::EventSender>(
      [log](std::string event, std::string payload) { log->add(std::move(event), std::move(payload)); });
}

// The state objects, the runtime and a dispatcher, for one test or for one case of a table
// whose cases must not share slots.
class CommandHarness {
 public:
  CommandHarness() : CommandHarness(std::vector<std::string>{}) {}
  // With `own_folders` protected in the disk-space results, as the program's own are.
  explicit CommandHarness(std::vector<std::string> own_folders)
      : space(std::make_shared<shell::SpaceState>(std::move(own_folders))) {
    registry.manage(scan);
    registry.manage(del);
    registry.manage(space);
    registry.manage(update);
  }

  // Sends a sync command, which must be answered exactly once before dispatch returns.
  Answer call(std::string_view name) {
    AnswerLog log;
    EXPECT_TRUE(dispatcher.dispatch(env, name, "{}", log.respond())) << name;
    std::vector<Answer> answers = log.answers();
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? Answer{} : answers[0];
  }

  // Sends a task command with the arguments object `args` and waits for its one answer.
  Answer call_task(std::string_view name, std::string args = "{}") {
    AnswerLog log;
    send(name, std::move(args), log);
    EXPECT_TRUE(log.wait_for(1)) << name;
    std::vector<Answer> answers = log.answers();
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? Answer{} : answers[0];
  }

  // Starts a task command whose answer joins `log`.
  void send(std::string_view name, std::string args, AnswerLog& log) {
    EXPECT_TRUE(dispatcher.dispatch(env, name, std::move(args), log.respond())) << name;
  }

  std::shared_ptr<shell::ScanState> scan = std::make_shared<shell::ScanState>();
  std::shared_ptr<shell::DeleteState> del = std::make_shared<shell::DeleteState>();
  std::shared_ptr<shell::SpaceState> space;
  std::shared_ptr<shell::UpdateState> update = std::make_shared<shell::UpdateState>();
  // Stands in for the application under the updater: records, events, exit and restart.
  std::shared_ptr<updater::test::FakeHost> updater_host =
      std::make_shared<updater::test::FakeHost>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  webview::StateRegistry registry;
  shell::CommandDispatcher dispatcher;
  // Last, so that it finishes every task before what the tasks use goes.
  webview::TaskRuntime runtime;
  shell::CommandEnv env{&registry, &runtime, recording_sender(events), updater_host};
};

// Polls `done` until it holds; false once `timeout` has passed without.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Leaves `slot` broken, as a holder that failed inside would.
template <class T>
void break_slot(webview::Slot<T>& slot) {
  try {
    auto guard = slot.lock();
    throw std::runtime_error("failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace mv::test
