/*
 * Pins the request reader, the response writer and the frame assembler to exact outcomes. The
 * reader is driven by a table that pairs each text with either the parsed request or the full
 * error description, position included. The writer is compared with complete reply texts, so a
 * change in member order, spacing or escaping shows up. The assembler is fed whole frames, single
 * bytes and bare headers, and is judged by its state, the bytes it took and the size of its
 * buffer.
 */
#include "apps/desktop/bridge/json_rpc.h"

#include <gtest/gtest.h>

#include "apps/desktop/bridge/frame.h"

namespace kitewharf::bridge {
namespace {

TEST(JsonRpcRequestReader, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "id method" or the error description
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","extra":{"deep":[1,2]}})", "7 ping"},
      {R"(["2.0",5,"ping"])", "5 ping"},
      {R"(["2.0",5,"search",{"query":"x"}])", "5 search"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"} )", "18446744073709551615 ping"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "missing field `id` at line 1 column 33"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       "invalid type: null, expected u64 at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":"1","method":"ping"})",
       "invalid type: string, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
       "invalid type: floating point `2.0`, expected a string at line 1 column 14"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", "duplicate field `id` at line 1 column 28"},
      {R"(["2.0",5])", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {R"(["2.0",5,"ping",null,1])",
       "invalid length 5, expected struct JsonRpcRequest with 4 elements at line 1 column 23"},
      {R"("ping")", "invalid type: string, expected struct JsonRpcRequest at line 1 column 6"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)", "trailing characters at line 1 column 41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = read_json_rpc_request(c.text);
    // Success and failure are folded into one string, so a case that should fail but parses shows
    // its id and method in the mismatch.
    EXPECT_EQ(request ? std::to_string(request->id) + " " + request->method : request.error(), c.want);
  }
  // 200 nested arrays go past the nesting limit of 128. Only the start of the description is
  // compared, so the position after it is left open.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read_json_rpc_request(deep).error().rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonRpcResponseWriter, CompactWithMembersInOrder) {
  EXPECT_EQ(write_json_rpc_response(rpc_error_response(3, kInvalidRequest, "a \"q\" \\ \n\t\x01 é")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"a \"q\" \\ \n\t\u0001 é"}})");
  // Keys are given as b, a, c and come out sorted. 1.0 keeps its fraction, and a null member is
  // written, not left out.
  EXPECT_EQ(
      write_json_rpc_response(rpc_result_response(9, nlohmann::json{{"b", 1.0}, {"a", nullptr}, {"c", 0.5}})),
      R"({"jsonrpc":"2.0","id":9,"result":{"a":null,"b":1.0,"c":0.5}})");
  // A text that is not UTF-8 cannot be written: the payload is empty.
  EXPECT_EQ(write_json_rpc_response(rpc_result_response(1, "\xFF")), "");
}

TEST(FrameAssembler, GrowsWithWhatArrivesAndChecksTheLengthFirst) {
  const std::string frame = encode_frame("hello, bridge");
  FrameAssembler bytewise(kMaxFrameBytes);
  // One byte per call splits both the length header and the payload across calls, so the assembler
  // has to carry its progress from one feed to the next.
  for (const char c : frame) {
    bytewise.feed(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
  }
  ASSERT_EQ(bytewise.state(), FrameAssembler::State::Complete);
  EXPECT_EQ(bytewise.payload(), "hello, bridge");

  // Two frames arrive in one buffer. The first has no payload, so it is complete after its 4
  // header bytes; feed returns 4 and leaves the second frame to the caller.
  const std::string two = encode_frame("") + encode_frame("x");
  FrameAssembler empty(8);
  EXPECT_EQ(empty.feed(std::span(reinterpret_cast<const std::uint8_t*>(two.data()), two.size())), 4u);
  EXPECT_EQ(empty.state(), FrameAssembler::State::Complete);

  // 4 MiB declared, 10 bytes sent: the buffer holds far less than the declared size.
  const auto header = frame_header(kMaxFrameBytes);
  FrameAssembler big(kMaxFrameBytes);
  big.feed(header);
  const std::string ten(10, 'a');
  big.feed(std::span(reinterpret_cast<const std::uint8_t*>(ten.data()), ten.size()));
  EXPECT_EQ(big.state(), FrameAssembler::State::NeedMore);
  // Bounds the capacity and not the size, since memory reserved from the declared length alone
  // would show up only there.
  EXPECT_LE(big.payload().capacity(), 128u * 1024);

  // One byte over the limit is refused from the 4 header bytes alone, before any payload is sent.
  FrameAssembler limited(kMaxAuthFrameBytes);
  const auto over = frame_header(kMaxAuthFrameBytes + 1);
  EXPECT_EQ(limited.feed(over), 4u);
  EXPECT_EQ(limited.state(), FrameAssembler::State::TooLarge);
}

}  // namespace
}  // namespace kitewharf::bridge
