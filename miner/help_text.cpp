#include "miner/help_text.h"

HelpPlatform this_help_platform() {
#ifdef _WIN32
  return HelpPlatform::Windows;
#else
  return HelpPlatform::Posix;
#endif
}

namespace {

// Columns a piece of text takes: one a character (UTF-8 continuation bytes
// take none). The help's own texts hold no wide characters.
size_t columns(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The first `count` columns of a word.
std::string_view first_columns(std::string_view word, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(word[i]) & 0xc0) != 0x80) {
      if (seen == count) return word.substr(0, i);
      ++seen;
    }
  }
  return word;
}

// One line of text (no line feed in it) folded; `indent` is what the first
// output line begins with, and becomes `rest_indent` once it is written.
void fold_line(std::string_view line, size_t width, std::string_view& indent, std::string_view rest_indent,
               std::string& out) {
  std::string current(indent);
  size_t used = columns(indent);
  bool empty = true;
  auto emit = [&] {
    if (empty) current.clear();  // no line of blanks alone
    out += current;
    out += '\n';
    indent = rest_indent;
    current.assign(rest_indent);
    used = columns(rest_indent);
    empty = true;
  };
  size_t i = 0;
  while (i < line.size()) {
    // The blanks before a word are kept within a row ("a  b" stays so);
    // a row never begins with them.
    const size_t gap_start = i;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t gap = i - gap_start;
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(i, end - i);
    i = end;
    while (!word.empty()) {
      const size_t blanks = empty ? 0 : gap;
      const size_t need = columns(word) + blanks;
      if (used + need <= width) {
        current.append(blanks, ' ');
        current += word;
        used += need;
        empty = false;
        break;
      }
      if (!empty) {
        emit();
        continue;
      }
      // A word wider than a whole line: as much as fits, the rest below.
      const std::string_view head = first_columns(word, width > used ? width - used : 1);
      current += head;
      word.remove_prefix(head.size());
      empty = false;
      emit();
    }
  }
  if (!empty || line.empty() || out.empty() || current.size() != rest_indent.size()) emit();
}

}  // namespace

std::string fold_words(std::string_view text, size_t width, std::string_view first_indent,
                       std::string_view rest_indent) {
  std::string out;
  std::string_view indent = first_indent;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    fold_line(line, width, indent, rest_indent, out);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

HelpText& HelpText::synopsis(std::string_view program, std::string_view words) {
  const std::string first = "usage: " + std::string(program) + " ";
  // Continuation lines start under the first option, unless the name is so
  // long that too little room would be left.
  const size_t hang = first.size() <= width_ / 3 ? first.size() : 8;
  const std::string rest(hang, ' ');
  // A bracketed group ("[--nodes URL,URL,...]") is folded as one word.
  std::string kept(words);
  int depth = 0;
  for (char& c : kept) {
    if (c == '[' || c == '(') ++depth;
    if (c == ']' || c == ')') --depth;
    if (c == ' ' && depth > 0) c = '\x01';
  }
  std::string folded = fold_words(kept, width_, first, rest);
  for (char& c : folded) {
    if (c == '\x01') c = ' ';
  }
  text_ += folded;
  return *this;
}

HelpText& HelpText::paragraph(std::string_view text) {
  text_ += fold_words(text, width_, "", "");
  return *this;
}

HelpText& HelpText::line(std::string_view text) {
  text_ += text;
  text_ += '\n';
  return *this;
}

HelpText& HelpText::blank() {
  text_ += '\n';
  return *this;
}

HelpText& HelpText::heading(std::string_view title) {
  text_ += title;
  text_ += '\n';
  return *this;
}

HelpText& HelpText::row(std::string_view term, std::string_view description) {
  const std::string lead = "  " + std::string(term);
  const std::string under(column_, ' ');
  if (lead.size() + 2 > column_) {  // at least two blanks between term and text
    text_ += lead;
    text_ += '\n';
    text_ += fold_words(description, width_, under, under);
  } else {
    const std::string first = lead + std::string(column_ - lead.size(), ' ');
    text_ += fold_words(description, width_, first, under);
  }
  return *this;
}

std::string manual_pointer(std::string_view page, HelpPlatform platform) {
  if (platform == HelpPlatform::Windows) {
    return "The whole manual: README-windows.txt, next to " + std::string(page) + ".exe.";
  }
  return "The whole manual: man " + std::string(page);
}

std::string program_base_name(std::string_view argv0) {
  const size_t slash = argv0.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name.empty()) return "velquor-miner";
  return std::string(name);
}
