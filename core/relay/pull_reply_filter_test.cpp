// The pull reply filter: the approval list is cut to its bounds, newest first, and every other
// byte of the reply passes unchanged, however the reply is split into chunks.
#include "core/relay/pull_reply_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/records/relay_sync_records.h"

namespace kitewharf::relay {
namespace {

PullReplyLimits roomy() { return {1 << 20, 1 << 20, 100, 1 << 16}; }

// The reply fed in chunks of `step` bytes (0: whole), and what came out; nullopt when refused.
std::optional<std::string> filtered(std::string_view reply, const PullReplyLimits& limits,
                                    std::size_t step = 0, std::size_t* dropped = nullptr) {
  PullReplyFilter filter(limits);
  if (step == 0) step = reply.size() + 1;
  for (std::size_t at = 0; at < reply.size(); at += step) {
    if (!filter.feed(reply.substr(at, step))) return std::nullopt;
  }
  if (dropped != nullptr) *dropped = filter.dropped_approvals();
  return filter.finish();
}

std::string approval(int updated, std::string_view extra = "") {
  return "{\"request_id\":\"r" + std::to_string(updated) + "\",\"updated_at\":" + std::to_string(updated) +
         ",\"payload\":[1,2]" + std::string(extra) + "}";
}

TEST(PullReplyFilter, ARepliesWithinItsBoundsPassesByteForByteInEveryChunking) {
  const std::vector<std::string> replies = {
      R"({"ops":[],"approvals":[)" + approval(3) + "," + approval(1) + R"(],"audits":[{"a":"],["}]})",
      // The array form: the sixth value is the approval list; strings hold brackets and commas.
      R"([{},[],[{"payload":"[,]"}],false,[],[)" + approval(2, R"(,"x":"\"],[")") + "],[]]",
      // Not a list where the approvals stand, an empty list, and white space between tokens.
      R"({"approvals":null})",
      "{ \"approvals\" : [ ] , \"ops\" : [ ] }",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      const auto out = filtered(reply, roomy(), step);
      ASSERT_TRUE(out);
      // White space inside the approval list is dropped; everything else is as sent.
      std::string expected = reply;
      if (reply.front() == '{' && reply.find(" ] ,") != std::string::npos) {
        expected = "{ \"approvals\" : [] , \"ops\" : [ ] }";
      }
      EXPECT_EQ(*out, expected);
    }
  }
}

TEST(PullReplyFilter, OverItsBoundsTheNewestApprovalsStayInReplyOrder) {
  const std::string reply = R"({"approvals":[)" + approval(5) + "," + approval(9) + "," + approval(1) + "," +
                            approval(7) + "," + approval(3) + R"(],"ops":[]})";
  struct Case {
    std::string_view name;
    PullReplyLimits limits;
    std::string kept;
    std::size_t dropped;
  };
  const std::size_t one = approval(1).size();
  const Case cases[] = {
      {"by count", {1 << 20, 1 << 20, 2, 1 << 16}, approval(9) + "," + approval(7), 3},
      {"by bytes", {1 << 20, 1 << 20, 100, 3 * one}, approval(5) + "," + approval(9) + "," + approval(7), 2},
      {"an element larger than the byte bound", {1 << 20, 1 << 20, 100, one - 1}, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t dropped = 0;
    const auto out = filtered(reply, c.limits, 3, &dropped);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"({"approvals":[)" + c.kept + R"(],"ops":[]})");
    EXPECT_EQ(dropped, c.dropped);
  }
}

// An element of share `share` (its request id's first letter tells the share).
std::string of_share(char share, int updated, std::string_view extra = "") {
  return "{\"request_id\":\"" + std::string(1, share) + std::to_string(updated) +
         "\",\"updated_at\":" + std::to_string(updated) + ",\"payload\":[1,2]" + std::string(extra) + "}";
}

TEST(PullReplyFilter, AFloodOfOneShareLeavesEveryOtherShareItsElements) {
  const ApprovalShare share_of = [](std::string_view element) {
    const std::string_view key = "\"request_id\":\"";
    return std::string(1, element.at(element.find(key) + key.size()));
  };
  const std::string big(200, 'x');
  const std::string big_member = R"(,"x":")" + big + "\"";
  struct Case {
    std::string_view name;
    std::vector<std::string> elements;
    PullReplyLimits limits;
    std::string kept;
  };
  const std::size_t small = of_share('a', 1).size();
  const std::string large = of_share('j', 90, big_member);  // fits alone, not beside a small one
  const Case cases[] = {
      {"newer flood after",
       {of_share('a', 1), of_share('j', 90), of_share('j', 91), of_share('j', 92), of_share('j', 93)},
       {1 << 20, 1 << 20, 3, 1 << 16},
       of_share('a', 1) + "," + of_share('j', 92) + "," + of_share('j', 93)},
      {"newer flood before",
       {of_share('j', 90), of_share('j', 91), of_share('j', 92), of_share('b', 2), of_share('a', 1)},
       {1 << 20, 1 << 20, 3, 1 << 16},
       of_share('j', 92) + "," + of_share('b', 2) + "," + of_share('a', 1)},
      {"two floods share alike",
       {of_share('j', 90), of_share('j', 91), of_share('k', 80), of_share('k', 81), of_share('j', 92)},
       {1 << 20, 1 << 20, 2, 1 << 16},
       of_share('k', 81) + "," + of_share('j', 92)},
      {"a large element takes no bytes from a smaller share",
       {of_share('a', 1), large},
       {1 << 20, 1 << 20, 100, large.size() + small - 1},
       of_share('a', 1)},
      {"times above the bound tie, and the earlier one stays",
       {of_share('j', 90), of_share('j', 99), of_share('j', 95)},
       {1 << 20, 1 << 20, 1, 1 << 16, 50},
       of_share('j', 90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list;
    for (const std::string& element : c.elements) list += (list.empty() ? "" : ",") + element;
    PullReplyFilter filter(c.limits, share_of);
    ASSERT_TRUE(filter.feed(R"({"approvals":[)" + list + R"(],"ops":[]})"));
    EXPECT_EQ(filter.finish(), R"({"approvals":[)" + c.kept + R"(],"ops":[]})");
  }
}

TEST(PullReplyFilter, AnEscapedMemberNameIsTheApprovalListToo) {
  const std::string reply = R"({"appr\u006fvals":[)" + approval(1) + "," + approval(2) + "]}";
  const auto out = filtered(reply, {1 << 20, 1 << 20, 1, 1 << 16});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"appr\u006fvals":[)" + approval(2) + "]}");
}

TEST(PullReplyFilter, TheReplyAndWhatIsKeptHaveTheirOwnBounds) {
  std::string many = R"({"approvals":[)";
  for (int i = 0; i < 50; ++i) many += (i ? "," : "") + approval(i);
  many += R"(],"ops":[]})";
  // Fifty approvals do not fit the output bound, two do.
  EXPECT_FALSE(filtered(many, {200, 1 << 20, 100, 1 << 16}));
  EXPECT_TRUE(filtered(many, {200, 1 << 20, 2, 1 << 16}));
  // The reply as sent is bounded whatever is kept.
  EXPECT_FALSE(filtered(many, {1 << 20, many.size() - 1, 2, 1 << 16}, 64));
  EXPECT_TRUE(filtered(many, {1 << 20, many.size(), 2, 1 << 16}, 64));
  // Other members count against the output bound as they arrive.
  EXPECT_FALSE(filtered(R"({"ops":")" + std::string(300, 'x') + R"("})", {200, 1 << 20, 2, 1 << 16}, 16));
}

TEST(PullReplyFilter, AnElementsTimeIsItsOwnFirstLevelUpdatedAt) {
  // Each element against approval(5) with room for one: the newer of the two stays.
  struct Case {
    std::string_view name;
    std::string element;
    bool newer;
  };
  const Case cases[] = {
      {"the member", R"({"updated_at":9})", true},
      {"an escaped member name", R"({"updated_\u0061t":9})", true},
      {"the array form's second value", R"(["r",9,[1]])", true},
      {"given twice, the last counts", R"({"updated_at":9,"updated_at":1})", false},
      {"a member of a nested object", R"({"x":{"updated_at":9}})", false},
      {"a nested array's second value", R"([["r",9]])", false},
      {"not an unsigned integer", R"({"updated_at":9.5})", false},
      {"not JSON", R"({"updated_at":9,})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = R"({"approvals":[)" + approval(5) + "," + c.element + "]}";
    const auto out = filtered(reply, {1 << 20, 1 << 20, 1, 1 << 16});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"({"approvals":[)" + (c.newer ? c.element : approval(5)) + "]}");
  }
}

TEST(PullReplyFilter, AnElementNestedBeyondWhatTheReplyReaderOpensIsDropped) {
  // The reply reader opens 127 levels: the reply and its list, and 125 of the element's own
  // (here in a member the reader skips, so that only the depth can refuse it).
  const auto nested = [](std::size_t levels) {
    return R"({"request_id":"deep","updated_at":9,"payload":[1],"x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  for (const std::size_t levels : {std::size_t{125}, std::size_t{126}}) {
    SCOPED_TRACE(levels);
    std::size_t dropped = 0;
    const std::string reply = R"({"approvals":[)" + nested(levels) + "," + approval(1) + R"(],"ops":[]})";
    const auto out = filtered(reply, roomy(), 5, &dropped);
    ASSERT_TRUE(out);
    const bool kept = levels == 125;
    EXPECT_EQ(*out,
              R"({"approvals":[)" + (kept ? nested(levels) + "," : "") + approval(1) + R"(],"ops":[]})");
    EXPECT_EQ(dropped, kept ? 0u : 1u);
    // Where the bound lies: the reader reads what is kept, and refuses the reply unfiltered.
    const auto read = records::take_pull_ops_response(*out);
    ASSERT_TRUE(read) << read.error().description();
    EXPECT_EQ(read->approvals.size(), kept ? 2u : 1u);
    const auto unfiltered = records::take_pull_ops_response(reply);
    EXPECT_EQ(unfiltered ? "" : unfiltered.error().message, kept ? "" : "recursion limit exceeded");
  }
}

std::string audit(int id, int time) {
  return "{\"audit_id\":\"a" + std::to_string(id) + "\",\"timestamp\":" + std::to_string(time) +
         ",\"payload\":[1]}";
}
std::string op_of(std::string_view device, int seq) {
  return "{\"device_id\":\"" + std::string(device) + "\",\"seq\":" + std::to_string(seq) + ",\"payload\":\"" +
         std::string(20, 'x') + "\"}";
}

TEST(PullReplyFilter, AuditsHeldHereAndOperationsOfKnownDevicesTakeNoRoom) {
  // Room for two audits and for two operations of devices not known.
  const std::size_t op_size = op_of("stranger", 1).size();
  std::vector<PullListCut> lists;
  lists.push_back({"ops",
                   kPullOpsIndex,
                   100,
                   2 * op_size,
                   {},
                   ~std::uint64_t{0},
                   {},
                   [](std::string_view element) -> std::optional<std::string> {
                     if (element.find("\"known\"") != std::string_view::npos) return std::nullopt;
                     return std::string();
                   },
                   {}});
  lists.push_back({"audits",
                   kPullAuditsIndex,
                   2,
                   1 << 16,
                   "timestamp",
                   ~std::uint64_t{0},
                   "audit_id",
                   {},
                   [](std::string_view id) { return id == "a1" || id == "a9"; }});
  const std::string reply = R"({"ops":[)" + op_of("stranger", 1) + "," + op_of("known", 1) + "," +
                            op_of("stranger", 2) + "," + op_of("known", 2) + "," + op_of("stranger", 3) +
                            "," + op_of("known", 3) + R"(],"audits":[)" + audit(9, 90) + "," + audit(2, 20) +
                            "," + audit(3, 30) + "," + audit(1, 80) + "," + audit(4, 10) + "]}";
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, reply.size()}) {
    SCOPED_TRACE(step);
    PullReplyFilter filter(1 << 20, 1 << 20, lists);
    for (std::size_t at = 0; at < reply.size(); at += step) ASSERT_TRUE(filter.feed(reply.substr(at, step)));
    // The newest two audits not held, and every operation of a known device beside the first
    // two of the others, each list in reply order.
    EXPECT_EQ(filter.finish(), R"({"ops":[)" + op_of("stranger", 1) + "," + op_of("known", 1) + "," +
                                   op_of("stranger", 2) + "," + op_of("known", 2) + "," + op_of("known", 3) +
                                   R"(],"audits":[)" + audit(2, 20) + "," + audit(3, 30) + "]}");
    EXPECT_EQ(filter.dropped_of("ops"), 1u);
    EXPECT_EQ(filter.dropped_of("audits"), 1u);
    EXPECT_EQ(filter.held_of("audits"), 2u);
    EXPECT_EQ(filter.input_bytes(), reply.size());
  }
}

TEST(PullReplyFilter, AReplyCutOffInsideTheListComesOutBroken) {
  const auto out = filtered(R"({"approvals":[)" + approval(1) + ",", roomy());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"approvals":[)");
}

}  // namespace
}  // namespace kitewharf::relay
