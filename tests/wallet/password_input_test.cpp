// The password prompt on a real pseudo-terminal.
#include "wallet/password_input.h"

#include "support.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
