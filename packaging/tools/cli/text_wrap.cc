/*
 * Refills whitespace-separated words into lines through LineFiller, and cuts text into paragraphs
 * and lines with two custom absl::StrSplit delimiters. FormatParagraphs splits at blank lines,
 * then keeps each preformatted paragraph verbatim or sends it through WrapAndJoin and WrapText.
 * BlankLineDelimiter finds blank lines by walking the text line by line with LineDelimiter.
 */
#include "packaging/tools/cli/text_wrap.h"

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "re2/re2.h"
#include "strings/util.h"

namespace torv_kestrane_packaging {
namespace {

// The empty view at the end of `text`, which tells absl::StrSplit that no
// delimiter is left.
absl::string_view EndOf(absl::string_view text) {
  // absl::StrSplit stops when the returned view starts at text.end(), so both delimiters below
  // report "no match" this way.
  return absl::string_view(text.data() + text.size(), 0);
}

// The line being filled by WrapText and the lines already finished.
class LineFiller {
 public:
  // Keeps a reference, so the filler must not outlive `options`.
  explicit LineFiller(const WrapOptions& options)
      : options_(options), line_(Spaces(options.first_line_indent)) {}

  void Add(absl::string_view word) {
    // A word gets at most one flush, so a word too long even for a fresh line still goes in and
    // stands alone. With width 10, first indent 4 and indent 2, "abcdefghij" needs 4+0+10=14 > 10,
    // so "    " is flushed and the word follows "  ".
    if (!Fits(word)) Flush();
    absl::StrAppend(&line_, separator_, word);
    separator_ = " ";
  }

  std::vector<std::string> Finish() && {
    Flush();
    return std::move(lines_);
  }

 private:
  static std::string Spaces(int32_t count) {
    return std::string(count > 0 ? count : 0, ' ');
  }

  bool Fits(absl::string_view word) const {
    return line_.empty() || line_.size() + separator_.size() + word.size() <=
                                static_cast<size_t>(options_.width);
  }

  void Flush() {
    // An empty line_ is dropped, so with indent 0 a text without words gives no line.
    if (!line_.empty()) lines_.push_back(std::move(line_));
    line_ = Spaces(options_.indent);
    separator_ = "";
  }

  const WrapOptions& options_;
  std::string line_;
  absl::string_view separator_;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> WrapText(absl::string_view text,
                                  const WrapOptions& options) {
  LineFiller filler(options);
  for (absl::string_view word : absl::StrSplit(
           text, absl::ByAnyChar("\t\n\v\f\r "), absl::SkipEmpty())) {
    filler.Add(word);
  }
  return std::move(filler).Finish();
}

std::string WrapAndJoin(absl::string_view text, const WrapOptions& options) {
  const std::vector<std::string> lines = WrapText(text, options);
  if (lines.empty()) return "";
  return absl::StrCat(absl::StrJoin(lines, "\n"), "\n");
}

std::string FormatParagraphs(absl::string_view text,
                             const WrapOptions& options) {
  std::string result;
  absl::string_view separator;
  for (absl::string_view paragraph :
       absl::StrSplit(text, BlankLineDelimiter(), absl::SkipEmpty())) {
    absl::StrAppend(&result, separator,
                    IsPreformatted(paragraph)
                        ? std::string(paragraph)
                        : WrapAndJoin(paragraph, options));
    // A preformatted last paragraph may lack a line feed. Adding it here keeps exactly one empty
    // line between paragraphs once the "\n" separator is added.
    if (!absl::EndsWith(result, "\n")) result += '\n';
    separator = "\n";
  }
  return result;
}

bool IsPreformatted(absl::string_view paragraph) {
  for (absl::string_view line : absl::StrSplit(paragraph, '\n')) {
    if (absl::StripAsciiWhitespace(line).empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') return false;
  }
  return true;
}

std::string FirstSentence(absl::string_view text) {
  // A dot does not match a line feed, so the sentence lies within one line.
  static const RE2* const kSentence =
      new RE2(R"re((.*?[a-z][\.!?]["']?)(\s+|$))re");
  std::string sentence;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *kSentence,
                        &sentence)) {
    return sentence;
  }
  return std::string(text);
}

absl::string_view BlankLineDelimiter::Find(absl::string_view text,
                                           size_t pos) const {
  for (absl::string_view line :
       absl::StrSplit(text.substr(pos), LineDelimiter())) {
    // The blank line is returned with its line feed, so it belongs to neither paragraph. The empty
    // check skips the lone empty piece that splitting an empty remainder gives when pos is at the
    // end.
    if (!line.empty() && IsAllWhitespace(line)) return line;
  }
  return EndOf(text);
}

absl::string_view LineDelimiter::Find(absl::string_view text,
                                      size_t pos) const {
  const size_t line_feed = text.find('\n', pos);
  if (line_feed == absl::string_view::npos) return EndOf(text);
  // The zero-width match after the line feed leaves the line feed in the piece before it. A final
  // line feed puts the match on text.end(), so no empty last piece follows.
  return absl::string_view(text.data() + line_feed + 1, 0);
}

}  // namespace torv_kestrane_packaging
