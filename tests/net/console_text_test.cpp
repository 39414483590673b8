// Node text on the console: control characters become visible escapes,
// everything else prints as it came.
#include "miner/console_text.h"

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
      {"8-bit csi \x9b" "2J \x80 \x9f", "8-bit csi \\x9b2J \\x80 \\x9f"},  // lone C1 bytes
      {"latin-1 caf\xe9", "latin-1 caf\xe9"},                             // other lone bytes stay
      {"abc\xe2\x80\xae" "dcba", "abc\\xe2\\x80\\xaedcba"},                 // U+202E right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9 \\xe2\\x80\\x8f \\xd8\\x9c"},          // isolates, RLM, ALM
      {"dash \xe2\x80\x94 ok", "dash \xe2\x80\x94 ok"},                     // U+2014 next to them stays
  };
  for (const auto& c : cases) EXPECT_EQ(console_text(c.in), c.out) << c.out;
}

}  // namespace

// A node's text is cut before it is printed, whatever its length: at most
// CONSOLE_TEXT_MAX_BYTES of it, escapes included, plus a note of the rest.
TEST(ConsoleText, LongTextIsCutWithANote) {
  const size_t limit = CONSOLE_TEXT_MAX_BYTES;
  EXPECT_EQ(console_text(std::string(limit, 'a')), std::string(limit, 'a'));
  EXPECT_EQ(console_text(std::string(8388608, 'r')), std::string(limit, 'r') + "... (8388352 more bytes)");
  // Escapes grow the shown part at most four times over.
  EXPECT_EQ(console_text(std::string(limit + 1, '\x1b')).size(), 4 * limit + std::string("... (1 more bytes)").size());
  // A UTF-8 character is never split: the euro sign that would straddle the
  // limit goes to the cut part.
  const std::string text = std::string(limit - 1, 'e') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(console_text(text), std::string(limit - 1, 'e') + "... (7 more bytes)");
  const std::string fits = std::string(limit - 3, 'e') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(console_text(fits), std::string(limit - 3, 'e') + "\xe2\x82\xac" + "... (4 more bytes)");
}

// A node URL's password never reaches the console or the API; the rest of
// the URL is shown as given.
TEST(NodeText, APasswordInTheUrlIsReplaced) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://alice:S3cret@host:8080", "http://alice:***@host:8080"},
      {"https://alice:pa:ss@host/path?q=1", "https://alice:***@host/path?q=1"},
      {"https://alice:p@ss@host", "https://alice:***@host"},  // the last @ ends the user part
      {"https://:secret@host", "https://:***@host"},
      {"https://alice@host", "https://alice@host"},  // a user alone is no secret
      {"https://host/a:b@c", "https://host/a:b@c"},   // an @ in the path is no user part
      {"https://host", "https://host"},
      {"host:1@x", "host:1@x"},  // no scheme: not a URL the miner can use anyway
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_password(c.url), c.shown) << c.url;
  EXPECT_EQ(node_text("https://alice:x@evil\x1b[2J"), "https://alice:***@evil\\x1b[2J");
}
