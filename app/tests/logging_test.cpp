// The log file's size limit, set-aside names and pruning, the line format and the levels.
#include "shell/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "webview_test_support.h"

namespace {

using mv::shell::kLogFileLimit;
using mv::shell::LogFile;
using mv::shell::LogLevel;
using std::chrono::system_clock;

// Runs the log file, the line format, the level filter and the installed logger against real files
// in a temporary folder. The tests of the file itself mostly go through Fixture: they open a
// LogFile, append lines of chosen sizes and compare the whole folder listing, so a stray or
// missing file fails as surely as a wrong size. A clock moved by hand supplies every stamp, which
// lets set-aside names and log lines be compared exactly. Two tests install the process-wide
// logger, which outlives their fixtures.
system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local zone and shift every
  // expected stamp under the TZ test. tm counts years from 1900 and months from 0, so January 2025
  // is stored as 125 and 0.
  return system_clock::from_time_t(timegm(&tm));
}

// Time stands still until set() is called. The log file and the test share one instance, so a
// change made here reaches a file that is already open.
class FakeClock final : public mv::shell::LogClock {
 public:
  explicit FakeClock(system_clock::time_point t) : now_(t) {}
  system_clock::time_point now() const override { return now_; }
  void set(system_clock::time_point t) { now_ = t; }

 private:
  system_clock::time_point now_;
};

// name -> size of every entry of the folder
std::map<std::string, uintmax_t> listing(const std::string& folder) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // is_regular_file() follows links, so a link to a device counts as 0, as a folder does; asking
    // such an entry for its size could throw.
    out[e.path().filename().string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

// The newline is part of the count: line_of(30) is 29 letters and "\n". Zero must not be passed,
// since the subtraction would wrap.
std::string line_of(size_t bytes) { return std::string(bytes - 1, 'x') + "\n"; }

struct Fixture {
  mv::test::TempDir tmp;
  // Initialised from tmp, so tmp has to stay declared above it.
  std::string folder = tmp / "data/logs";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(utc(2025, 1, 31, 23, 5, 9));

  std::unique_ptr<LogFile> open() {
    auto file = LogFile::open(folder, "morvast", clock);
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function. After a
    // failure the caller gets null and must check before going on to use it.
    EXPECT_TRUE(file.ok()) << file.error();
    return file.ok() ? std::move(file).value() : nullptr;
  }

  // The process-wide logger over this folder; it stays installed until the process ends.
  mv::webview::TextResult<void> install_logger(FILE* console) {
    mv::shell::LoggerOptions options;
    options.folder = folder;
    options.stem = "morvast";
    options.clock = clock;
    options.console = console;
    return mv::shell::install_logger(options);
  }
};

TEST(LogFile, SetsAsideBeforeALineWouldPassTheLimit) {
  // The size is checked before the line is written: 999'990 + 20 passes 1'000'000 and sets the
  // file aside, while 999'980 + 20 lands on the limit and stays. An empty file is not set aside,
  // so a line longer than the limit is still written whole.
  const struct {
    const char* name;
    uint64_t start_bytes;  // of morvast.log before set-up; 0: no file
    size_t line_bytes;
    std::map<std::string, uintmax_t> after;
  } cases[] = {
      {"full at start",
       1'000'000,
       30,
       {{"morvast.log", 30}, {"morvast_2025-01-31_23-05-09.log", 1'000'000}}},
      {"over at start",
       1'000'001,
       30,
       {{"morvast.log", 30}, {"morvast_2025-01-31_23-05-09.log", 1'000'001}}},
      {"line would pass",
       999'990,
       20,
       {{"morvast.log", 20}, {"morvast_2025-01-31_23-05-09.log", 999'990}}},
      {"line reaches the limit exactly", 999'980, 20, {{"morvast.log", 1'000'000}}},
      {"oversized line into an empty file", 0, 1'200'000, {{"morvast.log", 1'200'000}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Only the length matters here, so a sparse file saves writing a megabyte for each case.
    if (c.start_bytes) mv::test::make_sparse_file(f.folder + "/morvast.log", c.start_bytes);
    auto file = f.open();
    ASSERT_TRUE(file) << c.name;
    std::string line = line_of(c.line_bytes);
    file->append(line);
    EXPECT_EQ(listing(f.folder), c.after) << c.name;
    std::string live = mv::test::read_file(f.folder + "/morvast.log");
    // The listing proves sizes only; this proves that the new line ended up in the live file.
    EXPECT_TRUE(live.ends_with(line)) << c.name;
  }
}

TEST(LogFile, AnOversizedLineIsSetAsideByTheNextLine) {
  Fixture f;
  auto file = f.open();
  file->append(line_of(1'200'000));
  // Moved after the long line is written, so the expected name shows that the stamp is the moment
  // of setting aside, not that of opening or of the last write.
  f.clock->set(utc(2025, 2, 1, 0, 0, 0));
  file->append("[next]\n");
  EXPECT_EQ(listing(f.folder),
            (std::map<std::string, uintmax_t>{{"morvast.log", 7},
                                              {"morvast_2025-02-01_00-00-00.log", 1'200'000}}));
}

TEST(LogFile, KeepsTheTwoNewestSetAsideFiles) {
  // The files are written in no order of date, so only the stamps in their names can rank them.
  // Those are zero-padded from year to second, so sorting by name is sorting by time.
  Fixture f;
  std::filesystem::create_directories(f.folder);
  for (const char* name : {"morvast_2024-05-01_10-00-00.log", "morvast_2024-12-31_23-59-59.log",
                           "morvast_2023-01-01_00-00-00.log", "morvast_2025-01-02_03-04-05.log",
                           "morvast_2024-06-30_12-00-00.log",
                           // Not set-aside files: never deleted.
                           "morvast_2020-01-01_00-00-00.log.bak", "other_2020-01-01_00-00-00.log",
                           "morvast.log.old"}) {
    mv::test::write_file(f.folder + "/" + name, "old\n");
  }
  // Opening alone prunes: no line has been appended when the folder is listed below.
  auto file = f.open();
  std::set<std::string> names;
  for (const auto& [name, size] : listing(f.folder)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"morvast.log", "morvast_2024-12-31_23-59-59.log",
                                          "morvast_2025-01-02_03-04-05.log",
                                          "morvast_2020-01-01_00-00-00.log.bak",
                                          "other_2020-01-01_00-00-00.log", "morvast.log.old"}));

  // Filling the live file now drops the older of the two: three files of ours in all.
  file->append(line_of(1'000'000));
  file->append("[x]\n");
  names.clear();
  for (const auto& [name, size] : listing(f.folder)) {
    if (name.starts_with("morvast") && name.ends_with(".log")) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"morvast.log", "morvast_2025-01-02_03-04-05.log",
                                          "morvast_2025-01-31_23-05-09.log"}));
}

TEST(LogFile, SettingAsideTwiceInOneSecondKeepsTheFirstAsBak) {
  Fixture f;
  auto file = f.open();
  file->append(line_of(1'000'000));
  file->append(line_of(1'000'000));  // sets the first aside
  file->append("[third]\n");         // sets the second aside in the same second
  EXPECT_EQ(listing(f.folder),
            (std::map<std::string, uintmax_t>{{"morvast.log", 8},
                                              {"morvast_2025-01-31_23-05-09.log", 1'000'000},
                                              {"morvast_2025-01-31_23-05-09.log.bak", 1'000'000}}));

  // A clock that went back names the next file by its own time; the rules stay the same, so
  // the name that sorts first is the one pruned.
  f.clock->set(utc(2025, 1, 31, 22, 0, 0));
  // The live file holds the 8 bytes of "[third]", so this line already sets them aside as
  // 22-00-00. "[fourth]" then needs that same name, yet no .bak of it is expected: the 8-byte file
  // sorts first and is pruned before the full one takes its name. The older .bak is not counted
  // among the set-aside files.
  file->append(line_of(1'000'000));
  file->append("[fourth]\n");
  EXPECT_EQ(listing(f.folder),
            (std::map<std::string, uintmax_t>{{"morvast.log", 9},
                                              {"morvast_2025-01-31_22-00-00.log", 1'000'000},
                                              {"morvast_2025-01-31_23-05-09.log", 1'000'000},
                                              {"morvast_2025-01-31_23-05-09.log.bak", 1'000'000}}));
}

TEST(LogFile, SetUpFailsWhenTheFolderCannotBeMade) {
  Fixture f;
  // A regular file at the parent's path stops the folder from being made whatever rights the tests
  // run with.
  mv::test::write_file(f.tmp / "data", "a file where the folder should be");
  auto file = LogFile::open(f.folder, "morvast", f.clock);
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find(f.folder), std::string::npos) << file.error();
}

// A FIFO would block start-up in open() until some reader came, and neither it, a socket nor
// a folder can hold a log; a link to a regular file elsewhere is an ordinary log.
TEST(LogFile, SetUpRefusesALogThatIsNotARegularFile) {
  Fixture f;
  std::filesystem::create_directories(f.folder);
  const std::string live = f.folder + "/morvast.log";
  const std::string fifo = f.tmp / "elsewhere.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Ends the binary, rather than hanging it, should open() block again; cancelled however
  // the cases end.
  struct Alarm {
    Alarm() { ::alarm(60); }
    ~Alarm() { ::alarm(0); }
  };
  // Held in an optional so that reset() can stop the timer once the cases are through, while an
  // ASSERT that returns early still stops it through the destructor.
  std::optional<Alarm> guard(std::in_place);
  enum class Kind { Fifo, LinkToFifo, Socket, Folder };
  const struct {
    const char* name;
    Kind kind;
    // Opening a FIFO for writing without blocking fails when nobody reads it but succeeds when
    // somebody does. The second case therefore needs a check of the file's type, and both must
    // give the same reason.
    bool reader;
    std::string reason;
  } cases[] = {
      {"fifo", Kind::Fifo, false, "not a regular file"},
      {"fifo with a reader", Kind::Fifo, true, "not a regular file"},
      {"link to a fifo", Kind::LinkToFifo, false, "not a regular file"},
      {"socket", Kind::Socket, false, "not a regular file"},
      {"folder", Kind::Folder, false, std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not what it points to, so the FIFO elsewhere survives its case.
    std::filesystem::remove_all(live);
    // Declared outside the switch so that the socket is still listening when the log is opened.
    mv::UniqueFd socket;
    switch (c.kind) {
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
        break;
      case Kind::LinkToFifo:
        std::filesystem::create_symlink(fifo, live);
        break;
      case Kind::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a small fixed array. Strictly less leaves room for the terminating zero,
        // which the copy below includes.
        ASSERT_LT(live.size(), sizeof address.sun_path) << live;
        std::memcpy(address.sun_path, live.c_str(), live.size() + 1);
        socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket.valid());
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                         sizeof address),
                  0);
        ASSERT_EQ(::listen(socket.get(), 1), 0);
        break;
      }
      case Kind::Folder:
        std::filesystem::create_directory(live);
        break;
    }
    mv::UniqueFd reader;
    // Without O_NONBLOCK this open would itself wait for a writer. The descriptor stays open to
    // the end of the round, so the FIFO has a reader while the log is opened.
    if (c.reader) reader.reset(::open(live.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto file = LogFile::open(f.folder, "morvast", f.clock);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error(), "cannot open the log file " + live + ": " + c.reason) << c.name;
  }
  guard.reset();

  std::filesystem::remove_all(live);
  const std::string target = f.tmp / "kept.log";
  mv::test::write_file(target, "[old]\n");
  std::filesystem::create_symlink(target, live);
  auto file = f.open();
  ASSERT_TRUE(file);
  file->append("[new]\n");
  // The old line is still there, so opening appends through the link and does not truncate its
  // target.
  EXPECT_EQ(mv::test::read_file(target), "[old]\n[new]\n");
  EXPECT_TRUE(std::filesystem::is_symlink(live));
}

// Linking the log to /dev/null is a common way to silence it: set-up goes on, and lines that
// would fill a file many times over never set the link aside.
TEST(LogFile, ALogLinkedToACharacterDeviceIsWrittenWithoutSettingAside) {
  Fixture f;
  std::filesystem::create_directories(f.folder);
  const std::string live = f.folder + "/morvast.log";
  std::filesystem::create_symlink("/dev/null", live);
  auto file = f.open();
  ASSERT_TRUE(file);
  // Each line is 10 bytes short of the limit, so in a regular file the second one would already
  // set the first aside.
  for (int i = 0; i < 3; ++i) file->append(line_of(kLogFileLimit - 10));
  file->append("[last]\n");
  EXPECT_EQ(listing(f.folder), (std::map<std::string, uintmax_t>{{"morvast.log", 0}}));
  // Setting aside would have renamed the link and left a regular file in its place.
  EXPECT_EQ(std::filesystem::read_symlink(live), "/dev/null");

  // The logger the program installs over it starts too, and still writes the console.
  FILE* console = std::tmpfile();
  auto installed = f.install_logger(console);
  ASSERT_TRUE(installed.ok()) << installed.error();
  mv::shell::log("morvast", LogLevel::Warn, "silenced");
  spdlog::default_logger()->flush();
  // Besides going back to the start, this is the step C requires between writing a stream and
  // reading it.
  std::rewind(console);
  char seen[64] = {};
  EXPECT_STREQ(std::fgets(seen, sizeof seen, console),
               "[2025-01-31][23:05:09][morvast][WARN] silenced\n");
  EXPECT_EQ(listing(f.folder), (std::map<std::string, uintmax_t>{{"morvast.log", 0}}));
}

TEST(LogFile, AFileErrorAfterSetUpLosesOnlyThatLineFromTheFile) {
  Fixture f;
  auto file = f.open();
  // Longer than the limit, so the next append has to set the file aside before it can write.
  file->append(line_of(1'200'000));
  std::filesystem::remove_all(f.folder);
  file->append("[lost]\n");  // cannot set the file aside: the folder is gone
  file->append("[lost too]\n");
  std::filesystem::create_directories(f.folder);
  // The same LogFile has to create morvast.log anew here; a descriptor kept on the deleted file
  // would swallow the line.
  file->append("[back]\n");
  EXPECT_EQ(mv::test::read_file(f.folder + "/morvast.log"), "[back]\n");
}

TEST(LogLine, FormatIsUtcWhateverTheLocalZone) {
  // A POSIX zone string: needs no zone database.
  mv::test::ScopedEnv tz("TZ", "JST-9");
  tzset();
  // 23:59:59 in Tokyo is 14:59:59 UTC the same day; 08:30 in Tokyo is the day before in UTC.
  const struct {
    system_clock::time_point t;
    const char* stamp;
  } cases[] = {
      {utc(2025, 3, 9, 14, 59, 59), "[2025-03-09][14:59:59]"},
      {utc(2024, 12, 31, 23, 30, 0), "[2024-12-31][23:30:00]"},
  };
  for (const auto& c : cases) {
    // A newline inside the message is kept as it is, and one more ends the record.
    EXPECT_EQ(
        mv::shell::format_log_line(c.t, "lw_updater::manifest", LogLevel::Debug, "two\nlines"),
        std::string(c.stamp) + "[lw_updater::manifest][DEBUG] two\nlines\n");
  }
}

TEST(LogLevels, UpdaterFromDebugEverythingElseFromInfo) {
  const struct {
    const char* target;
    LogLevel level;
    bool kept;
  } cases[] = {
      {"morvast", LogLevel::Info, true},
      {"morvast", LogLevel::Debug, false},
      {"morvast", LogLevel::Error, true},
      {"lw_updater", LogLevel::Debug, true},
      {"lw_updater::sidecar", LogLevel::Debug, true},
      {"lw_updater", LogLevel::Trace, false},
      {"lw_updaterx", LogLevel::Debug, false},
      {"webview", LogLevel::Warn, true},
  };
  // The updater's lower threshold covers its own name and names below it after "::". "lw_updaterx"
  // merely shares the letters and falls under the general rule, and Trace is refused even for the
  // updater.
  for (const auto& c : cases) {
    EXPECT_EQ(mv::shell::log_accepts(c.target, c.level), c.kept)
        << c.target << " " << mv::shell::level_name(c.level);
  }
}

TEST(Logger, WritesAcceptedRecordsToTheConsoleAndTheFile) {
  Fixture f;
  FILE* console = std::tmpfile();
  auto installed = f.install_logger(console);
  ASSERT_TRUE(installed.ok()) << installed.error();

  mv::shell::log("lw_updater::manifest", LogLevel::Debug, "manifest fetched");
  mv::shell::log("morvast", LogLevel::Debug, "not kept");
  mv::shell::log("morvast", LogLevel::Warn, "kept");
  // Written straight to spdlog with no target of its own; the record is expected under "morvast",
  // the stem given at installation.
  spdlog::info("through the default logger");
  spdlog::default_logger()->flush();

  const std::string expected =
      "[2025-01-31][23:05:09][lw_updater::manifest][DEBUG] manifest fetched\n"
      "[2025-01-31][23:05:09][morvast][WARN] kept\n"
      "[2025-01-31][23:05:09][morvast][INFO] through the default logger\n";
  EXPECT_EQ(mv::test::read_file(f.folder + "/morvast.log"), expected);
  std::rewind(console);
  // The 16 spare bytes let surplus output show up as a difference; a buffer of exactly the
  // expected size would cut it off unnoticed.
  std::string seen(expected.size() + 16, '\0');
  seen.resize(std::fread(seen.data(), 1, seen.size(), console));
  EXPECT_EQ(seen, expected);
  // The logger stays installed, console included, until the process ends.
}

}  // namespace
