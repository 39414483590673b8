// Node text on the console: control characters become visible escapes,
// everything else prints as it came.
#include "net/console_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConsoleText, ControlCharactersAreEscapedOtherBytesKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain https://node.example/x?y=1 ~", "plain https://node.example/x?y=1 ~"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {std::string("nul\0after", 9), "nul\\x00after"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 text stays
      {"c1 \xc2\x9b" "2J", "c1 \\xc2\\x9b2J"},                    // CSI in its UTF-8 form
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},                         // 0xC2 starting a printable
      {"lone \xc2", "lone \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_text(c.in), c.out) << c.out;
}

}  // namespace
