// Deletes through the commands on the real engine and the real Trash: folders and duplicate
// copies moved to the sandbox's Trash (XDG_DATA_HOME points into it) and folders deleted for
// good only while they still match a surviving copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_command_support.h"

namespace {

using mv::test::Answer;
using mv::test::kContent;
using mv::test::number_at;
using mv::test::options_json;
using mv::test::ProgramRun;

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// `text` with every %XX replaced by its byte.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One item of the Trash: where its content went and what its info file says.
struct TrashedItem {
  std::string files_path;     // in Trash/files
  std::string original_path;  // Path=, percent-decoded
  std::string deletion_date;  // DeletionDate=
};

// The item of the sandbox's Trash that came from `original`, if there is one.
std::optional<TrashedItem> trashed_from(const std::string& original) {
  const fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(trash / "info", error)) {
    const fs::path info = entry.path();
    if (info.extension() != ".trashinfo") continue;
    TrashedItem item;
    std::istringstream lines(mv::test::read_file(info));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Path=")) item.original_path = percent_decoded(line.substr(5));
      if (line.starts_with("DeletionDate=")) item.deletion_date = line.substr(13);
    }
    if (item.original_path != original) continue;
    item.files_path = trash / "files" / info.stem();
    return item;
  }
  return std::nullopt;
}

class DeleteCommands : public mv::test::ScannedFolder {
 protected:
  // Scans R and answers the run with the results open.
  void scan(ProgramRun& run) {
    const Answer answer = run.call_task("start_scan", options_json(root.path()));
    ASSERT_TRUE(answer.ok) << answer;
  }

  // The folder item of R/`name` with R/b as its surviving copy.
  std::string item(const char* name) {
    return R"({"path":")" + (root / name) + R"(","keepers":[")" + (root / "b") +
           R"("],"bytes":)" + std::to_string(kContent.size()) + "}";
  }
};

TEST_F(DeleteCommands, TrashFoldersLeavesTheFolderInTheTrashWithItsOriginalPath) {
  ProgramRun run;
  scan(run);
  const Answer report = run.call_task("trash_folders", R"({"items":[)" + item("a") + "]}");
  ASSERT_TRUE(report.ok) << report;
  EXPECT_EQ(number_at(report.text, "deleted"), "1") << report;
  EXPECT_EQ(number_at(report.text, "freed_bytes"), std::to_string(kContent.size())) << report;
  EXPECT_FALSE(exists(root / "a"));

  const std::optional<TrashedItem> trashed = trashed_from(root / "a");
  ASSERT_TRUE(trashed) << "no Trash entry for " << root / "a";
  EXPECT_FALSE(trashed->deletion_date.empty());
  EXPECT_EQ(mv::test::read_file(trashed->files_path + "/f"), kContent);
  EXPECT_EQ(mv::test::read_file(root / "b/f"), kContent);
}

TEST_F(DeleteCommands, DeleteDuplicatesWithTheTrashMovesAllCopiesButOne) {
  ProgramRun run;
  scan(run);
  const Answer report = run.call_task(
      "delete_duplicates", R"({"selection":{"filters":{}},"extra":[],"useTrash":true})");
  ASSERT_TRUE(report.ok) << report;
  EXPECT_EQ(number_at(report.text, "deleted"), "2") << report;
  EXPECT_EQ(run.removed_count(), "2");

  int left = 0;
  int in_trash = 0;
  for (const char* copy : {"a/f", "b/f", "c"}) {
    const std::string path = root / copy;
    if (exists(path)) {
      ++left;
      EXPECT_EQ(mv::test::read_file(path), kContent);
    } else if (std::optional<TrashedItem> trashed = trashed_from(path)) {
      ++in_trash;
      EXPECT_EQ(mv::test::read_file(trashed->files_path), kContent) << path;
    }
  }
  EXPECT_EQ(left, 1);
  EXPECT_EQ(in_trash, 2);
  EXPECT_TRUE(exists(root / "u"));
}

TEST_F(DeleteCommands, APermanentFolderDeleteRemovesAFaithfulCopyAndSkipsAnEditedOne) {
  mv::test::write_file(root / "d/f", kContent);
  ProgramRun run;
  scan(run);
  // Same size, one byte different: only the content comparison can tell.
  mv::test::write_at(root / "d/f", 0, "y");

  const Answer report = run.call_task("delete_folders_permanently",
                                      R"({"items":[)" + item("a") + "," + item("d") + "]}");
  ASSERT_TRUE(report.ok) << report;
  EXPECT_EQ(number_at(report.text, "deleted"), "1") << report;
  EXPECT_EQ(number_at(report.text, "skipped_changed"), "1") << report;
  EXPECT_FALSE(exists(root / "a"));
  std::string edited = kContent;
  edited[0] = 'y';
  EXPECT_EQ(mv::test::read_file(root / "d/f"), edited);
  EXPECT_EQ(mv::test::read_file(root / "b/f"), kContent);
  EXPECT_FALSE(trashed_from(root / "a"));
  EXPECT_EQ(run.removed_count(), "1");
}

}  // namespace
