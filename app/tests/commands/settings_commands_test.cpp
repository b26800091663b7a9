// The settings record every window shares: what loading, changing and replacing it leave in
// the file, a file that is not the program's set aside and never written over, and two
// windows (two processes) on one data folder, neither undoing the other's change.
#include "commands/settings_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "commands/settings_record.h"
#include "tests/child_copy.h"
#include "util/lock_file.h"
#include "webview_test_support.h"

namespace {

using mv::shell::JsonValue;
using mv::test::Answer;
using mv::test::ChildCopy;
using mv::test::lexists;
using mv::test::read_file;
using mv::test::TempDir;
using mv::test::write_file;

JsonValue parsed(const std::string& text) {
  auto value = mv::shell::parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : JsonValue{};
}

std::string loaded(const std::string& record, const char* notice = "null") {
  return R"({"record":)" + record + R"(,"notice":)" + notice + "}";
}

// "ok <json>" or "failed <text>", as a child copy tells its parent.
std::string said(const mv::shell::CommandAnswer& answer) {
  return answer ? "ok " + answer->text : "failed " + answer.error();
}

class SettingsCommands : public mv::test::CommandTest {
 public:
  SettingsCommands() { mv::commands::register_settings_commands(dispatcher); }

  std::string folder() const { return data / "com.larchfieldworks.morvast"; }
  std::string file() const { return folder() + "/settings.json"; }
  std::string aside(int n) const {
    std::string name = file() + ".unreadable";
    if (n > 1) name.append("-").append(std::to_string(n));
    return name;
  }

  Answer load(const std::string& fallback) {
    return call_task("settings_load", R"({"fallback":)" + fallback + "}");
  }

  TempDir data;
  mv::test::ScopedEnv data_env{"XDG_DATA_HOME", data.path().c_str()};
};

TEST_F(SettingsCommands, LoadAnswersTheFileAndMakesOneOnlyFromAFallback) {
  EXPECT_EQ(load("null"), (Answer{true, loaded("null")}));
  EXPECT_FALSE(lexists(file()));

  // What a killed window's write left behind goes; a name of another form is not the program's.
  write_file(folder() + "/.settings.json.tmp-a1b2c3", "{");
  write_file(folder() + "/.settings.json.tmp-mine", "mine");
  // The first start takes the page's own record, repeated keys read as a page reads them.
  EXPECT_EQ(load(R"({"useTrash":false,"minSize":1,"useTrash":true})"),
            (Answer{true, loaded(R"({"useTrash":true,"minSize":1})")}));
  EXPECT_EQ(read_file(file()), R"({"useTrash":true,"minSize":1})");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Once there, the file is the record, whatever the page holds.
  EXPECT_EQ(load(R"({"useTrash":false})"),
            (Answer{true, loaded(R"({"useTrash":true,"minSize":1})")}));
  EXPECT_EQ(load("null"), (Answer{true, loaded(R"({"useTrash":true,"minSize":1})")}));
  EXPECT_EQ(mv::test::run_command("ls -A " + folder()),
            ".settings.json.lock\n.settings.json.tmp-mine\nsettings.json\n");
}

TEST_F(SettingsCommands, AChangeIsMergedIntoTheRecordAsTheFileHoldsIt) {
  const struct {
    const char* args;
    const char* record;  // the answer's, and the file's
  } steps[] = {
      // No file yet, and no record of the page's: the change starts from an empty one.
      {R"({"set":{"minSize":5,"keepAvoid":null}})", R"({"minSize":5,"keepAvoid":null})"},
      // A key that holds no list starts from an empty one; repeats within the change go too.
      {R"({"add":{"protectedFolders":["/a","/b","/a"],"keepAvoid":["/x"]}})",
       R"({"minSize":5,"keepAvoid":["/x"],"protectedFolders":["/a","/b"]})"},
      {R"({"add":{"neverScan":[{"kind":"name","value":"n","note":[1,2]}]}})",
       R"({"minSize":5,"keepAvoid":["/x"],"protectedFolders":["/a","/b"],)"
       R"("neverScan":[{"kind":"name","value":"n","note":[1,2]}]})"},
      // The same rule with its members in another order is already there.
      {R"({"add":{"neverScan":[{"note":[1,2],"value":"n","kind":"name"}]}})",
       R"({"minSize":5,"keepAvoid":["/x"],"protectedFolders":["/a","/b"],)"
       R"("neverScan":[{"kind":"name","value":"n","note":[1,2]}]})"},
      {R"({"remove":{"protectedFolders":["/a","/zz"],"neverScan":[{"value":"n","kind":"name",)"
       R"("note":[1,2]}],"keepPrefer":["/q"]},"set":{}})",
       R"({"minSize":5,"keepAvoid":["/x"],"protectedFolders":["/b"],"neverScan":[]})"},
      // In one change: the key set first, then added to, then removed from.
      {R"({"set":{"keepPrefer":["/p","/r"]},"add":{"keepPrefer":["/q","/p"]},)"
       R"("remove":{"keepPrefer":["/r"]}})",
       R"({"minSize":5,"keepAvoid":["/x"],"protectedFolders":["/b"],"neverScan":[],)"
       R"("keepPrefer":["/p","/q"]})"},
      {R"({})",
       R"({"minSize":5,"keepAvoid":["/x"],"protectedFolders":["/b"],"neverScan":[],)"
       R"("keepPrefer":["/p","/q"]})"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(call_task("settings_change", s.args), (Answer{true, loaded(s.record)})) << s.args;
    EXPECT_EQ(read_file(file()), s.record) << s.args;
  }
}

// The page sends its whole record with each change: where no readable file is there, the
// change goes into that record, so that the next start does not take a record holding this
// change alone over the page's.
TEST_F(SettingsCommands, AChangeWithNoReadableFileStartsFromThePagesRecord) {
  const std::string args =
      R"({"set":{"useTrash":false},"add":{"protectedFolders":["/F/c"]},)"
      R"("fallback":{"protectedFolders":["/F/b"],"useTrash":true,"minSize":1}})";
  const std::string from_page = R"({"protectedFolders":["/F/b","/F/c"],"useTrash":false,)"
                                R"("minSize":1})";
  const struct {
    const char* what;
    const char* file;  // null: none
    std::string record;
    bool set_aside;
  } cases[] = {
      {"no file", nullptr, from_page, false},
      {"not the program's", "{\"minSize\":", from_page, true},
      // A file there is the record; the page's own may be older.
      {"the program's", R"({"protectedFolders":["/F/x"],"minSize":7})",
       R"({"protectedFolders":["/F/x","/F/c"],"minSize":7,"useTrash":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& gone : {file(), aside(1)}) {
      if (lexists(gone)) {
        ASSERT_EQ(std::remove(gone.c_str()), 0);
      }
    }
    if (c.file) write_file(file(), c.file);
    const std::string notice =
        c.set_aside ? mv::shell::to_json_text(mv::commands::set_aside_notice(aside(1))) : "null";
    EXPECT_EQ(call_task("settings_change", args),
              (Answer{true, loaded(c.record, notice.c_str())}));
    EXPECT_EQ(read_file(file()), c.record);
    // What the next start reads, whatever its page holds.
    EXPECT_EQ(load(R"({"protectedFolders":[]})"), (Answer{true, loaded(c.record)}));
  }
}

// A record the next read would judge not the program's is never written.
TEST_F(SettingsCommands, ARecordOverTheReadLimitIsRefusedAndTheFileKept) {
  const std::string before = R"({"minSize":5})";
  // {"minSize":5,"big":"…"} exactly at the limit, then one byte over it.
  const size_t fits =
      mv::commands::kSettingsRecordLimit - std::string_view(R"({"minSize":5,"big":""})").size();
  const auto with_big = [](size_t length) {
    JsonValue object = mv::commands::empty_json(JsonValue::Type::Object);
    JsonValue big;
    big.type = JsonValue::Type::String;
    big.text.assign(length, 'x');
    object.keys.push_back("big");
    object.items.push_back(std::move(big));
    return object;
  };
  // Compared short: a failure must not print 16 MiB.
  const auto failure_of = [](const mv::shell::CommandAnswer& answer) {
    return answer ? std::string("ok") : answer.error();
  };
  const std::string refused = "Could not save the settings in " + file() +
                              ": the record would be larger than 16 MiB.";
  write_file(file(), before);
  EXPECT_EQ(failure_of(mv::commands::settings_change(with_big(fits + 1), {}, {})), refused);
  EXPECT_TRUE(read_file(file()) == before);
  JsonValue whole = with_big(fits + 1);
  whole.keys.insert(whole.keys.begin(), "minSize");
  whole.items.insert(whole.items.begin(), parsed("5"));
  EXPECT_EQ(failure_of(mv::commands::settings_replace(whole)), refused);
  EXPECT_TRUE(read_file(file()) == before);

  // At the limit the record is written and read back as the program's.
  ASSERT_TRUE(mv::commands::settings_change(with_big(fits), {}, {}).ok());
  EXPECT_EQ(read_file(file()).size(), mv::commands::kSettingsRecordLimit);
  const mv::shell::CommandAnswer reread = mv::commands::settings_load(std::nullopt);
  ASSERT_TRUE(reread.ok());
  EXPECT_TRUE(reread->text.ends_with(R"(x"},"notice":null})"));
  EXPECT_FALSE(lexists(aside(1)));
}

TEST_F(SettingsCommands, AResetWritesEveryKey) {
  write_file(file(), R"({"minSize":5,"protectedFolders":["/a"],"extra":true})");
  EXPECT_EQ(call_task("settings_replace", R"({"record":{"protectedFolders":[],"minSize":0}})"),
            (Answer{true, loaded(R"({"protectedFolders":[],"minSize":0})")}));
  EXPECT_EQ(read_file(file()), R"({"protectedFolders":[],"minSize":0})");
}

TEST_F(SettingsCommands, BadArgumentsAreRefusedAndChangeNothing) {
  const std::string before = R"({"protectedFolders":["/a"]})";
  write_file(file(), before);
  const struct {
    const char* command;
    const char* args;
    const char* failure;
  } cases[] = {
      {"settings_load", R"({"fallback":[]})",
       "invalid args `fallback` for command `settings_load`: invalid type: sequence, expected a "
       "map"},
      {"settings_change", R"({"fallback":[]})",
       "invalid args `fallback` for command `settings_change`: invalid type: sequence, expected "
       "a map"},
      {"settings_change", R"({"set":"x"})",
       "invalid args `set` for command `settings_change`: invalid type: string \"x\", expected "
       "a map"},
      // A good set does not go in with a bad list.
      {"settings_change", R"({"set":{"protectedFolders":[]},"add":{"protectedFolders":"/b"}})",
       "invalid args `add` for command `settings_change`: protectedFolders: invalid type: string "
       "\"/b\", expected a sequence"},
      {"settings_change", R"({"remove":{"keepAvoid":null}})",
       "invalid args `remove` for command `settings_change`: keepAvoid: invalid type: null, "
       "expected a sequence"},
      {"settings_change", R"({"set":{},"set":{}})",
       "invalid args `set` for command `settings_change`: duplicate field `set`"},
      {"settings_replace", R"({})",
       "invalid args `record` for command `settings_replace`: command settings_replace missing "
       "required key record"},
      {"settings_replace", R"({"record":null})",
       "invalid args `record` for command `settings_replace`: invalid type: null, expected a "
       "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_task(c.command, c.args), (Answer{false, c.failure})) << c.args;
    EXPECT_EQ(read_file(file()), before) << c.args;
  }
}

TEST_F(SettingsCommands, AFileThatIsNotTheProgramsIsSetAsideAndNeverWrittenOver) {
  const std::string elsewhere = data / "elsewhere.json";
  write_file(elsewhere, "{}");
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::function<Answer(SettingsCommands&)> command;
    const char* record;  // what the answer and the file then hold; null: no file
  } cases[] = {
      {"not JSON", [](auto& p) { write_file(p, "{\"minSize\":"); },
       [](auto& t) { return t.load("null"); }, "null"},
      {"a list", [](auto& p) { write_file(p, "[1]"); },
       [](auto& t) { return t.load(R"({"minSize":1})"); }, R"({"minSize":1})"},
      {"empty", [](auto& p) { write_file(p, ""); },
       [](auto& t) {
         return t.call_task("settings_change", R"({"add":{"protectedFolders":["/a"]}})");
       },
       R"({"protectedFolders":["/a"]})"},
      {"not UTF-8", [](auto& p) { write_file(p, "{\"a\":\"\xff\"}"); },
       [](auto& t) { return t.call_task("settings_replace", R"({"record":{"b":1}})"); },
       R"({"b":1})"},
      // A link is set aside as the link; the file it leads to is never read or written.
      {"a link", [&](auto& p) { mv::test::make_link(elsewhere, p); },
       [](auto& t) { return t.call_task("settings_change", R"({"set":{"c":2}})"); },
       R"({"c":2})"},
      {"a folder", [](auto& p) { write_file(p + "/inside", "x"); },
       [](auto& t) { return t.load("null"); }, "null"},
  };
  std::vector<std::string> kept;  // each aside's content, checked at the end
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (lexists(file())) {
      ASSERT_EQ(std::remove(file().c_str()), 0);
    }
    c.make(file());
    const std::string original = c.what == std::string("a folder") ? "" : read_file(file());
    ++n;
    const std::string notice =
        mv::shell::to_json_text(mv::commands::set_aside_notice(aside(n)));
    EXPECT_EQ(c.command(*this), (Answer{true, loaded(c.record, notice.c_str())}));
    EXPECT_EQ(lexists(file()), c.record != std::string("null"));
    if (lexists(file())) {
      EXPECT_EQ(read_file(file()), c.record);
    }
    kept.push_back(original);
    // Said once: the next command finds the program's file, or none.
    EXPECT_EQ(load("null"), (Answer{true, loaded(c.record)}));
  }
  EXPECT_EQ(read_file(elsewhere), "{}");
  for (int i = 1; i <= n; ++i) {
    if (i == n) {
      EXPECT_EQ(read_file(aside(i) + "/inside"), "x");
    } else {
      EXPECT_EQ(read_file(aside(i)), kept[i - 1]) << aside(i);
    }
  }
}

TEST_F(SettingsCommands, ASaveThatFailsSaysWhereAndKeepsTheFile) {
  write_file(file(), R"({"minSize":5})");
  const std::string out = mv::test::as_nobody(folder(), [&] {
    // Reaching the folder is all the other user may do: it cannot write there.
    return said(mv::commands::settings_change(parsed(R"({"minSize":6})"), {}, {}));
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_TRUE(out.starts_with("failed Could not save the settings in " + file() + ": ")) << out;
  EXPECT_EQ(read_file(file()), R"({"minSize":5})");
}

// Another window forked off, acting on the data folder through the command bodies, as a second
// process of the program does; it starts once the test lets it, or at once, and says its
// answer.
class OtherWindow {
 public:
  enum Start { kWhenLet, kAtOnce };
  template <class Body>
  explicit OtherWindow(Body body, Start start = kWhenLet)
      : child_([body, start](int to_parent, int from_parent) {
          if (start == kWhenLet) ChildCopy::wait_for_parent(from_parent);
          ChildCopy::say(to_parent, said(body()));
          ::_exit(0);
        }) {}
  std::string finish() { return child_.finish(); }

 private:
  ChildCopy child_;
};

TEST_F(SettingsCommands, AProtectionSetInOneWindowOutlivesTheOthersChanges) {
  // Window B starts first with its page's record; A opens later and sees the file.
  ASSERT_TRUE(load(R"({"protectedFolders":["/F/x"],"useTrash":true})").ok);
  OtherWindow a([] {
    return mv::commands::settings_change(std::nullopt, parsed(R"({"protectedFolders":["/F/b"]})"),
                                         std::nullopt);
  });
  EXPECT_EQ(a.finish(), "ok " + loaded(R"({"protectedFolders":["/F/x","/F/b"],"useTrash":true})"));

  // B, whose page has not heard of /F/b, changes another key, then another entry of the list.
  ASSERT_TRUE(call_task("settings_change", R"({"set":{"useTrash":false}})").ok);
  ASSERT_TRUE(call_task("settings_change", R"({"add":{"protectedFolders":["/F/c"]},)"
                                           R"("remove":{"protectedFolders":["/F/x"]}})")
                  .ok);

  // The next start, of either window.
  mv::test::FakeCommandHarness next;
  mv::commands::register_settings_commands(next.dispatcher);
  EXPECT_EQ(next.call_task("settings_load", R"({"fallback":{"protectedFolders":[]}})"),
            (Answer{true, loaded(R"({"protectedFolders":["/F/b","/F/c"],"useTrash":false})")}));
}

TEST_F(SettingsCommands, TheFirstStartOfTwoWindowsKeepsOneWindowsRecord) {
  // Both start at once, each with its page's record; they must agree on the file.
  for (int round = 0; round < 3; ++round) {
    if (lexists(file())) {
      ASSERT_EQ(std::remove(file().c_str()), 0);
    }
    OtherWindow a([] { return mv::commands::settings_load(parsed(R"({"window":"A"})")); },
                  OtherWindow::kAtOnce);
    OtherWindow b([] { return mv::commands::settings_load(parsed(R"({"window":"B"})")); },
                  OtherWindow::kAtOnce);
    const std::string from_a = a.finish();
    const std::string from_b = b.finish();
    EXPECT_EQ(from_a, from_b);
    EXPECT_TRUE(from_a == "ok " + loaded(R"({"window":"A"})") ||
                from_a == "ok " + loaded(R"({"window":"B"})"))
        << from_a;
    EXPECT_EQ("ok " + loaded(read_file(file())), from_a);
  }
}

#ifdef MORVAST_TEST_HOOKS
// Where the lock cannot be had, the window that finds no file and loses the race to make one
// still answers the winner's file rather than replacing it.
TEST_F(SettingsCommands, WithoutTheLockTheFirstFileStillWins) {
  // A folder at the lock file's name: no window gets the lock.
  write_file(folder() + "/.settings.json.lock/x", "");
  ChildCopy a([](int to_parent, int from_parent) {
    static int status = to_parent;
    static int go = from_parent;
    mv::commands::test_set_before_first_file([] {
      ChildCopy::say(status, "held");
      ChildCopy::wait_for_parent(go);
    });
    ChildCopy::say(to_parent, said(mv::commands::settings_load(parsed(R"({"window":"A"})"))));
    ::_exit(0);
  });
  ASSERT_EQ(a.line(), "held");
  EXPECT_EQ(load(R"({"window":"B"})"), (Answer{true, loaded(R"({"window":"B"})")}));
  EXPECT_EQ(a.finish(), "ok " + loaded(R"({"window":"B"})"));
  EXPECT_EQ(read_file(file()), R"({"window":"B"})");
  EXPECT_EQ(mv::test::run_command("ls -A " + folder()), ".settings.json.lock\nsettings.json\n");
}
#endif


// Windows that change the record at the same moment, each a protected folder at a time, as
// several windows protecting folders from their reviews do: none loses another's change.
TEST_F(SettingsCommands, EveryAnsweredChangeOfWindowsAtOnceIsInTheFile) {
  constexpr int kRounds = 20;
  for (const int windows : {2, 4}) {
    SCOPED_TRACE(std::to_string(windows) + " windows");
    write_file(file(), R"({"protectedFolders":[]})");
    // Each starts at one moment: a window let go by the test would hold the others' pipes.
    const auto go = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::unique_ptr<OtherWindow>> others;
    for (int w = 0; w < windows; ++w) {
      others.push_back(std::make_unique<OtherWindow>(
          [w, go] {
            std::this_thread::sleep_until(go);
            mv::shell::CommandAnswer last = mv::shell::JsonText{""};
            for (int round = 0; round < kRounds && last; ++round) {
              const std::string folder = "/w" + std::to_string(w) + "/" + std::to_string(round);
              last = mv::commands::settings_change(
                  std::nullopt, parsed(R"({"protectedFolders":[")" + folder + R"("]})"),
                  std::nullopt);
            }
            return last ? mv::shell::CommandAnswer(mv::shell::JsonText{"all answered"}) : last;
          },
          OtherWindow::kAtOnce));
    }
    for (auto& other : others) EXPECT_EQ(other->finish(), "ok all answered");
    const JsonValue record = parsed(read_file(file()));
    ASSERT_EQ(record.keys.size(), 1u);
    std::vector<std::string> kept;
    for (const JsonValue& entry : record.items[0].items) kept.push_back(entry.text);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> made;
    for (int w = 0; w < windows; ++w) {
      for (int round = 0; round < kRounds; ++round) {
        made.push_back("/w" + std::to_string(w) + "/" + std::to_string(round));
      }
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(kept, made);
    // Every window's temporary went with its write.
    EXPECT_EQ(mv::test::run_command("ls -A " + folder()), ".settings.json.lock\nsettings.json\n");
  }
}

// Another window that holds the record's lock, as one that hangs in the middle of its write.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lock)
      : child_([lock](int to_parent, int from_parent) {
          const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
          ChildCopy::say(to_parent, fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? "held" : "not held");
          ChildCopy::wait_for_parent(from_parent);
          ::_exit(0);
        }) {}
  std::string line() { return child_.line(); }
  void let_go() { (void)child_.finish(); }

 private:
  ChildCopy child_;
};

#ifdef MORVAST_TEST_HOOKS
TEST_F(SettingsCommands, ALockHeldPastTheBoundFailsAChangeAndALoadTakesTheFileAsItLies) {
  constexpr std::chrono::milliseconds kBound{300};
  mv::commands::test_set_settings_lock_wait(kBound);
  const std::string record = R"({"protectedFolders":["/F/b"]})";
  const std::string kept_locked =
      "Could not save the settings in " + file() + ": another window kept them locked";
  write_file(file(), record);
  LockHolder other(folder() + "/.settings.json.lock");
  ASSERT_EQ(other.line(), "held");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call_task("settings_change", R"({"add":{"protectedFolders":["/F/c"]}})"),
            (Answer{false, kept_locked}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kBound);
  EXPECT_EQ(call_task("settings_replace", R"({"record":{}})"), (Answer{false, kept_locked}));
  EXPECT_EQ(read_file(file()), record);

  // A load answers the file as it lies and neither sets aside nor makes a file.
  const struct {
    const char* what;
    const char* file;  // null: none
    std::string answer;
  } loads[] = {
      {"the program's", record.c_str(), loaded(record)},
      {"not the program's", "{\"minSize\":", loaded("null")},
      {"none", nullptr, loaded("null")},
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.what);
    if (lexists(file())) {
      ASSERT_EQ(std::remove(file().c_str()), 0);
    }
    if (l.file) write_file(file(), l.file);
    EXPECT_EQ(load(R"({"minSize":1})"), (Answer{true, l.answer}));
    EXPECT_EQ(lexists(file()), l.file != nullptr);
    if (l.file) {
      EXPECT_EQ(read_file(file()), l.file);
    }
    EXPECT_FALSE(lexists(aside(1)));
  }

  // Once the other window lets go, the change goes in.
  write_file(file(), record);
  other.let_go();
  EXPECT_EQ(call_task("settings_change", R"({"add":{"protectedFolders":["/F/c"]}})"),
            (Answer{true, loaded(R"({"protectedFolders":["/F/b","/F/c"]})")}));
  mv::commands::test_set_settings_lock_wait(std::chrono::milliseconds(0));
}
#endif

// A data folder this user may not write, where no lock file was ever made: nothing to wait for.
TEST_F(SettingsCommands, WithNoLockToBeHadAChangeFailsAtOnceAndALoadWorks) {
  const std::string record = R"({"protectedFolders":["/F/b"]})";
  write_file(file(), record);
#ifdef MORVAST_TEST_HOOKS
  // A bound far past any delay of a loaded machine, so that no slow call passes for a wait.
  mv::commands::test_set_settings_lock_wait(std::chrono::minutes(10));
  constexpr std::chrono::steady_clock::duration kAtOnce = std::chrono::minutes(5);
#else
  constexpr std::chrono::steady_clock::duration kAtOnce =
      mv::kLockFileWait - std::chrono::seconds(1);
#endif
  const std::string out = mv::test::as_nobody(folder(), [&] {
    const auto started = std::chrono::steady_clock::now();
    const std::string changed = said(
        mv::commands::settings_change(std::nullopt, parsed(R"({"protectedFolders":["/F/c"]})"),
                                      std::nullopt));
    // Short of the bound a held lock is waited for.
    const bool at_once = std::chrono::steady_clock::now() - started < kAtOnce;
    return changed + (at_once ? "" : " (after a wait)") + "\n" +
           said(mv::commands::settings_load(parsed("{}")));
  });
#ifdef MORVAST_TEST_HOOKS
  mv::commands::test_set_settings_lock_wait(std::chrono::milliseconds(0));
#endif
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "failed Could not save the settings in " + file() +
                     ": Permission denied (os error 13)\nok " + loaded(record));
  EXPECT_EQ(read_file(file()), record);
  EXPECT_FALSE(lexists(folder() + "/.settings.json.lock"));
}

// What a copy run as root leaves in this user's data folder: a file this user may not open is
// another user's record, whose protections no window can know; it is named, never replaced.
TEST_F(SettingsCommands, AnotherUsersFileThisUserMayNotOpenIsNamedAndLeft) {
  const std::string record = R"({"protectedFolders":["/F/b"]})";
  const std::string lock = folder() + "/.settings.json.lock";
  // Both root's; the one named 0600, the other 0644.
  const struct {
    const char* what;
    std::string theirs;
  } cases[] = {
      {"the record", file()},
      {"its lock file", lock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mv::test::run_command("rm -rf " + folder());
    write_file(file(), record);
    write_file(lock, "");
    for (const std::string& made : {file(), lock}) {
      ASSERT_EQ(::chmod(made.c_str(), made == c.theirs ? 0600 : 0644), 0);
    }
    // The user's own data folder.
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    const std::string listing = mv::test::run_command("ls -A " + folder());
    const std::string out = mv::test::as_nobody(folder(), [] {
      return said(mv::commands::settings_load(parsed(R"({"minSize":1})"))) + "\n" +
             said(mv::commands::settings_change(parsed(R"({"minSize":2})"),
                                                parsed(R"({"protectedFolders":["/F/c"]})"), {})) +
             "\n" + said(mv::commands::settings_replace(parsed("{}")));
    });
    MV_SKIP_IF_ASKED(out);
    const std::string named =
        "failed " + c.theirs + " belongs to another user: remove it, or start the program as "
                               "that user";
    EXPECT_EQ(out, named + "\n" + named + "\n" + named);
    EXPECT_EQ(read_file(file()), record);
    EXPECT_EQ(mv::test::run_command("ls -A " + folder()), listing);
  }
}

TEST_F(SettingsCommands, ACopyRunAsRootGivesItsFilesTheDataFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  write_file(folder() + "/logs/x", "");  // the data folder is there, the user's
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(load(R"({"protectedFolders":["/F/a"]})").ok);
  ASSERT_TRUE(call_task("settings_change", R"({"add":{"protectedFolders":["/F/b"]}})").ok);
  for (const std::string& made : {file(), folder() + "/.settings.json.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << made;
    EXPECT_EQ(st.st_gid, 65534u) << made;
  }
  // The user's own copy then goes on with the record.
  const std::string out = mv::test::as_nobody(folder(), [] {
    return said(mv::commands::settings_change(
        std::nullopt, parsed(R"({"protectedFolders":["/F/c"]})"), std::nullopt));
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "ok " + loaded(R"({"protectedFolders":["/F/a","/F/b","/F/c"]})"));
}

}  // namespace
