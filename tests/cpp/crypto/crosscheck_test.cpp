// Envelopes sealed here open with an independent implementation (Python's
// hashlib and `cryptography`), and envelopes it builds open here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto_support.hpp"

namespace vorn::crypto {
namespace {

using namespace vorn::crypto::testing;
using nlohmann::json;

// Exit status the script uses to say the cryptography package is missing; the test then skips
// instead of failing.
constexpr int kSkipExit = 77;

struct ScriptRun {
  int exit_code = -1;
  std::string output;
};

// Passes the request to the Python script through temporary files named after the process id, so
// that concurrent test processes do not share them. It returns the script's exit status and output
// and removes both files afterwards. exit_code stays -1 when the shell did not exit normally.
ScriptRun run_crosscheck(const json& request) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto stem = "vorn_crosscheck_" + std::to_string(::getpid());
  const auto in_path = dir / (stem + ".in.json");
  const auto out_path = dir / (stem + ".out.json");
  std::ofstream(in_path) << request.dump();
  const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/cpp/crypto/crosscheck.py";
  const std::string command = "python3 '" + script + "' < '" + in_path.string() + "' > '" + out_path.string() + "'";
  const int status = std::system(command.c_str());
  ScriptRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream text;
  text << std::ifstream(out_path).rdbuf();
  run.output = text.str();
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  return run;
}

TEST(CrossCheck, EnvelopesOpenWithAnIndependentImplementationBothWays) {
  // std::system returns nonzero when python3 cannot start, and the test then skips instead of
  // failing.
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";

  const Bytes password = bytes("shared room password \xc3\xa9");
  // This is the full password derivation, so the master key the script prints can be compared
  // against it.
  const auto master = MasterKey::derive(password);
  auto sending = SendingKey::create(*master);
  ASSERT_TRUE(sending.ok());

  const Bytes user_data = bytes("user data from C++");
  const Bytes message = bytes("a message");
  const Bytes datagram = audio_datagram();
  auto sealed_user_data = seal_user_data(&*sending, user_data);
  auto sealed_message = seal_message(&*sending, message);
  (void)seal_message(&*sending, message);  // the second message carries counter 2
  // Messages keep their own counter: this third message carries 3, while the user data and the
  // datagram each carry 1.
  auto sealed_message2 = seal_message(&*sending, message);
  auto sealed_datagram = seal_datagram(&*sending, datagram);
  ASSERT_TRUE(sealed_user_data.ok() && sealed_message.ok() && sealed_message2.ok() && sealed_datagram.ok());

  const ScriptRun run = run_crosscheck({{"password", hex(password)},
                                        {"user_data", hex(*sealed_user_data)},
                                        {"message", hex(*sealed_message2)},
                                        {"datagram", hex(*sealed_datagram)}});
  if (run.exit_code == kSkipExit) GTEST_SKIP() << "python3 lacks the cryptography package";
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const json reply = json::parse(run.output);

  // The script derives the master key from the same password on its own.
  EXPECT_EQ(reply["master_key"], hex(master->bytes()));
  const json& opened = reply["opened"];
  EXPECT_EQ(opened["user_data"], hex(user_data));
  EXPECT_EQ(opened["user_data_counter"], 1);
  EXPECT_EQ(opened["message"], hex(message));
  EXPECT_EQ(opened["message_counter"], 3);
  EXPECT_EQ(opened["datagram"], hex(datagram));
  EXPECT_EQ(opened["datagram_counter"], 1);

  // The other way round: the Python peer's envelopes open here.
  const json& built = reply["built"];
  // Opening the user data first establishes the Python peer under the shared master key, and the
  // status check confirms this before the message and the datagram are opened.
  PeerRecords receiver(master);
  // An arbitrary id under which the receiver records the Python peer.
  constexpr PeerId kPython = 42;
  auto got_user_data = open_user_data(receiver, kPython, unhex(built["user_data"].get<std::string>()));
  ASSERT_TRUE(got_user_data.ok()) << error_of(got_user_data);
  EXPECT_EQ(hex(*got_user_data), built["user_data_plain"]);
  EXPECT_EQ(receiver.status(kPython), PeerStatus::Encrypted);
  auto got_message = open_message(receiver, kPython, unhex(built["message"].get<std::string>()));
  ASSERT_TRUE(got_message.ok()) << error_of(got_message);
  EXPECT_EQ(hex(*got_message), built["message_plain"]);
  auto got_datagram = open_datagram(receiver, kPython, unhex(built["datagram"].get<std::string>()));
  ASSERT_TRUE(got_datagram.ok()) << error_of(got_datagram);
  EXPECT_EQ(hex(*got_datagram), built["datagram_plain"]);
}

}  // namespace
}  // namespace vorn::crypto
