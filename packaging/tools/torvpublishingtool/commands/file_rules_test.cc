/*
 * Tests how exclusion and file-attribute rules are built from a config and then used to decide
 * whether a path is included and which attribute expressions it matches. Some tests write real
 * files under a scratch folder and pass the config through ProcessZebConfigFilePaths first; others
 * build rules straight from hand-made configs or fill FileRules by hand. A group of tests checks
 * that matching through the compiled sets gives the same answers as trying each expression alone,
 * using ScopedSetsOutOfMemoryForTesting to force the one-by-one route. The rest check the reported
 * events, the folder patterns and the attribute names.
 */
#include "packaging/tools/torvpublishingtool/commands/file_rules.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/types/optional.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

constexpr FileAttributeValue kSkipUpdate =
    FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE;
constexpr FileAttributeValue kModifiedOnDevice =
    FileAttribute::FILE_ATTRIBUTE_MODIFIED_ON_DEVICE;

// Fills the same identifier field that AddFileAttributeRule reads, relative_file_path, even when
// the identifier is a folder, an expression or an absolute path.
FileAttribute Attribute(absl::string_view identifier,
                        FileAttributeValue value) {
  return FileAttribute()
      .WithFileIdentifierRelativeFilePath(identifier)
      .WithAttribute(value);
}

// The rules of `config` after its paths were processed, as the command
// builds them.
absl::StatusOr<FileRules> ProcessAndBuild(ZebTorvPublishingConfig& config) {
  // The config's launch executable is set to "game.exe" before the paths are processed, because
  // none of the test configs sets one.
  config.launch_command.mutable_executable_file_identifier()
      ->set_relative_file_path("game.exe");
  const absl::Status processed = ProcessZebConfigFilePaths(config);
  // A failed path processing is passed back as the status, so the caller's ASSERT prints its
  // events instead of rules built from unprocessed paths.
  if (!processed.ok()) return processed;
  return BuildFileRules(config);
}

TEST(BuildFileRulesTest, ExclusionsExcludeWhatTheyName) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  // The files must exist under the root folder, because only a rule that names an existing file or
  // folder is kept as a path; "v1x0/x.dat" exists so that the quoted "v1.0" can be shown not to
  // match it.
  for (const char* file :
       {"secret.txt", "bin/notes.txt", "data/x.bin", "logs/a.txt",
        "Game (Demo)/x.dat", "a(b/x.dat", "v1.0/x.dat", "v1x0/x.dat"}) {
    WriteNestedFile(dir, std::string("game/") + file);
  }
  ZebTorvPublishingConfig config;
  config.root_folder_path = root;
  // Each kind of rule appears once: a "./" prefix with a backslash, a backslash separator, an
  // absolute path below the root, a folder, folder names holding regex metacharacters, and one
  // real expression.
  config.exclusions = {".\\secret.txt", "bin\\notes.txt", root + "/data/x.bin",
                       "./logs",        "Game (Demo)",    "a(b",
                       "v1.0",          ".*\\.pdb"};
  const absl::StatusOr<FileRules> rules = ProcessAndBuild(config);
  ASSERT_TRUE(rules.ok()) << ::testing::PrintToString(EventsOf(rules.status()));

  struct Case {
    std::string relative;
    bool included;
  };
  const Case cases[] = {
      {"secret.txt", false},
      {"secret.txt.bak", true},
      {"bin/notes.txt", false},
      {"data/x.bin", false},
      {"logs/a.txt", false},
      {"logs/deep/b.txt", false},
      {"logs", true},
      {"Game (Demo)/x.dat", false},
      {"Game Demo/x.dat", true},
      {"a(b/x.dat", false},
      {"v1.0/x.dat", false},
      // A "." in a folder's name is no wildcard.
      {"v1x0/x.dat", true},
      {"bin/game.pdb", false},
      {"bin/game.exe", true},
  };
  // This uses the overload that takes the exclusions directly, so only the hash set and the
  // expressions in turn are tested here, not the compiled set.
  for (const Case& c : cases) {
    EXPECT_EQ(
        IsIncludedInBundle(c.relative, root + "/" + c.relative,
                           rules->excluded_files, rules->excluded_regexes),
        c.included)
        << c.relative;
  }
}

TEST(BuildFileRulesTest, ExpressionsMatchTheRelativeOrTheFullPath) {
  FileRules rules;
  // The hand-made rules hold only this expression, which can match nothing but a full path: the
  // first call is excluded through "/games/", the second is not.
  rules.excluded_regexes.push_back(std::make_unique<RE2>("/games/.*/x\\.bin"));
  EXPECT_FALSE(IsIncludedInBundle("data/x.bin", "/games/g/data/x.bin",
                                  rules.excluded_files,
                                  rules.excluded_regexes));
  EXPECT_TRUE(IsIncludedInBundle("data/x.bin", "/other/g/data/x.bin",
                                 rules.excluded_files, rules.excluded_regexes));
}

// Each expression below fully matches only one form of a path: the
// root-relative one, or the full one (a relative path never starts with "/"
// nor holds the root folder's name). Both forms must count, whether the
// rules match through their sets or, when a set runs out of memory, each
// expression in turn.
TEST(BuildFileRulesTest, ExpressionsMatchEitherFormOnBothRoutes) {
  // No files are written, so every rule has to be classified as an expression; the sets are
  // asserted non-null so that the first route really goes through them.
  constexpr absl::string_view kRoot = "/games/lantern";
  ZebTorvPublishingConfig config;
  config.root_folder_path = std::string(kRoot);
  config.exclusions = {"/games/lantern/logs/.*\\.txt", "saves/.*\\.bak"};
  config.file_attributes = {Attribute(".*/lantern/bin/.*\\.dll", kSkipUpdate),
                            Attribute("config/.*\\.ini", kModifiedOnDevice),
                            Attribute("bin/[^/]*", kModifiedOnDevice)};
  const absl::StatusOr<FileRules> rules = BuildFileRules(config);
  ASSERT_TRUE(rules.ok()) << ::testing::PrintToString(EventsOf(rules.status()));
  ASSERT_NE(rules->excluded_set, nullptr);
  ASSERT_NE(rules->attribute_set, nullptr);

  struct Case {
    const char* relative;
    bool included;
    std::vector<size_t> attributes;
  };
  const Case cases[] = {
      // Excluded by the relative path, by the full one, or not at all.
      {"saves/slot.bak", false, {}},
      {"logs/a.txt", false, {}},
      {"docs/logs/a.txt", true, {}},
      // Given attributes by the relative path, by the full one, by both at
      // once, or none.
      {"config/user.ini", true, {1}},
      {"bin/plugins/x.dll", true, {0}},
      {"bin/x.dll", true, {0, 2}},
      {"tools/bin/x.dll", true, {}},
  };
  struct Route {
    const char* name;
    bool set_out_of_memory;
  };
  for (const Route& route : {Route{"through the sets", false},
                             Route{"each expression in turn", true}}) {
    SCOPED_TRACE(route.name);
    // The guard is created inside the loop, so its destructor clears the flag at the end of each
    // route; the first route runs with the sets and the second without them.
    absl::optional<ScopedSetsOutOfMemoryForTesting> out_of_memory;
    if (route.set_out_of_memory) out_of_memory.emplace();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.relative);
      const std::string full = absl::StrCat(kRoot, "/", c.relative);
      EXPECT_EQ(IsIncludedInBundle(c.relative, full, *rules), c.included);
      EXPECT_EQ(MatchingAttributeRegexes(c.relative, full, *rules),
                c.attributes);
    }
  }
}

TEST(BuildFileRulesTest, AttributeRulesByKind) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/config/user.ini");
  WriteNestedFile(dir, "game/Saves (old)/slot.sav");
  ZebTorvPublishingConfig config;
  config.root_folder_path = root;
  config.file_attributes = {Attribute("config\\user.ini", kSkipUpdate),
                            Attribute("./config/user.ini", kSkipUpdate),
                            Attribute("Saves (old)\\", kSkipUpdate),
                            Attribute("cache/.*", kModifiedOnDevice)};
  const absl::StatusOr<FileRules> rules = ProcessAndBuild(config);
  ASSERT_TRUE(rules.ok()) << ::testing::PrintToString(EventsOf(rules.status()));

  // The same attribute twice is no conflict.
  EXPECT_THAT(rules->attribute_by_file,
              UnorderedElementsAre(Pair("config/user.ini", kSkipUpdate)));
  // The duplicate file identifier adds nothing here, so only the folder rule and the expression
  // remain, in config order at indexes 0 and 1.
  ASSERT_EQ(rules->attribute_regexes.size(), 2);
  // The identifier written with a trailing backslash ends up as the quoted folder name followed by
  // "/.*", with its space and parentheses escaped.
  EXPECT_EQ(rules->attribute_regexes[0].first->pattern(),
            "Saves\\ \\(old\\)/.*");
  EXPECT_EQ(rules->attribute_regexes[0].second, kSkipUpdate);
  EXPECT_TRUE(RE2::FullMatch("Saves (old)/slot.sav",
                             *rules->attribute_regexes[0].first));
  EXPECT_EQ(rules->attribute_regexes[1].first->pattern(), "cache/.*");
  EXPECT_EQ(rules->attribute_regexes[1].second, kModifiedOnDevice);
}

// The rules match a path against all their expressions at once; that must
// say what trying each expression alone, anchored at both ends, says.
TEST(BuildFileRulesTest, MatchingAllExpressionsAtOnceAgreesWithEachAlone) {
  // The patterns include alternations, explicit "^" and "$" anchors and patterns that can match
  // the empty string. These check that the set's ANCHOR_BOTH behaves the same as RE2::FullMatch on
  // each expression.
  const std::vector<std::string> patterns = {
      ".*\\.pdb", "a|b",     "^bin/.*$", "(x|y)/z", ".*/tmp_[^/]*",
      "data/.*",  "[a-c]+", "/games/.*/x\\.bin",     "c?"};
  // These hand-made rules are the reference, matched one expression at a time; `built` holds the
  // same patterns compiled into sets by BuildFileRules.
  FileRules rules;
  for (const std::string& pattern : patterns) {
    rules.excluded_regexes.push_back(std::make_unique<RE2>(pattern));
  }
  ZebTorvPublishingConfig config;
  config.exclusions = patterns;
  for (const std::string& pattern : patterns) {
    // The attribute rules reuse the exclusion patterns in the same order, so an index into
    // rules.excluded_regexes is also the expected index into built->attribute_regexes.
    config.file_attributes.push_back(Attribute(pattern, kSkipUpdate));
  }
  const absl::StatusOr<FileRules> built = BuildFileRules(config);
  ASSERT_TRUE(built.ok());
  ASSERT_NE(built->excluded_set, nullptr);
  ASSERT_NE(built->attribute_set, nullptr);

  // The paths include an empty path, an uppercase letter, an embedded newline and a byte that is
  // not valid UTF-8. A set and a single expression could disagree on cases like these.
  const std::vector<std::string> paths = {
      "a",        "b",          "ab",           "c",
      "",         "bin/x.pdb",  "bin/game.exe", "x/z",
      "xy/z",     "q/x/z",      "d/tmp_1",      "d/tmp_1/e",
      "data/f",   "data",       "abcabc",       "/games/g/data/x.bin",
      "x\\.bin", "A",          "a\nb",        "bin/\xff.pdb"};
  for (const std::string& relative : paths) {
    // Each path is tried with its full form equal to the relative one and with it placed under
    // "/games/g/", so that both the relative-path and the full-path matches are exercised.
    for (const std::string& full : {relative, "/games/g/" + relative}) {
      SCOPED_TRACE(relative + " / " + full);
      EXPECT_EQ(IsIncludedInBundle(relative, full, *built),
                IsIncludedInBundle(relative, full, rules.excluded_files,
                                   rules.excluded_regexes));
      std::vector<size_t> each;
      for (size_t i = 0; i < patterns.size(); ++i) {
        const RE2& regex = *rules.excluded_regexes[i];
        if (RE2::FullMatch(relative, regex) || RE2::FullMatch(full, regex)) {
          each.push_back(i);
        }
      }
      EXPECT_EQ(MatchingAttributeRegexes(relative, full, *built), each);
    }
  }
}

TEST(BuildFileRulesTest, ReportsEveryBadRule) {
  const file_testing::ScratchDir dir;
  WriteNestedFile(dir, "config/user.ini");
  const std::string absolute = WriteNestedFile(dir, "data/x.bin");
  ZebTorvPublishingConfig config;
  // No ProcessAndBuild here: the raw identifiers go straight to BuildFileRules, so it has to
  // report the absolute path and the empty identifier itself.
  config.root_folder_path = dir.path();
  config.exclusions = {"", "*.bak"};
  // As they would stand without the path processing before.
  config.file_attributes = {Attribute("config/user.ini", kSkipUpdate),
                            Attribute("config/user.ini", kModifiedOnDevice),
                            Attribute(absolute, kSkipUpdate),
                            Attribute("", kSkipUpdate),
                            Attribute("*.sav", kSkipUpdate)};

  // The events come in rule order, exclusions before attributes, as BuildFileRules adds them;
  // every bad rule is reported, not only the first. The conflicting pair is named in ascending
  // order, not config order, and the first SKIP_UPDATE entry stays.
  EXPECT_THAT(
      EventsOf(BuildFileRules(config).status()),
      ElementsAre(
          RecordedEvent{EventCode::INTERNAL_EMPTY_FILE_EXCLUSION, {}},
          RecordedEvent{EventCode::INVALID_FILE_EXCLUSION,
                        {{"FILE_EXCLUSION", "*.bak"}}},
          RecordedEvent{EventCode::FILE_MATCHES_MULTIPLE_ATTRIBUTES,
                        {{"FILE_PATH", "config/user.ini"},
                         {"MATCHES", "MODIFIED_ON_DEVICE, SKIP_UPDATE"}}},
          RecordedEvent{EventCode::INTERNAL_ABSOLUTE_PATH_ERROR,
                        {{"PATH", absolute},
                         {"DETAIL",
                          "Absolute path found in file attributes list after "
                          "validation."}}},
          RecordedEvent{EventCode::INTERNAL_EMPTY_FILE_ATTRIBUTE, {}},
          RecordedEvent{EventCode::INVALID_ATTRIBUTE_FILE_IDENTIFIER,
                        {{"FILE_IDENTIFIER", "*.sav"}}}));
}

TEST(DirectoryToRegexTest, QuotesTheFolderName) {
  struct Case {
    const char* directory;
    const char* pattern;
  };
  // QuoteMeta escapes "/" inside the name as well, as "bin\\/v1\\.0" shows. Only one trailing "/"
  // is stripped before "/.*" is added, and the empty folder becomes ".*".
  const Case cases[] = {
      {"logs", "logs/.*"}, {"logs/", "logs/.*"},
      {"a(b", "a\\(b/.*"}, {"bin/v1.0", "bin\\/v1\\.0/.*"},
      {"", ".*"},
  };
  for (const Case& c : cases) {
    const absl::StatusOr<std::unique_ptr<RE2>> regex =
        DirectoryToRegex(c.directory);
    ASSERT_TRUE(regex.ok()) << c.directory;
    EXPECT_EQ((*regex)->pattern(), c.pattern);
  }
}

TEST(FileAttributeNameTest, DropsThePrefix) {
  EXPECT_EQ(FileAttributeName(kSkipUpdate), "SKIP_UPDATE");
  EXPECT_EQ(FileAttributeName(kModifiedOnDevice), "MODIFIED_ON_DEVICE");
  // The prefix is dropped for the unspecified value too, not only for the named attributes.
  EXPECT_EQ(FileAttributeName(FileAttribute::FILE_ATTRIBUTE_UNSPECIFIED),
            "UNSPECIFIED");
}

}  // namespace
}  // namespace torv_kestrane_packaging
