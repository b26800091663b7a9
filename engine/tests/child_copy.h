// Another copy of the program, as a second window is: a forked child that tells the test what
// it does a line at a time and waits where the test holds it. The child goes on once the test
// closes its end of the second pipe, or dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace mv::test {

class ChildCopy {
 public:
  // Forks; the child runs `body(to_parent, from_parent)`, which must end with _exit.
  template <class Body>
  explicit ChildCopy(Body&& body) {
    int status[2], go[2];
    EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // a hang fails the test instead of stalling the run
      ::close(status[0]);
      ::close(go[1]);
      body(status[1], go[0]);
      ::_exit(0);
    }
    ::close(status[1]);
    ::close(go[0]);
    from_child_ = status[0];
    to_child_ = go[1];
  }
  ~ChildCopy() {
    if (pid_ > 0) kill();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  ChildCopy(const ChildCopy&) = delete;
  ChildCopy& operator=(const ChildCopy&) = delete;

  // The child's next line, or "(ended)" when it ended first.
  std::string line() {
    std::string text;
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text.empty() ? "(ended)" : text;
  }

  // Lets the child go on and answers the line it ends with.
  std::string finish() {
    ::close(to_child_);
    to_child_ = -1;
    std::string answer = line();
    reap();
    return answer;
  }

  // Ends the child as kill -9 does, where it holds.
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }

  // In the child: one line to the parent.
  static void say(int fd, const std::string& text) {
    const std::string out = text + "\n";
    (void)!::write(fd, out.data(), out.size());
  }

  // In the child: waits for the parent to let it go on.
  static void wait_for_parent(int from_parent) {
    char byte;
    (void)!::read(from_parent, &byte, 1);  // the parent's close, or its death
  }

 private:
  void reap() {
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

}  // namespace mv::test
