// The password prompt on a real pseudo-terminal.
#include "wallet/password_input.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <string>

using namespace test_support;

namespace {

// In the child: prompts, then reports what it read and whether echo is back on.
int prompt_and_report() {
  const std::string password = prompt_password("Password for wallet 'w': ");
  termios mode{};
  tcgetattr(STDIN_FILENO, &mode);
  std::printf("[read <%s> echo %s]\n", password.c_str(), (mode.c_lflag & ECHO) ? "on" : "off");
  return 0;
}

}  // namespace

TEST(PasswordPrompt, TerminalEchoIsOffWhileReadingAndRestoredAfter) {
  PtyProcess child(prompt_and_report);
  ASSERT_TRUE(child.wait_for("Password for wallet 'w': ")) << child.transcript();
  EXPECT_FALSE(child.echo_enabled());
  child.send("s3cret with spaces \n");
  ASSERT_TRUE(child.wait_for("[read <s3cret with spaces > echo on]")) << child.transcript();
  EXPECT_EQ(child.finish(), 0);

  // Nothing typed is shown; a line break follows the prompt instead.
  const std::string& out = child.transcript();
  const std::string shown = out.substr(0, out.find("[read"));
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(shown, "Password for wallet 'w': \r\n");
}

TEST(PasswordPrompt, EndOfInputGivesAnEmptyPassword) {
  PtyProcess child(prompt_and_report);
  ASSERT_TRUE(child.wait_for("Password for wallet 'w': "));
  child.send("\x04");  // end of input on a terminal
  ASSERT_TRUE(child.wait_for("[read <> echo on]")) << child.transcript();
  EXPECT_EQ(child.finish(), 0);
}

// A prompt that a signal ends (Ctrl-C typed, the terminal hung up, kill)
// leaves the terminal as it found it, and the signal then has its usual
// outcome: the process dies of it, as a shell sees it (130 for Ctrl-C).
TEST(PasswordPrompt, SignalAtThePromptRestoresEchoThenEndsTheProcess) {
  const struct {
    const char* name;
    const char* typed;  // sent to the terminal, or null
    int signal_number;  // sent with kill when nothing is typed
  } cases[] = {
      {"Ctrl-C", "\x03", SIGINT},
      {"SIGTERM", nullptr, SIGTERM},
      {"SIGHUP", nullptr, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess child(prompt_and_report);
    ASSERT_TRUE(child.wait_for("Password for wallet 'w': ")) << child.transcript();
    ASSERT_FALSE(child.echo_enabled());
    child.send("half typed");
    if (c.typed != nullptr) child.send(c.typed);
    else kill(child.pid(), c.signal_number);
    EXPECT_EQ(child.finish(), 128 + c.signal_number) << child.transcript();
    EXPECT_TRUE(child.echo_enabled()) << "echo left off";
    EXPECT_EQ(child.transcript().find("[read"), std::string::npos) << "the prompt returned: " << child.transcript();
  }
}

// With standard input and output redirected (a file, a pipe), the prompt is
// on the controlling terminal and the answer comes from it: the person sees
// it, and nothing of it goes into the redirected output.
TEST(PasswordPrompt, RedirectedStreamsPromptOnTheControllingTerminal) {
  const struct {
    const char* name;
    std::string input;  // standard input's content; the password never comes from it
  } cases[] = {{"input from a pipe", "not the password\n"}, {"input at its end", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child::Options o;
    o.terminal = Terminal::controlling_only;
    o.input = c.input;
    o.function = [] {
      std::printf("before\n");
      const PasswordAnswer answer = ask_password("Password for wallet 'w': ");
      std::printf("[read <%s>%s]\n", answer.text.c_str(), answer.ended ? " ended" : "");
      return 0;
    };
    Child child(o);
    ASSERT_TRUE(child.wait_for_terminal_text("Password for wallet 'w': ", 10s)) << child.terminal_out();
    EXPECT_FALSE(child.echo_enabled());
    child.write_input("密码 pässwörd\n");
    ASSERT_EQ(child.wait_exit(10s), 0) << child.err();
    EXPECT_EQ(child.out(), "before\n[read <密码 pässwörd>]\n");
    // The prompt and one line break on the terminal, nothing typed shown.
    EXPECT_EQ(child.terminal_out(), "Password for wallet 'w': \r\n");
    EXPECT_TRUE(child.echo_enabled());
  }
}

TEST(PasswordPrompt, CtrlCAtTheControllingTerminalRestoresItsEcho) {
  Child::Options o;
  o.terminal = Terminal::controlling_only;
  o.function = [] {
    prompt_password("Password: ");
    std::printf("[returned]\n");
    return 0;
  };
  Child child(o);
  ASSERT_TRUE(child.wait_for_terminal_text("Password: ", 10s));
  ASSERT_FALSE(child.echo_enabled());
  child.write_input("half\x03");
  EXPECT_EQ(child.wait_exit(10s), 128 + SIGINT);
  EXPECT_TRUE(child.echo_enabled()) << "echo left off";
  EXPECT_EQ(child.out(), "");
}

// No terminal at all (a service): the prompt on standard output, the line
// from standard input, and the end of input told apart from an empty line.
TEST(PasswordPrompt, WithoutATerminalStandardInputIsRead) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"pw one\npw two\n", "Password: [<pw one> <pw two>]"},
      {"\n", "Password: [<> ended=0]"},
      {"", "Password: [<> ended=1]"},
      {"no line feed", "Password: [<no line feed> ended=0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Child::Options o;
    o.input = c.input;
    o.function = [two = c.input.find("pw two") != std::string::npos] {
      const PasswordAnswer first = ask_password("Password: ");
      if (two) {
        // Read byte by byte: the second line is left for the second prompt.
        const PasswordAnswer second = ask_password("");
        std::printf("[<%s> <%s>]", first.text.c_str(), second.text.c_str());
      } else {
        std::printf("[<%s> ended=%d]", first.text.c_str(), first.ended ? 1 : 0);
      }
      return 0;
    };
    Child child(o);
    ASSERT_EQ(child.wait_exit(10s), 0);
    EXPECT_EQ(child.out(), c.expected);
  }
}
