// Synthetic walker output for the folder analysis tests: folders, files, links and skips built
// by path, with every byte kept alive by the builder.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/directory_analysis.h"

namespace mv::test {

class FolderRecords {
 public:
  std::string_view keep(std::string bytes) {
    strings_.push_back(std::move(bytes));
    return strings_.back();
  }

  // Always a new tally, so a test can repeat a path on purpose.
  void folder(std::string path, uint32_t skipped = 0, bool had_error = false) {
    known_.insert(path);
    FolderTally t;
    t.path = keep(std::move(path));
    t.skipped_entries = skipped;
    t.had_error = had_error;
    tallies.push_back(t);
  }

  // A file whose content digest stands for `content`; its size defaults to the label's length.
  uint32_t file(std::string path, std::string_view content, uint64_t size = UINT64_MAX,
                int64_t mtime = 0) {
    FileRecord r;
    r.path = keep(std::move(path));
    r.size = size == UINT64_MAX ? content.size() : size;
    r.mtime = mtime;
    r.has_digest = true;
    std::memcpy(r.digest, content.data(), std::min(content.size(), kDigestBytes));
    files.push_back(r);
    identities.emplace_back();
    return static_cast<uint32_t>(files.size() - 1);
  }

  // A file whose content was never read.
  uint32_t unread(std::string path, uint64_t device, uint64_t inode) {
    FileRecord r;
    r.path = keep(std::move(path));
    files.push_back(r);
    FileIdentity& id = identities.emplace_back();
    id.device = device;
    id.inode = inode;
    return static_cast<uint32_t>(files.size() - 1);
  }

  void link(std::string path, std::string target) {
    LinkRecord l;
    l.path = keep(std::move(path));
    l.target = keep(std::move(target));
    links.push_back(l);
  }

  void skip(std::string path, SkipReason reason) {
    SkipRecord s;
    s.path = keep(std::move(path));
    s.reason = reason;
    s.is_folder = true;
    skips.push_back(s);
  }

  // Files given relative to `root` as (name, content); the root and every folder on the way
  // get a tally the first time they are met.
  void tree(const std::string& root, std::vector<std::pair<std::string, std::string>> entries) {
    add_folder_once(root);
    for (const auto& [relative, content] : entries) {
      for (size_t slash = relative.find('/'); slash != std::string::npos;
           slash = relative.find('/', slash + 1)) {
        add_folder_once(root + "/" + relative.substr(0, slash));
      }
      file(root + "/" + relative, content);
    }
  }

  Result<DirAnalysis> analyse(bool use_sha256 = false, DirAnalysisLimits limits = {},
                              Allocator* allocator = heap()) const {
    limits.skip_records = skips;
    return directory_analysis(allocator, files, identities, tallies, links, use_sha256, limits);
  }

  std::vector<FileRecord> files;
  std::vector<FileIdentity> identities;  // one per file, as the walk sets aside
  std::vector<FolderTally> tallies;
  std::vector<LinkRecord> links;
  std::vector<SkipRecord> skips;

 private:
  void add_folder_once(const std::string& path) {
    if (!known_.count(path)) folder(path);
  }

  std::deque<std::string> strings_;
  std::set<std::string> known_;
};

// prefix + decimal i: names and content labels for generated files.
inline std::string numbered(std::string_view prefix, int i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

// The folders of every set, in the analysis's order.
inline std::vector<std::vector<std::string>> set_paths(const DirAnalysis& analysis) {
  std::vector<std::vector<std::string>> out;
  for (const IdenticalDirSet& set : analysis.sets) {
    std::vector<std::string> folders;
    for (const SetFolder& f : set.folders) folders.emplace_back(f.path);
    out.push_back(folders);
  }
  return out;
}

// The (a, b) paths of every overlap pair, in the analysis's order.
inline std::vector<std::pair<std::string, std::string>> pair_paths(const DirAnalysis& analysis) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const OverlapPair& p : analysis.overlaps) out.emplace_back(p.a.path, p.b.path);
  return out;
}

}  // namespace mv::test
