// The real velquor-miner with --pause-on-battery against the real
// velquor-testnode, its power read from a fixture power-supply tree
// (VELQUOR_POWER_SUPPLY_DIR) that the test flips from mains to battery and
// back: the hash counter stops and starts again, the log, the status lines
// and /1/summary say why, and the user's pause of the API outlasts the
// battery's.
#include "tests/miner/api_client.h"
#include "tests/support/process.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_node.h"
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <termios.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace test_support;
using api_test::request;
using nlohmann::json;

const char kPassword[] = "desk pass 3";
// Ample for a sanitizer build, where the 32 MiB ROM takes several seconds.
constexpr auto kLong = 180s;

int api_port(const std::string& out) {
  const size_t at = out.find("API: http://127.0.0.1:");
  if (at == std::string::npos) return 0;
  return std::atoi(out.c_str() + at + std::strlen("API: http://127.0.0.1:"));
}

json summary(int port) {
  const api_test::Reply r = request(port, "GET", "/1/summary");
  if (r.status != 200) return json();
  return json::parse(r.body, nullptr, false);
}

uint64_t hashes(int port) {
  const json s = summary(port);
  return s.is_object() ? s["hashes_total"].get<uint64_t>() : 0;
}

// Waits until the summary's pause reasons are these.
bool wait_reasons(int port, const json& reasons) {
  for (auto until = std::chrono::steady_clock::now() + kLong; std::chrono::steady_clock::now() < until;) {
    const json s = summary(port);
    if (s.is_object() && s["pause_reasons"] == reasons) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A laptop's supplies as sysfs shows them.
void set_power(const std::string& root, bool battery) {
  std::filesystem::create_directories(root + "/AC");
  std::filesystem::create_directories(root + "/BAT0");
  write_file(root + "/AC/type", "Mains\n");
  write_file(root + "/AC/online", battery ? "0\n" : "1\n");
  write_file(root + "/BAT0/type", "Battery\n");
  write_file(root + "/BAT0/status", battery ? "Discharging\n" : "Charging\n");
}

TEST(DesktopE2e, OnBatteryTheHashCounterStopsAndOnMainsItGoesOn) {
  TempDir dir;
  create_wallet(dir.path(), "desk", kPassword);
  const std::string power = dir / "power_supply";
  set_power(power, false);
  TestNode node({"--http-port", "0", "--target", "2^244"});

  Child::Options o;
  o.argv = {VELQUOR_MINER_EXE, "--wallet", "desk", "--wallet-dir", dir.path(), "--wallet-password-env", "PW",
            "--output", "log", "--nodes", node.http_url(), "--threads", "1", "--api", "127.0.0.1:0",
            "--status-interval", "1", "--pause-on-battery"};
  o.env_set["PW"] = kPassword;
  o.env_set["VELQUOR_POWER_SUPPLY_DIR"] = power;
  Child m(o);
  ASSERT_TRUE(m.wait_for([](const std::string& out) { return api_port(out) != 0; }, kLong)) << m.out() << m.err();
  const int port = api_port(m.out());
  for (auto until = std::chrono::steady_clock::now() + kLong;
       hashes(port) == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_GT(hashes(port), 0u) << m.out() << m.err();
  EXPECT_EQ(summary(port)["pause_reasons"], json::array());

  // Unplugged.
  set_power(power, true);
  ASSERT_TRUE(wait_reasons(port, json::array({"on_battery"}))) << m.out();
  EXPECT_TRUE(m.wait_for_text("paused: on battery -- the workers idle until the machine is on mains power\n", kLong))
      << m.out();
  EXPECT_EQ(summary(port)["paused"], true);
  std::this_thread::sleep_for(1s);  // a batch begun before the pause is counted by now
  const uint64_t on_battery = hashes(port);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(hashes(port), on_battery) << "no hashing on battery";
  EXPECT_TRUE(m.wait_for_text("| paused: on battery | blocks: ", kLong)) << "the status line says why:\n" << m.out();

  // The user pauses too, and resumes: the battery's pause stays, and the
  // answer and the log say so.
  ASSERT_EQ(request(port, "POST", "/1/pause").status, 200);
  EXPECT_EQ(summary(port)["pause_reasons"], json::array({"user", "on_battery"}));
  const api_test::Reply resumed = request(port, "POST", "/1/resume");
  ASSERT_EQ(resumed.status, 200);
  EXPECT_EQ(json::parse(resumed.body)["pause_reasons"], json::array({"on_battery"}));
  EXPECT_TRUE(m.wait_for_text("resumed (API) -- still paused: on battery\n", kLong)) << m.out();
  EXPECT_EQ(hashes(port), on_battery);

  // Paused by the user again; mains power then ends only the battery's pause.
  ASSERT_EQ(request(port, "POST", "/1/pause").status, 200);
  set_power(power, false);
  ASSERT_TRUE(wait_reasons(port, json::array({"user"}))) << m.out();
  EXPECT_TRUE(m.wait_for_text("on mains power again -- still paused: by the user\n", kLong)) << m.out();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hashes(port), on_battery) << "the user's pause holds on mains";

  // The user resumes: hashing goes on.
  ASSERT_EQ(request(port, "POST", "/1/resume").status, 200);
  EXPECT_TRUE(m.wait_for_text("resumed (API)\n", kLong)) << m.out();
  for (auto until = std::chrono::steady_clock::now() + kLong;
       hashes(port) == on_battery && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(hashes(port), on_battery) << m.out();
  EXPECT_EQ(summary(port)["paused"], false);

  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(kLong), 143) << m.err();
}

// On a terminal, started on battery: the workers never start hashing (their
// processor time stays near nothing), r says that it cannot end this pause,
// and p and r on top of it leave it in place.
TEST(DesktopE2e, KeysOnATerminalMeetTheBatteryPause) {
  TempDir dir;
  create_wallet(dir.path(), "desk", kPassword);
  const std::string power = dir / "power_supply";
  set_power(power, true);
  TestNode node({"--http-port", "0", "--target", "2^244"});

  Child::Options o;
  o.argv = {VELQUOR_MINER_EXE, "--wallet", "desk", "--wallet-dir", dir.path(), "--wallet-password-env", "PW",
            "--nodes", node.http_url(), "--threads", "2", "--pause-on-battery"};
  o.env_set["PW"] = kPassword;
  o.env_set["VELQUOR_POWER_SUPPLY_DIR"] = power;
  o.terminal = Terminal::input_output;
  o.columns = 250;  // every message on one row, as the test reads it
  Child m(o);
  ASSERT_TRUE(m.wait_for_text("paused: on battery -- the workers idle until the machine is on mains power", kLong))
      << m.out() << m.err();
  ASSERT_TRUE(m.wait_for_text("hit=", kLong)) << "work arrives while paused:\n" << m.out();
  termios t{};
  ASSERT_TRUE(m.wait_for([&](const std::string&) { return tcgetattr(m.pty_fd(), &t) == 0 && (t.c_lflag & ECHO) == 0; },
                         10s));

  m.wait_for([](const std::string&) { return false; }, 1s);
  const double before = cpu_seconds(m.pid());
  m.wait_for([](const std::string&) { return false; }, 2s);
  // Two hashing threads would use about 4 s of processor time here.
  EXPECT_LT(cpu_seconds(m.pid()) - before, 0.8) << "hashing on battery";

  m.write_input("r");
  EXPECT_TRUE(m.wait_for_text("paused: on battery (key r ends only the pause of key p)", 20s)) << m.out();
  m.write_input("p");
  EXPECT_TRUE(m.wait_for_text("paused (key p) -- press r to resume", 20s)) << m.out();
  m.write_input("r");
  EXPECT_TRUE(m.wait_for_text("resumed (key r) -- still paused: on battery", 20s)) << m.out();

  set_power(power, false);
  EXPECT_TRUE(m.wait_for_text("on mains power again -- mining resumed", kLong)) << m.out();
  EXPECT_TRUE(m.wait_for_text("hashing: ", kLong)) << "the first ROM is built once mining starts:\n" << m.out();
  m.send_signal(SIGTERM);
  EXPECT_EQ(m.wait_exit(kLong), 143) << m.err();
}

}  // namespace
