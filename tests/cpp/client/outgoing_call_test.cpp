#include "client_lib/room/outgoing_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/codec/writer.hpp"

namespace vorn::client {
namespace {

constexpr size_t kLimit = codec::kMaxRoomMessageSize;

// A hello of the size a small room has, with `user_data` bytes of user data.
size_t small_hello(size_t user_data) { return 200 + user_data; }

// A SendMessage whose text message packs to exactly `packed` bytes (a str32).
std::string message_packing_to(size_t packed) {
  return R"({"SendMessage":{"message":")" + std::string(packed - 5, 'm') + R"("}})";
}

// The encoded size of a SendMessage call whose payload is `payload` bytes,
// nothing beyond the limit.
std::optional<size_t> call_size(size_t payload) {
  std::vector<uint8_t> out;
  codec::Call call{codec::SendMessage{{}, codec::UserData::from_bytes(std::vector<uint8_t>(payload))}};
  if (!codec::encode(call, out)) return std::nullopt;
  return out.size();
}

TEST(ReadCall, ReadsOneCallAndPacksItsPayload) {
  auto call = read_call(R"({"SendMessage":{"message":{"text":"hi"}}})", Sealing{}, small_hello);
  ASSERT_TRUE(call) << call.error().message();
  const auto& send = std::get<codec::SendMessage>(call->value);
  ASSERT_TRUE(send.message.bytes());
  EXPECT_EQ(*send.message.bytes(), (std::vector<uint8_t>{0x81, 0xa4, 't', 'e', 'x', 't', 0xa2, 'h', 'i'}));

  call = read_call(R"({"ChangeSelf":{"user_data":"x","tags":["a"]}})", Sealing{}, small_hello);
  ASSERT_TRUE(call) << call.error().message();
  const auto& change = std::get<codec::ChangeSelf>(call->value).change;
  EXPECT_EQ(*change.user_data->bytes(), (std::vector<uint8_t>{0xa1, 'x'}));
  EXPECT_EQ(change.tags, (std::vector<std::string>{"a"}));
}

TEST(ReadCall, RefusesWhatIsNoCallWithoutQuotingItsValues) {
  struct Case {
    std::string json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"Nope":{}})",
       "invalid rpc format: unknown variant `Nope`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, "
       "`SendMessage`"},
      {R"("hello")", "invalid rpc format: invalid type: string, expected enum Call"},
      {R"({"SendMessage":"secret"})", "invalid rpc format: invalid type: string, expected struct variant Call::SendMessage"},
      {R"({"SendMessage":{}})", "invalid rpc format: missing field `message`"},
      {R"({"Ping":{"id":"secret"}})", "invalid rpc format: invalid type: string, expected u32"},
      {R"({"Ping":{"id":4294967296}})", "invalid rpc format: invalid value: integer out of range, expected u32"},
      {R"({"SendMessage":{"message":1,"peer_ids":["secret"]}})",
       "invalid rpc format: invalid type: string, expected u32"},
      {R"({"Ping":{"id":1},"SendMessage":{"message":1}})",
       "invalid rpc format: invalid type: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto call = read_call(c.json, Sealing{}, small_hello);
    ASSERT_FALSE(call) << c.json;
    EXPECT_EQ(call.error().message(), c.message) << c.json;
  }
}

TEST(ReadCall, RefusesCallsOverTheRoomMessageLimitOncePackedAndSealed) {
  // The largest payload that fits without a cipher (the call around it
  // takes 37 bytes), and one byte more.
  const size_t fits = kLimit - 37;
  ASSERT_EQ(call_size(fits), kLimit);
  ASSERT_EQ(call_size(fits + 1), std::nullopt);

  EXPECT_TRUE(read_call(message_packing_to(fits), Sealing{}, small_hello));
  auto over = read_call(message_packing_to(fits + 1), Sealing{}, small_hello);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "invalid rpc format: message of 1048577 bytes exceeds the limit of 1048576 bytes once packed and sealed");
  // Sealing adds its envelope: what fits in the clear may not fit sealed.
  EXPECT_FALSE(read_call(message_packing_to(fits), Sealing::cipher(), small_hello));
  EXPECT_TRUE(read_call(message_packing_to(fits - Sealing::cipher().message_overhead), Sealing::cipher(), small_hello));

  std::vector<codec::ChannelMaskEntry> masks(kLimit / 8, codec::ChannelMaskEntry{7, ~ChannelMask{0}});
  EXPECT_FALSE(check_call_size(codec::Call{codec::SetChannelMasks{masks, true}}, Sealing{}));
  masks.resize(100);
  EXPECT_TRUE(check_call_size(codec::Call{codec::SetChannelMasks{masks, true}}, Sealing{}));
}

TEST(ReadCall, RefusesUserDataThatWouldMakeTheStoredHelloTooLarge) {
  // The call itself fits, but every later hello would carry the user data
  // beside a long token: no server would ever take it.
  const std::string json = R"({"ChangeSelf":{"user_data":")" + std::string(kLimit - 100, 'u') + R"("}})";
  size_t asked = 0;
  const auto long_token_hello = [&](size_t user_data) {
    asked = user_data;
    return user_data + 4096;
  };
  auto call = read_call(json, Sealing::cipher(), long_token_hello);
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().message().starts_with("invalid rpc format: user data makes the hello ")) << call.error().message();
  EXPECT_EQ(asked, kLimit - 100 + 5 + Sealing::cipher().user_data_overhead);  // packed (str32), then sealed

  EXPECT_TRUE(read_call(R"({"ChangeSelf":{"user_data":"small"}})", Sealing::cipher(), long_token_hello));
}

TEST(HelloSize, IsTheEncodedHelloWithoutTheInternalParameter) {
  codec::HelloRoom hello;
  hello.token = "t";
  hello.user_data = codec::UserData::from_bytes(std::vector<uint8_t>(1000));
  hello.parameters["__internal"] = {{"allow_invalid_certificates", true}};
  codec::HelloRoom sent;
  sent.token = "t";
  sent.user_data = codec::UserData::from_bytes(std::vector<uint8_t>(10));
  std::vector<uint8_t> out;
  ASSERT_TRUE(codec::encode(codec::BidiHello{sent}, out));
  EXPECT_EQ(hello_size(hello, 10), out.size());
}

}  // namespace
}  // namespace vorn::client
