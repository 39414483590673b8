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
