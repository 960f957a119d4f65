/*
 * Exercises sealing and opening of messages, user data and datagrams between a sending key and a
 * receiver's peer records, checking exact byte layouts, error texts and replay behaviour. Each
 * test works on a Pair from the support header, and the fixture's SetUp first exchanges user data
 * so the receiver holds an encrypted record for Pair::kSender before any datagram or message is
 * opened. Sealed output is compared as hex against layouts built from envelope::kMagic and
 * kDatagramLead, and failures are compared by the text error_of returns. A successful open takes
 * its counter from the receiver's window, so opening the same envelope twice is a replay, while a
 * failed open must leave the window as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/envelope.hpp"
#include "crypto_support.hpp"

namespace vorn::crypto {
namespace {

using namespace vorn::crypto::testing;

// Byte copies of the header constants, so expected layouts can be assembled with concat and
// compared as hex.
const Bytes kMagic(envelope::kMagic.begin(), envelope::kMagic.end());
const Bytes kLead(envelope::kDatagramLead.begin(), envelope::kDatagramLead.end());

class EnvelopeTest : public ::testing::Test {
 protected:
  // Without this exchange the receiver has no key for the sender, and every sealed datagram or
  // message would fail with the missing-key error.
  void SetUp() override { ASSERT_TRUE(pair.exchange_user_data(bytes("hello")).ok()); }
  Pair pair;
};

TEST_F(EnvelopeTest, EmptyMessageSealsTo28BytesAndOpens) {
  auto sealed = seal_message(&pair.sender, {});
  ASSERT_TRUE(sealed.ok());
  // 28 bytes are the 8-byte magic (12 minus the 4 bytes that follow it), the array and counter
  // bytes, a bin8 header and 16 bytes of ciphertext, which for empty input is only the tag.
  ASSERT_EQ(sealed->size(), 28u);
  EXPECT_EQ(hex(std::span(*sealed).first(12)), hex(concat({kMagic, bytes({0x92, 0x01, 0xC4, 0x10})})));
  auto opened = open_message(pair.receiver, Pair::kSender, *sealed);
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(EnvelopeTest, TenByteUserDataIs72BytesWithSaltAndCounter) {
  Pair fresh;  // no user data sent yet: the first counter
  auto sealed = seal_user_data(&fresh.sender, bytes("0123456789"));
  ASSERT_TRUE(sealed.ok());
  // 72 = 8 magic + 0x93 + C4 20 + a 32-byte salt + counter 01 + C4 1A + 26 bytes, that is the 10
  // plaintext bytes plus the 16-byte tag.
  ASSERT_EQ(sealed->size(), 72u);
  const Bytes salt(fresh.sender.salt().begin(), fresh.sender.salt().end());
  // The 46 compared bytes end just before the ciphertext. The salt sits in the clear so the
  // receiver can derive this sender's key.
  EXPECT_EQ(hex(std::span(*sealed).first(46)),
            hex(concat({kMagic, bytes({0x93, 0xC4, 0x20}), salt, bytes({0x01, 0xC4, 0x1A})})));
  auto opened = open_user_data(fresh.receiver, Pair::kSender, *sealed);
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  EXPECT_EQ(*opened, bytes("0123456789"));
  EXPECT_EQ(fresh.receiver.status(Pair::kSender), PeerStatus::Encrypted);
}

TEST_F(EnvelopeTest, AudioDatagramKeepsPrefixAndHeaderAndOpensBack) {
  const Bytes plain = audio_datagram();
  // seal_dgram is the Pair helper; the expected layout copies the first 5 plaintext bytes (1-byte
  // prefix, kind and media header), then kLead, then counter 1.
  const Bytes sealed = pair.seal_dgram(plain);
  // prefix, kind, media header, then the encrypted content with counter 1
  EXPECT_EQ(hex(std::span(sealed).first(14)),
            hex(concat({std::span(plain).first(5), kLead, bytes({0x01})})));
  EXPECT_EQ(sealed[14], 0xC4);
  EXPECT_EQ(sealed[15], 19 + 16);  // the audio content map plus the tag
  // The bound from sealed_datagram_bound is an upper limit for sizing output buffers, not the
  // exact size.
  EXPECT_LE(sealed.size(), sealed_datagram_bound(plain.size()));
  auto opened = open_datagram(pair.receiver, Pair::kSender, sealed);
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  EXPECT_EQ(*opened, plain);
}

TEST_F(EnvelopeTest, CounterAndBinUseTheirCompactForms) {
  // counter 127 fixint, 128 uint8, 256 uint16, 65536 uint32
  const std::vector<std::pair<uint32_t, Bytes>> forms = {
      {127, bytes({0x7F})}, {128, bytes({0xCC, 0x80})}, {256, bytes({0xCD, 0x01, 0x00})},
      {65536, bytes({0xCE, 0x00, 0x01, 0x00, 0x00})}};
  size_t next = 0;
  // Every message is sealed so the counter advances, but only the counters listed in forms are
  // checked and opened. The loop stops early once all four have been seen.
  for (uint32_t c = 1; c <= 65536 && next < forms.size(); ++c) {
    auto sealed = seal_message(&pair.sender, bytes("m"));
    ASSERT_TRUE(sealed.ok());
    if (c != forms[next].first) continue;
    const Bytes& form = forms[next].second;
    // Offset 9 skips the 8 magic bytes and the array byte, so the counter's encoding starts there.
    EXPECT_EQ(hex(std::span(*sealed).subspan(9, form.size())), hex(form)) << c;
    auto opened = open_message(pair.receiver, Pair::kSender, *sealed);
    EXPECT_TRUE(opened.ok() && *opened == bytes("m")) << c;
    ++next;
  }
  EXPECT_EQ(next, forms.size());

  const Bytes long_message(300, 'x');
  auto sealed = seal_message(&pair.sender, long_message);
  ASSERT_TRUE(sealed.ok());
  // After the loop the counter is 65536, so this seal uses 65537 in its 5-byte uint32 form at
  // offsets 9 to 13 and the bin starts at 14. 300 plaintext bytes plus the 16-byte tag give 316,
  // encoded as C5 01 3C.
  EXPECT_EQ(hex(std::span(*sealed).subspan(14, 3)), "c5013c");  // bin16 of 316
  auto opened = open_message(pair.receiver, Pair::kSender, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, long_message);
}

TEST_F(EnvelopeTest, HeaderOnlyAndSocketDatagramsPassUnchanged) {
  const std::vector<Bytes> unsealed = {
      bytes({0x00, 0x00, 0x05, 0x91, 0x91, 0x03}),            // header-only
      bytes({0x40, 0x07, 0x02, 0x2A, 0x00, 0x00, 'p', 'a'}),  // socket, 2-byte prefix
  };
  for (const Bytes& plain : unsealed) {
    // Header-only and socket datagrams come back byte for byte from both sealing and opening.
    EXPECT_EQ(pair.seal_dgram(plain), plain);
    auto opened = open_datagram(pair.receiver, Pair::kSender, plain);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plain);
  }
  // Nothing was sealed, so no datagram counter was used.
  EXPECT_EQ(pair.sender.counter(Kind::Datagram), 0u);
}

TEST_F(EnvelopeTest, EveryPrefixLengthRoundTripsAndIsNotAuthenticated) {
  const Bytes audio = audio_datagram();
  // body drops the audio datagram's 1-byte prefix so other prefix lengths can be put in front of
  // it.
  const Bytes body(audio.begin() + 1, audio.end());
  // The top two bits of the first byte pick a prefix of 1, 2, 4 or 8 bytes, one case each.
  for (const Bytes& prefix : {bytes({0x3F}), bytes({0x40, 0x01}), bytes({0x80, 0, 0, 2}),
                              bytes({0xC0, 0, 0, 0, 0, 0, 0, 3})}) {
    const Bytes plain = concat({prefix, body});
    Bytes sealed = pair.seal_dgram(plain);
    ASSERT_EQ(hex(std::span(sealed).first(prefix.size())), hex(prefix));
    // The open below still succeeds, which shows the prefix value is outside the authenticated
    // data while its length is not.
    sealed[prefix.size() - 1] ^= 0x01;  // the prefix's value changes, its length does not
    auto opened = open_datagram(pair.receiver, Pair::kSender, sealed);
    ASSERT_TRUE(opened.ok()) << error_of(opened);
    EXPECT_EQ(hex(std::span(*opened).subspan(prefix.size())), hex(body));
  }
}

TEST_F(EnvelopeTest, ChangingAnyAuthenticatedByteFailsAndLeavesTheWindowAlone) {
  const Bytes sealed = pair.seal_dgram(audio_datagram());
  // Byte 0 is the prefix, which is not authenticated, so it is skipped. Every later byte must
  // cause a failure of one of the listed kinds.
  for (size_t i = 1; i < sealed.size(); ++i) {
    Bytes tampered = sealed;
    tampered[i] ^= 0x20;
    auto opened = open_datagram(pair.receiver, Pair::kSender, tampered);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    const CryptoError::Kind kind = opened.error().kind;
    EXPECT_TRUE(kind == CryptoError::Kind::AuthenticationFailed || kind == CryptoError::Kind::InvalidFormat ||
                kind == CryptoError::Kind::UnexpectedEnd || kind == CryptoError::Kind::UnencryptedInEncryptedRoom)
        << "byte " << i << ": " << error_of(opened);
  }
  // Tag and ciphertext changes are authentication failures.
  Bytes tag_changed = sealed;
  // Flipping the last bit changes the tag alone, which fails authentication rather than parsing.
  tag_changed.back() ^= 1;
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, tag_changed)),
            "data authentication failed");
  // None of the failures consumed the counter.
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, sealed).ok());
}

TEST_F(EnvelopeTest, OpeningTwiceIsAReplay) {
  const Bytes datagram = pair.seal_dgram(audio_datagram());
  auto message = seal_message(&pair.sender, bytes("hi"));
  ASSERT_TRUE(message.ok());
  ASSERT_TRUE(open_datagram(pair.receiver, Pair::kSender, datagram).ok());
  ASSERT_TRUE(open_message(pair.receiver, Pair::kSender, *message).ok());
  // Both kinds share this text, and each keeps its own window, as the datagram and the message are
  // rejected separately.
  const std::string replay = "data has been replayed, or is outside of the replay window";
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, datagram)), replay);
  EXPECT_EQ(error_of(open_message(pair.receiver, Pair::kSender, *message)), replay);
}

TEST_F(EnvelopeTest, DatagramsOutOfOrderWithinTheWindowOpen) {
  std::vector<Bytes> sealed;
  for (int i = 0; i < 3; ++i) sealed.push_back(pair.seal_dgram(audio_datagram()));
  // Opening counters 1, 3, 2 in that order succeeds because the window keeps track of values below
  // its highest counter.
  for (int i : {0, 2, 1}) EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, sealed[i]).ok()) << i;
}

TEST_F(EnvelopeTest, KindsThreeAndAboveNeedAMediaHeaderToSeal) {
  // kind 9 with peer 300 and one full position: sealed, opens back
  const Bytes good = bytes({0x00, 0x09, 0xCD, 0x01, 0x2C, 0x91, 0x94, 0x01, 0xFF, 0x10, 0xD0, 0x80, 'r', 'e', 's', 't'});
  const Bytes sealed = pair.seal_dgram(good);
  // The media header of good ends at offset 12, so the lead follows there.
  EXPECT_EQ(hex(std::span(sealed).subspan(12, kLead.size())), hex(kLead));
  auto opened = open_datagram(pair.receiver, Pair::kSender, sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, good);

  const std::vector<std::pair<Bytes, std::string>> bad = {
      {bytes({0x00, 0x05, 0xA1, 'x', 0x90}), "invalid format"},                    // string as peer ID
      {bytes({0x00, 0x05, 0xFF, 0x90}), "invalid format"},                         // negative peer ID
      {bytes({0x00, 0x05, 0x01, 0x91, 0x95, 0, 0, 0, 0, 0}), "invalid format"},    // 5 coordinates
      {bytes({0x00, 0x05, 0x01, 0x91, 0x91, 0xC0}), "invalid format"},             // nil coordinate
      {bytes({0x00, 0x05, 0x01, 0x92, 0x90}), "unexpected end of data"},           // truncated list
      {bytes({0x00, 0x01, 0x01}), "unexpected end of data"},                       // audio without positions
      {bytes({0x00, 0x80, 0x01, 0x90}), "invalid format"},                         // kind byte 0x80
      {bytes({0x00}), "invalid format"},                                           // empty body
      {bytes({0x40}), "unexpected end of data"},                                   // prefix cut short
      {Bytes{}, "unexpected end of data"},
  };
  // seal_datagram parses the prefix, kind and media header before it encrypts anything, so each
  // malformed input is refused with the listed text.
  for (const auto& [input, text] : bad) {
    auto result = seal_datagram(&pair.sender, input);
    ASSERT_FALSE(result.ok()) << hex(input);
    EXPECT_EQ(error_of(result), text) << hex(input);
  }
}

TEST_F(EnvelopeTest, MalformedEnvelopesAreFormatErrors) {
  auto message = seal_message(&pair.sender, bytes("abc"));
  ASSERT_TRUE(message.ok());
  // 0x13 is 19, the 3 plaintext bytes plus the 16-byte tag.
  const Bytes& m = *message;  // magic 92 01 c4 13 ...
  Bytes trailing = m;
  trailing.push_back(0);
  // A bin of 15 bytes is too short to hold a 16-byte tag.
  Bytes short_bin = concat({kMagic, bytes({0x92, 0x01, 0xC4, 0x0F}), Bytes(15, 0)});
  // The counter uses the 8-byte uint64 form (0xCF), which the parser refuses even though the value
  // fits.
  Bytes wide_counter = concat({kMagic, bytes({0x92, 0xCF, 0, 0, 0, 1, 0, 0, 0, 1, 0xC4, 0x10}), Bytes(16, 0)});
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {concat({kMagic, bytes({0x93})}), "invalid format"},
      {concat({kMagic, bytes({0xA1, 'x'})}), "invalid format"},
      {kMagic, "unexpected end of data"},
      {Bytes(m.begin(), m.end() - 1), "unexpected end of data"},
      {trailing, "invalid format"},
      {short_bin, "invalid format"},
      {wide_counter, "invalid format"},
  };
  for (const auto& [input, text] : cases) {
    auto result = open_message(pair.receiver, Pair::kSender, input);
    ASSERT_FALSE(result.ok()) << hex(input);
    EXPECT_EQ(error_of(result), text) << hex(input);
  }
  // open_user_data expects three array items; a two-item array is a format error.
  EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, concat({kMagic, bytes({0x92})}))),
            "invalid format");
  // Datagram receive side: broken kind, body and header.
  const std::vector<std::pair<Bytes, std::string>> datagrams = {
      {bytes({0x00, 0x80}), "invalid format"},
      {bytes({0x00}), "invalid format"},
      {bytes({0x00, 0x01, 0x00}), "unexpected end of data"},
      {Bytes{}, "unexpected end of data"},
  };
  for (const auto& [input, text] : datagrams) {
    auto result = open_datagram(pair.receiver, Pair::kSender, input);
    ASSERT_FALSE(result.ok()) << hex(input);
    EXPECT_EQ(error_of(result), text) << hex(input);
  }
  // A sealed datagram whose bin is followed by a byte.
  Bytes datagram = pair.seal_dgram(audio_datagram());
  // Any byte after the bin is a format error, not a trailing byte to ignore.
  datagram.push_back(0);
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, datagram)), "invalid format");
}

TEST_F(EnvelopeTest, PlainDataFollowsThePeerRecordAndTheOwnKey) {
  // pair.receiver has a master key, open_room below has none, and that decides whether plain data
  // is accepted.
  const Bytes plain = audio_datagram();
  // With a master key a plain datagram is refused...
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, plain)),
            "received unecrypted data in an encrypted room");
  // ...without one it passes.
  PeerRecords open_room;
  auto passed = open_datagram(open_room, Pair::kSender, plain);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, plain);

  // Plain messages need an unencrypted record.
  const std::string missing = "missing peer key to decrypt data";
  EXPECT_EQ(error_of(open_message(open_room, 3, bytes("hi"))), missing);
  // Plain user data from peer 3 creates an unencrypted record, after which plain messages from
  // peer 3 open.
  ASSERT_TRUE(open_user_data(open_room, 3, bytes("ud")).ok());
  EXPECT_TRUE(open_message(open_room, 3, bytes("hi")).ok());
  // A plain message from a peer with an encrypted record is refused with the missing-key text.
  EXPECT_EQ(error_of(open_message(pair.receiver, Pair::kSender, bytes("hi"))), missing);

  // Sealed data from a peer without an established record.
  auto message = seal_message(&pair.sender, bytes("hi"));
  ASSERT_TRUE(message.ok());
  // Peer 8 never sent user data, so it has no key.
  EXPECT_EQ(error_of(open_message(pair.receiver, 8, *message)), missing);
  // An unencrypted record holds no key for a sealed envelope.
  EXPECT_EQ(error_of(open_message(open_room, 3, *message)), missing);
  EXPECT_EQ(error_of(open_datagram(pair.receiver, 8, pair.seal_dgram(plain))), missing);
}

TEST_F(EnvelopeTest, MessagesFromTheServicePassUnchanged) {
  auto message = seal_message(&pair.sender, bytes("x"));
  ASSERT_TRUE(message.ok());
  for (const Bytes& input : {*message, bytes("plain")}) {
    // Peer id 0 is the service, whose messages bypass decryption whether they look sealed or not.
    auto opened = open_message(pair.receiver, 0, input);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, input);
  }
}

TEST_F(EnvelopeTest, WithoutASendingKeySealingCopies) {
  const Bytes data = bytes({0x00, 0x80, 0xFF});  // not even a valid datagram
  using Seal = Result<size_t, CryptoError> (*)(SendingKey*, std::span<const uint8_t>, std::span<uint8_t>);
  // These are the overloads that write into a caller's span and return the count written.
  const Seal seals[] = {&seal_message, &seal_user_data, &seal_datagram};
  for (Seal seal : seals) {
    Bytes out(data.size());
    // With a null key each seal copies the input without parsing it, so even this invalid datagram
    // comes back.
    auto written = seal(nullptr, data, out);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, data.size());
    EXPECT_EQ(out, data);
  }
}

TEST_F(EnvelopeTest, OutputBuffersAtTheBoundSufficeAndBelowAreRefused) {
  const Bytes message = bytes("0123456789");
  // One byte below the message bound is refused before anything is written.
  Bytes out(sealed_message_bound(message.size()) - 1);
  EXPECT_EQ(error_of(seal_message(&pair.sender, message, out)), "output buffer too small");
  // A buffer of the user data bound is enough for sealing user data.
  out.resize(sealed_user_data_bound(message.size()));
  EXPECT_TRUE(seal_user_data(&pair.sender, message, out).ok());

  auto sealed = seal_message(&pair.sender, message);
  ASSERT_TRUE(sealed.ok());
  // Opening needs room for the whole plaintext; one byte short is refused.
  Bytes small(message.size() - 1);
  EXPECT_EQ(error_of(open_message(pair.receiver, Pair::kSender, *sealed, small)), "output buffer too small");
}

TEST_F(EnvelopeTest, NoDecryptedByteSurvivesAFailedOpen) {
  Bytes sealed = pair.seal_dgram(audio_datagram());
  sealed.back() ^= 1;
  // Zero-filled output shows whether any decrypted byte was left behind after the authentication
  // failure.
  Bytes out(sealed.size(), 0);
  ASSERT_FALSE(open_datagram(pair.receiver, Pair::kSender, sealed, out).ok());
  EXPECT_EQ(out, Bytes(sealed.size(), 0));
}


// Opening with the layout a reader of the whole datagram found gives what
// opening by the datagram's own rules gives.
TEST_F(EnvelopeTest, OpeningWithAKnownLayoutMatchesOpeningAlone) {
  const Bytes audio = audio_datagram();  // prefix 1, kind, header [0, [[]]]: ends at 5
  // Prefix length 1 and header end at 5 match the audio datagram, as the comment above says.
  const DatagramLayout layout{1, 5};
  struct Case {
    const char* name;
    Bytes first, second;  // two inputs that open alike: a sealed datagram replays
    DatagramLayout layout;
  };
  // Each sealed case is sealed twice, because opening the first copy would make the second a
  // replay.
  const Case cases[] = {
      {"sealed", pair.seal_dgram(audio), pair.seal_dgram(audio), layout},
      {"header-only, unsealed", bytes({0x00, 0x00, 0x00, 0x90}), bytes({0x00, 0x00, 0x00, 0x90}), DatagramLayout{1, 4}},
      {"plain in an encrypted room", audio, audio, layout},
  };
  for (const auto& c : cases) {
    // The first call opens with the given layout and the second parses the datagram itself. Their
    // results or error texts must agree.
    auto known = open_datagram(pair.receiver, Pair::kSender, c.first, c.layout);
    auto alone = open_datagram(pair.receiver, Pair::kSender, c.second);
    ASSERT_EQ(known.ok(), alone.ok()) << c.name;
    if (known.ok()) {
      EXPECT_EQ(hex(*known), hex(*alone)) << c.name;
    } else {
      EXPECT_EQ(error_of(known), error_of(alone)) << c.name;
    }
  }
  // A layout that does not fit the datagram is refused.
  for (const DatagramLayout bad : {DatagramLayout{1, 1}, DatagramLayout{1, 99}, DatagramLayout{5, 3}}) {
    // Header end at the prefix, past the data, or before the prefix are all format errors.
    EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, audio, bad)), "invalid format");
  }
}

}  // namespace
}  // namespace vorn::crypto
