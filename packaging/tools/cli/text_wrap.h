// The text layer of command-line help: word wrapping to a width with
// indentation, paragraph formatting that leaves indented blocks alone, and
// the first sentence of a description.
//
//   WrapAndJoin("a long description ...", {.width = 70,
//                                          .first_line_indent = 8,
//                                          .indent = 8});
//
// Widths and lengths count bytes: a character of several UTF-8 bytes takes
// as many columns as it has bytes. Every line a function here joins ends in
// a line feed.
#ifndef PACKAGING_TOOLS_CLI_TEXT_WRAP_H_
#define PACKAGING_TOOLS_CLI_TEXT_WRAP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

struct WrapOptions {
  // The longest line, indentation included. A single word may exceed it.
  int32_t width = 76;
  // Spaces that begin the first line.
  int32_t first_line_indent = 0;
  // Spaces that begin every later line.
  int32_t indent = 0;
};

// The words of `text` (split at tab, line feed, vertical tab, form feed,
// carriage return and space) joined by single spaces into lines of at most
// `options.width` bytes, without line feeds. Words are never broken: one
// that does not fit starts a new line, and one longer than the room after
// the indentation stands alone on its line. When `first_line_indent` is
// above 0 and the first word does not fit behind it, the first line holds
// only the indentation. A text without words gives no line, or one line of
// `first_line_indent` spaces when that is above 0.
std::vector<std::string> WrapText(absl::string_view text,
                                  const WrapOptions& options);

// The lines of WrapText, each ended by a line feed; "" when there are none.
std::string WrapAndJoin(absl::string_view text, const WrapOptions& options);

// `text` cut into paragraphs at blank lines (lines of ASCII whitespace
// only), each paragraph wrapped with `options` unless it is preformatted,
// the paragraphs separated by one empty line. Each paragraph ends with a
// line feed; a text without paragraphs gives "".
std::string FormatParagraphs(absl::string_view text,
                             const WrapOptions& options);

// Whether every line of `paragraph` that is not all whitespace begins with
// a space or a tab: an indented block, such as an example command line,
// which keeps its line breaks and spaces.
bool IsPreformatted(absl::string_view paragraph);

// The first sentence of `text`: from the start of the first line that holds
// a sentence end up to and including that end (a lowercase ASCII letter,
// then ".", "!" or "?", then optionally a quote, followed by whitespace or
// the end of the text). The whole text when it holds no sentence end.
std::string FirstSentence(absl::string_view text);

// A delimiter for absl::StrSplit that matches the next blank line, its line
// feed included (the last line of the text may lack one). Pieces between
// blank lines are paragraphs that keep the line feeds of their lines.
class BlankLineDelimiter {
 public:
  absl::string_view Find(absl::string_view text, size_t pos) const;
};

// A delimiter for absl::StrSplit that matches the empty text just after the
// next line feed, so that the pieces are lines that keep their line feeds.
class LineDelimiter {
 public:
  absl::string_view Find(absl::string_view text, size_t pos) const;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_CLI_TEXT_WRAP_H_
