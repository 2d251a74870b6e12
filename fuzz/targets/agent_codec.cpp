// The agent protocol's codec: one frame as the socket delivers it, each message decoder, and
// the encoders' inverse (what decodes re-encodes to the same message).
#include <cstdint>

#include "fuzz_support.hpp"
#include "ssh/agent.hpp"

using namespace brivex::ssh;
using namespace brivex::ssh::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = brivex::fuzz::as_text(data, size);

  if (auto length = decode_frame_length(text.substr(0, 4)); length) {
    FUZZ_CHECK(*length >= 1 && *length <= kMaxMessageLength);
  }
  auto frame = decode_frame(text);
  if (frame) FUZZ_CHECK(encode_frame(*frame) == text);

  // Every decoder over the frame's message, or over the input as a body of each type.
  std::vector<Message> messages;
  if (frame) messages.push_back(*frame);
  if (size > 0) messages.push_back(Message{data[0], std::string{text.substr(1)}});
  for (const auto& message : messages) {
    if (decode_request_identities(message)) FUZZ_CHECK(message == encode_request_identities());
    if (auto identities = decode_identities_answer(message)) {
      for (const auto& identity : *identities) {
        FUZZ_CHECK(PublicKey::is_known_algorithm(identity.key.algorithm()));
      }
      auto again = decode_identities_answer(encode_identities_answer(*identities));
      FUZZ_CHECK(again.has_value() && *again == *identities);
    }
    if (auto request = decode_sign_request(message)) {
      FUZZ_CHECK(encode_sign_request(*request) == message);
    }
    if (auto signature = decode_sign_response(message)) {
      FUZZ_CHECK(!signature->algorithm.empty());
      FUZZ_CHECK(encode_sign_response(*signature) == message);
    }
    if (auto signature = parse_signature(message.body)) {
      FUZZ_CHECK(!signature->algorithm.empty() && signature->blob == message.body);
    }
  }
  const auto flags = rsa_sign_flags(text);
  FUZZ_CHECK(flags == 0 || flags == kRsaSha2_256 || flags == kRsaSha2_512);
  return 0;
}
