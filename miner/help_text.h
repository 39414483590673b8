// The --help text of every program: a synopsis, paragraphs and tables of
// option and description, each folded at word boundaries so that no line is
// wider than the width (80: what a terminal has when nothing says otherwise),
// and the pointer to the whole manual. Adding an option is one row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whose words the help uses: paths, exit statuses and names differ.
enum class HelpPlatform { Posix, Windows };

// The platform this program was built for.
HelpPlatform this_help_platform();

inline constexpr size_t HELP_WIDTH = 80;

// `text` folded at blanks into lines of at most `width` columns; the first
// line begins with `first_indent`, the others with `rest_indent`. A word
// longer than a line is cut. Line feeds in `text` end a line. Every line ends
// in a line feed.
std::string fold_words(std::string_view text, size_t width, std::string_view first_indent,
                       std::string_view rest_indent);

class HelpText {
 public:
  explicit HelpText(size_t width = HELP_WIDTH) : width_(width) {}

  // "usage: PROGRAM WORD WORD ..." folded, the continuation lines indented
  // under the first word after the program.
  HelpText& synopsis(std::string_view program, std::string_view words);
  HelpText& paragraph(std::string_view text);
  // A line as it is (the caller keeps it within the width).
  HelpText& line(std::string_view text);
  HelpText& blank();
  // A heading such as "Options:" on a line of its own.
  HelpText& heading(std::string_view title);
  // One row of a table: the term two columns in, the description in the
  // column `column` (set_column), folded under itself; a term too wide for
  // its column puts the description on the next line.
  HelpText& row(std::string_view term, std::string_view description);
  HelpText& set_column(size_t column) {
    column_ = column;
    return *this;
  }

  const std::string& str() const { return text_; }

 private:
  size_t width_;
  size_t column_ = 24;
  std::string text_;
};

// The last line of a help, without its line feed: where the whole manual is.
std::string manual_pointer(std::string_view page, HelpPlatform platform);

// The program's name as the help shows it: argv[0] without its folders.
std::string program_base_name(std::string_view argv0);
