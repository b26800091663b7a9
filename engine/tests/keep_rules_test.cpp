/*
 * Checks which copy in a group of equal files is kept and which become targets, and how the JSON
 * rules behind that choice are read. The two tables of groups take the same path: parse turns the
 * rules into a KeepSpec, and choose_keeper combines it with the members and a StoreHandle into a
 * KeeperChoice, compared as strings with one digit per member in group order. The handle carries
 * the protected, home and cache folders, so the tables set up a new one for each case before
 * choosing. The ParseKeepSpec tests stop at the KeepSpec or the Error.
 */
#include "query/keep_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace mv {
namespace {

struct Member {
  std::string_view path;
  int64_t mtime;
};

// /a/x (10), /c/x (20), /b/x (30): stored oldest first, not in path order.
const std::vector<Member> kAbc = {{"/a/x", 10}, {"/c/x", 20}, {"/b/x", 30}};

// Both hex digits are letters, so the upper and lower case spellings of the digest differ and the
// pin cases can tell whether case matters. digest_hex writes the same byte as text; change the two
// together.
constexpr uint8_t kDigestByte = 0xAB;
// 32 bytes at two digits each give 64 characters, the length a pin's hash needs to count.
std::string digest_hex(bool upper) {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += upper ? "AB" : "ab";
  return hex;
}

// Replaces every "HEX" in the text with the group's digest in upper case, and "hex63" with
// 63 of its digits.
std::string with_digest(std::string text) {
  // Searching from the start each time still ends, because the inserted text holds only the
  // letters A and B and cannot form a new "HEX".
  for (size_t at; (at = text.find("HEX")) != std::string::npos;) {
    text.replace(at, 3, digest_hex(true));
  }
  // find tells case apart, so the loop above leaves this marker alone. substr(1) drops one of the
  // 64 digits and leaves 63, one short of a full hash.
  for (size_t at; (at = text.find("hex63")) != std::string::npos;) {
    text.replace(at, 5, digest_hex(false).substr(1));
  }
  return text;
}

Error parse(json::Reader& reader, std::string_view text, KeepSpec& spec) {
  return reader.read(text, [&](json::Value& root) { return parse_keep_spec(root, spec); });
}

// One byte per member, '1' where the flag is set.
std::string flags(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += b ? '1' : '0';
  return out;
}

std::string locked_flags(std::span<const KeeperEntry> entries) {
  std::string out;
  for (const KeeperEntry& e : entries) out += e.locked ? '1' : '0';
  return out;
}

// The rows also fix what goes before what: a pin beats prefer_under, prefer_under beats the
// fallback order, and a by_type rule that matches replaces the top-level lists instead of adding
// to them.
TEST(ChooseKeeper, Table) {
  const struct {
    const char* what;
    // Listed oldest first: without rules it is the first member that stays, and on equal times or
    // path lengths the earlier one wins too.
    std::vector<Member> members;
    const char* keep;                       // the KeepSpec as JSON
    std::vector<std::string_view> protect;  // the user's protected locations
    const char* keeper;                     // null: none
    // A locked copy stays whatever the order picks. With /a protected in kAbc the flags are "100",
    // the order then picks /c/x (20) from the two left, and only /b/x (30) becomes a target,
    // "001".
    const char* locked;
    // A 0 does not always mean locked or keeper: with deletion limited to /b, /a/x is the keeper
    // and /c/x is neither locked nor a target, because it lies outside the folder where copies may
    // go.
    const char* targets;
  } cases[] = {
      {"no rules: the oldest", kAbc, "{}", {}, "/a/x", "000", "011"},
      {"newest", kAbc, R"({"fallback":"newest"})", {}, "/b/x", "000", "110"},
      {"newest, equal times keep the earlier",
       {{"/a/x", 10}, {"/c/x", 30}, {"/b/x", 30}},
       R"({"fallback":"newest"})",
       {},
       "/c/x",
       "000",
       "101"},
      {"shortest path",
       {{"/long/name/x", 1}, {"/s/x", 2}},
       R"({"fallback":"shortest_path"})",
       {},
       "/s/x",
       "00",
       "10"},
      {"shortest path, equal lengths keep the earlier",
       {{"/p/x", 1}, {"/q/x", 2}},
       R"({"fallback":"shortest_path"})",
       {},
       "/p/x",
       "00",
       "01"},
      {"the first preferred folder holding a copy decides",
       kAbc,
       R"({"prefer_under":["/c","/b"]})",
       {},
       "/c/x",
       "000",
       "101"},
      {"a preferred folder holding no copy is passed over",
       kAbc,
       R"({"prefer_under":["/z","/b"]})",
       {},
       "/b/x",
       "000",
       "110"},
      {"a trailing slash is ignored",
       kAbc,
       R"({"prefer_under":["/b/"]})",
       {},
       "/b/x",
       "000",
       "110"},
      {"a sibling sharing the prefix is not under the folder",
       {{"/bx/y", 1}, {"/b/y", 2}},
       R"({"prefer_under":["/b"]})",
       {},
       "/b/y",
       "00",
       "10"},
      {"avoided copies are passed over",
       kAbc,
       R"({"avoid_under":["/a"]})",
       {},
       "/c/x",
       "000",
       "101"},
      {"everything avoided: as without avoid",
       kAbc,
       R"({"avoid_under":["/"]})",
       {},
       "/a/x",
       "000",
       "011"},
      {"a protected copy is kept besides the order's pick",
       kAbc,
       "{}",
       {"/a"},
       "/c/x",
       "100",
       "001"},
      {"every copy protected: member 0, no targets",
       kAbc,
       "{}",
       {"/a", "/b", "/c"},
       "/a/x",
       "111",
       "000"},
      {"a protected copy can be the preferred keeper",
       kAbc,
       R"({"prefer_under":["/b"]})",
       {"/b"},
       "/b/x",
       "001",
       "110"},
      {"deletion restricted: the first copy outside is reported",
       kAbc,
       R"({"delete_only_under":["/b"]})",
       {},
       "/a/x",
       "000",
       "001"},
      {"deletion restricted to /: the order applies",
       kAbc,
       R"({"delete_only_under":["/"],"fallback":"newest"})",
       {},
       "/b/x",
       "000",
       "110"},
      {"a preferred keeper and a restriction",
       kAbc,
       R"({"prefer_under":["/b"],"delete_only_under":["/a","/c"]})",
       {},
       "/b/x",
       "000",
       "110"},
      {"a pin with the hash in upper case",
       kAbc,
       R"({"pins":[{"hash":"HEX","path":"/c/x"}]})",
       {},
       "/c/x",
       "000",
       "101"},
      {"a pin beats a preferred folder",
       kAbc,
       R"({"prefer_under":["/b"],"pins":[{"hash":"HEX","path":"/c/x"}]})",
       {},
       "/c/x",
       "000",
       "101"},
      {"a pin with 63 digits is ignored",
       kAbc,
       R"({"pins":[{"hash":"hex63","path":"/c/x"}]})",
       {},
       "/a/x",
       "000",
       "011"},
      {"a pin of another group is ignored",
       kAbc,
       R"({"pins":[{"hash":"0000000000000000000000000000000000000000000000000000000000000000","path":"/c/x"}]})",
       {},
       "/a/x",
       "000",
       "011"},
      {"a pin naming no member is passed over for the next",
       kAbc,
       R"({"pins":[{"hash":"HEX","path":"/z/x"},{"hash":"HEX","path":"/b/x"}]})",
       {},
       "/b/x",
       "000",
       "110"},
      {"the group's pins keep their list order among the pins of other groups",
       kAbc,
       R"({"pins":[{"hash":"1111111111111111111111111111111111111111111111111111111111111111","path":"/a/x"},)"
       R"({"hash":"HEX","path":"/z/x"},)"
       R"({"hash":"0000000000000000000000000000000000000000000000000000000000000000","path":"/b/x"},)"
       R"({"hash":"aBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaBaB","path":"/c/x"},)"
       R"({"hash":"HEX","path":"/b/x"}]})",
       {},
       "/c/x",
       "000",
       "101"},
      {"a pin of 64 characters that are not all hex digits is ignored",
       kAbc,
       R"({"pins":[{"hash":"gBABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB","path":"/c/x"}]})",
       {},
       "/a/x",
       "000",
       "011"},
      {"a pin names a path the way answers show it",
       {{"/b/x", 1}, {"/a/\xff", 2}},
       R"({"pins":[{"hash":"HEX","path":"/a/\uFFFD"}]})",
       {},
       "/a/\xff",
       "00",
       "10"},
      {"a by-type rule replaces the top level",
       {{"/a/IMG.JPG", 1}, {"/c/IMG.JPG", 2}, {"/b/IMG.JPG", 3}},
       R"({"prefer_under":["/c"],"by_type":[{"ext":".jpg","prefer_under":["/b"]}]})",
       {},
       "/b/IMG.JPG",
       "000",
       "110"},
      {"a matching rule's empty lists mean no preference",
       {{"/a/IMG.JPG", 1}, {"/c/IMG.JPG", 2}},
       R"({"prefer_under":["/c"],"by_type":[{"ext":".jpg"}]})",
       {},
       "/a/IMG.JPG",
       "00",
       "01"},
      {"a rule without the dot never matches",
       {{"/a/IMG.JPG", 1}, {"/c/IMG.JPG", 2}},
       R"({"prefer_under":["/c"],"by_type":[{"ext":"jpg","prefer_under":["/a"]}]})",
       {},
       "/c/IMG.JPG",
       "00",
       "10"},
      {"an empty ext rule takes a dot name",
       {{"/a/.profile", 1}, {"/b/.profile", 2}},
       R"({"by_type":[{"ext":".profile"},{"ext":"","fallback":"newest"}]})",
       {},
       "/b/.profile",
       "00",
       "10"},
      {"an empty ext rule takes a name without extension",
       {{"/a/Makefile", 1}, {"/b/Makefile", 2}},
       R"({"by_type":[{"ext":"","fallback":"newest"}]})",
       {},
       "/b/Makefile",
       "00",
       "10"},
      {"the first member's extension picks the rule",
       {{"/a/x.gz", 1}, {"/b/x.jpg", 2}},
       R"({"by_type":[{"ext":".jpg","fallback":"newest"}]})",
       {},
       "/a/x.gz",
       "00",
       "01"},
      {"no live members", {}, R"({"pins":[{"hash":"HEX","path":"/a/x"}]})", {}, nullptr, "", ""},
  };

  uint8_t digest[32];
  // Pins written with "HEX" in the table must match this digest, so it is filled with the byte
  // that digest_hex spells out.
  std::memset(digest, kDigestByte, sizeof digest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHandle handle;
    // Must come before choose_keeper, which gets the protected folders only through the handle. An
    // ASSERT leaves the whole test, so a failure here also skips the later cases.
    ASSERT_TRUE(handle.protect.apply_protected_locations(c.protect, heap()).ok());
    json::Reader reader;
    KeepSpec spec;
    const std::string text = with_digest(c.keep);
    ASSERT_EQ(parse(reader, text, spec), Error::None);
    std::vector<MemberView> members;
    for (const Member& m : c.members) {
      // size() is read before the new element goes in, so the members are numbered 0, 1, 2 in
      // group order.
      members.push_back({m.path, m.mtime, static_cast<uint32_t>(members.size()), 0});
    }

    Result<KeeperChoice> choice = choose_keeper(handle, spec, digest, members);
    ASSERT_TRUE(choice.ok());
    // Only the case with an empty group gets here. Its pin has the right hash but no member to
    // name, and that must be a successful call without a keeper, not an error.
    if (c.keeper == nullptr) {
      EXPECT_FALSE(choice->keeper.has_value());
    } else {
      ASSERT_TRUE(choice->keeper.has_value());
      EXPECT_EQ(choice->members[*choice->keeper].path, c.keeper);
    }
    EXPECT_EQ(locked_flags(choice->members), c.locked);
    EXPECT_EQ(flags(choice->targets), c.targets);
    // Whatever the rules, at least one copy survives.
    if (!members.empty()) {
      // For three members the ruled-out string is "111". An empty group has to be left out, since
      // both sides would be empty strings and compare equal.
      EXPECT_NE(flags(choice->targets), std::string(members.size(), '1'));
    }
  }
}

// The interface's default avoided folders for the home folder /home/u.
constexpr const char* kDefaultAvoid =
    R"({"avoid_under":["/home/u/Downloads","/home/u/Desktop","/tmp"]})";

// Ranks copies by where they lie before the fallback order applies. In the rows, ordinary folders
// come first, then avoided ones, then caches, then /tmp: a download in an avoided folder with time
// 20 beats a cached copy with time 10. Time decides only among copies of the best rank present.
// prefer_under can override the ranking, as when the preferred folder itself lies in a cache.
TEST(ChooseKeeper, CopiesInCachesAndTmpAreKeptLast) {
  const struct {
    const char* what;
    std::vector<Member> members;
    // A by_type rule brings its own avoided folders into the ranking. In the .iso case only
    // Desktop is avoided, so the Downloads copy (10) wins although the top level avoids Downloads
    // and the rule asks for the newest.
    const char* keep;
    // "/var/cache/u/" makes that folder rank as a cache, while "/home/u", the home folder itself,
    // must not turn every file below it into a cached copy.
    const char* xdg_cache_home;  // null: unset
    const char* keeper;
    // Not simply the reverse of targets. With deletion limited to /tmp, the cached copy is
    // reported as the keeper because it lies outside, yet kept is "00" and targets "10".
    const char* kept;
    const char* targets;
  } cases[] = {
      {"a download over its cached installer",
       {{"/home/u/.cache/installers/setup.bin", 10}, {"/home/u/Downloads/setup.bin", 20}},
       kDefaultAvoid, nullptr, "/home/u/Downloads/setup.bin", "01", "10"},
      {"a film over its older copy in a cache",
       {{"/home/u/.cache/media-server/film.mkv", 10}, {"/home/u/Media/Films/film.mkv", 20}},
       kDefaultAvoid, nullptr, "/home/u/Media/Films/film.mkv", "01", "10"},
      {"a film over a copy of the same time in a cache",
       {{"/home/u/.cache/media-server/film.mkv", 10}, {"/home/u/Media/Films/film.mkv", 10}},
       kDefaultAvoid, nullptr, "/home/u/Media/Films/film.mkv", "01", "10"},
      {"newest among the copies outside caches",
       {{"/home/u/Media/a/f", 10}, {"/home/u/Media/b/f", 20}, {"/home/u/.npm/f", 30}},
       R"({"fallback":"newest"})", nullptr, "/home/u/Media/b/f", "010", "101"},
      {"a cache over /tmp",
       {{"/tmp/x/f", 10}, {"/home/u/.cache/f", 20}},
       "{}", nullptr, "/home/u/.cache/f", "01", "10"},
      {"all copies in caches: the order among the best placed",
       {{"/tmp/.cache/f", 5}, {"/home/u/.npm/f", 10}, {"/srv/Library/Caches/f", 20}},
       kDefaultAvoid, nullptr, "/home/u/.npm/f", "010", "101"},
      {"cache folders named inside their parent",
       {{"/home/u/.cargo/registry/x", 10}, {"/home/u/.gradle/caches/x", 15},
        {"/home/u/.pnpm-store/x", 17}, {"/home/u/src/x", 20}},
       "{}", nullptr, "/home/u/src/x", "0001", "1110"},
      {"a cache's name elsewhere, or a file's, is no cache",
       {{"/home/u/registry/x", 10}, {"/home/u/a/.cache", 15}, {"/home/u/b/x", 20}},
       "{}", nullptr, "/home/u/registry/x", "100", "011"},
      {"a preferred folder deciding only through a .cache is passed over",
       {{"/home/u/Media/.cache/thumb.jpg", 10}, {"/home/u/Pictures/thumb.jpg", 20},
        {"/home/u/Other/thumb.jpg", 30}},
       R"({"prefer_under":["/home/u/Media","/home/u/Pictures"]})", nullptr,
       "/home/u/Pictures/thumb.jpg", "010", "101"},
      {"a preferred folder keeps its copy outside its .cache",
       {{"/home/u/.cache/f", 10}, {"/home/u/Media/.cache/f", 15}, {"/home/u/Media/f", 20}},
       R"({"prefer_under":["/home/u"]})", nullptr, "/home/u/Media/f", "001", "110"},
      {"a preferred folder decides through a .cache when every copy is in one",
       {{"/home/u/.cache/f", 10}, {"/home/u/Media/.cache/f", 20}},
       R"({"prefer_under":["/home/u/Media"]})", nullptr, "/home/u/Media/.cache/f", "01", "10"},
      {"a preferred folder inside a cache decides",
       {{"/home/u/src/f", 10}, {"/home/u/.cache/app/f", 20}},
       R"({"prefer_under":["/home/u/.cache/app/"]})", nullptr, "/home/u/.cache/app/f", "01",
       "10"},
      {"a type rule ranks with its own avoided folders",
       {{"/home/u/Downloads/x.iso", 10}, {"/home/u/Desktop/x.iso", 15},
        {"/home/u/.cache/i/x.iso", 20}},
       R"({"avoid_under":["/home/u/Downloads"],)"
       R"("by_type":[{"ext":".iso","avoid_under":["/home/u/Desktop"],"fallback":"newest"}]})",
       nullptr, "/home/u/Downloads/x.iso", "100", "011"},
      {"deletion restricted to Media, the other copy in a cache: Media's first copy stays",
       {{"/home/u/.cache/ms/film.mkv", 5}, {"/home/u/Media/a/film.mkv", 10},
        {"/home/u/Media/b/film.mkv", 20}},
       R"({"avoid_under":["/home/u/Downloads"],"delete_only_under":["/home/u/Media"]})", nullptr,
       "/home/u/Media/a/film.mkv", "010", "001"},
      {"deletion restricted to /tmp, the other copy in a cache: the cache's is reported",
       {{"/tmp/x/f", 10}, {"/home/u/.cache/f", 20}},
       R"({"avoid_under":["/home/u/Downloads","/home/u/Desktop","/tmp"],)"
       R"("delete_only_under":["/tmp"]})",
       nullptr, "/home/u/.cache/f", "00", "10"},
      {"the user's cache folder ranks as a cache",
       {{"/var/cache/u/app/f", 10}, {"/home/u/Media/f", 20}},
       "{}", "/var/cache/u/", "/home/u/Media/f", "01", "10"},
      {"XDG_CACHE_HOME set to the home folder: the home's .cache instead",
       {{"/home/u/.cache/f", 5}, {"/home/u/Media/f", 10}, {"/srv/f", 20}},
       "{}", "/home/u", "/home/u/Media/f", "010", "101"},
  };

  uint8_t digest[32] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHandle handle;
    install_home_folder(handle, "/home/u");
    install_user_cache_folder(handle, c.xdg_cache_home);
    json::Reader reader;
    KeepSpec spec;
    ASSERT_EQ(parse(reader, c.keep, spec), Error::None);
    std::vector<MemberView> members;
    for (const Member& m : c.members) {
      members.push_back({m.path, m.mtime, static_cast<uint32_t>(members.size()), 0});
    }

    Result<KeeperChoice> choice = choose_keeper(handle, spec, digest, members);
    ASSERT_TRUE(choice.ok());
    ASSERT_TRUE(choice->keeper.has_value());
    EXPECT_EQ(choice->members[*choice->keeper].path, c.keeper);
    EXPECT_EQ(flags(choice->keep), c.kept);
    EXPECT_EQ(flags(choice->targets), c.targets);
  }
}

// choose_keeper builds its entries in a list owned by the handle, so going from group to group
// needs no new storage once the list has grown.
TEST(ChooseKeeper, ReusesTheHandleListsFromGroupToGroup) {
  StoreHandle handle;
  KeepSpec spec;
  uint8_t digest[32] = {};
  std::vector<MemberView> big;
  for (uint32_t i = 0; i < 120; ++i) big.push_back({"/a/x", i, i, 0});
  ASSERT_TRUE(choose_keeper(handle, spec, digest, big).ok());
  // Taken after the large group, since growing the list can move its storage.
  const KeeperEntry* storage = handle.keeper_entries.data();

  // The first member has the later time, 5 against 1, and is still the one expected to stay. The
  // default order goes by position in the group and does not compare times, so callers have to
  // pass members oldest first.
  std::vector<MemberView> small = {{"/b/x", 5, 0, 0}, {"/c/x", 1, 1, 0}};
  Result<KeeperChoice> choice = choose_keeper(handle, spec, digest, small);
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(handle.keeper_entries.data(), storage);
  EXPECT_EQ(choice->members.size(), 2u);
  EXPECT_EQ(flags(choice->keep), "10");
  EXPECT_EQ(flags(choice->targets), "01");
}

// Also mixes in keys the rules do not know, "x" in a pin and "other" at the top, whose nested
// values have to be skipped whole for the keys after them to be read.
TEST(ParseKeepSpec, ReadsEveryKeyInAnyOrder) {
  json::Reader reader;
  KeepSpec spec;
  ASSERT_EQ(parse(reader,
                  R"({"delete_only_under":["/d"],"pins":[{"path":"/p","hash":"ab","x":[{}]}],
                      "by_type":[{"fallback":"newest","ext":".jpg","avoid_under":["/t"]}],
                      "fallback":"shortest_path","avoid_under":["/v"],"other":{"a":[1]},
                      "prefer_under":["/u","/w"]})",
                  spec),
            Error::None);
  EXPECT_EQ(spec.prefer_under, (FolderList{"/u", "/w"}));
  EXPECT_EQ(spec.avoid_under, (FolderList{"/v"}));
  EXPECT_EQ(spec.fallback, KeepOrder::shortest_path);
  EXPECT_EQ(spec.delete_only_under, (FolderList{"/d"}));
  ASSERT_EQ(spec.pins.size(), 1u);
  // Two digits are accepted here. The length and digits of a hash matter only in choose_keeper,
  // which passes over a pin that cannot match.
  EXPECT_EQ(spec.pins[0].hash, "ab");
  EXPECT_EQ(spec.pins[0].path, "/p");
  ASSERT_EQ(spec.by_type.size(), 1u);
  EXPECT_EQ(spec.by_type[0].ext, ".jpg");
  // A list left out of a type rule stays empty and is not filled from the top level, which has /u
  // and /w.
  EXPECT_TRUE(spec.by_type[0].prefer_under.empty());
  EXPECT_EQ(spec.by_type[0].avoid_under, (FolderList{"/t"}));
  EXPECT_EQ(spec.by_type[0].fallback, KeepOrder::newest);
}

// Covers four kinds of refusal: a required key left out (ext in a type rule, hash or path in a
// pin), a value of the wrong JSON type, an unknown order name, and a key given twice, even with
// equal values. Order names are case-sensitive, so "Oldest" is refused.
TEST(ParseKeepSpec, RefusesMalformedRules) {
  const struct {
    const char* text;
    Error error;
  } cases[] = {
      {R"({"by_type":[{"prefer_under":["/b"]}]})", Error::MissingField},
      {R"({"pins":[{"path":"/a"}]})", Error::MissingField},
      {R"({"pins":[{"hash":"ab"}]})", Error::MissingField},
      {R"({"pins":[["ab","/a"]]})", Error::UnexpectedToken},
      {R"({"fallback":"Oldest"})", Error::InvalidEnumTag},
      {R"({"fallback":1})", Error::UnexpectedToken},
      {R"({"by_type":[{"ext":".a","fallback":"largest"}]})", Error::InvalidEnumTag},
      {R"({"prefer_under":"/a"})", Error::UnexpectedToken},
      {R"({"avoid_under":null})", Error::UnexpectedToken},
      {R"({"delete_only_under":[1]})", Error::UnexpectedToken},
      {R"({"pins":{}})", Error::UnexpectedToken},
      {R"({"prefer_under":[],"prefer_under":[]})", Error::DuplicateField},
      {R"({"by_type":[{"ext":"","ext":""}]})", Error::DuplicateField},
  };
  for (const auto& c : cases) {
    json::Reader reader;
    KeepSpec spec;
    EXPECT_EQ(parse(reader, c.text, spec), c.error) << c.text;
  }
}

}  // namespace
}  // namespace mv
