/*
 * Tests FollowRedirects against a scripted sender. RedirectsTest::Run answers each request with
 * the next scripted reply on a fake clock and records what was sent, how each address was named
 * and how much time each request was given. The tests check final replies, every redirect status
 * with relative and absolute Locations, the first address kept as given, the cap of ten requests,
 * the failure texts, the cut of long Locations and the one deadline that all requests share.
 */
#include "http/https_redirects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillrelay::http {
namespace {

// One scripted reply: a head to return, or a cause to fail with.
struct Scripted {
  ReplyHead head;
  const char* cause = nullptr;  // the send fails with this
  int64_t takes_ms = 0;         // clock advance while it is "sent"
};

// Answers the n-th request with script[n] (the last one again after that)
// on a clock that moves only while a request is out.
class RedirectsTest : public ::testing::Test {
 protected:
  // Clears every recording first, so the table tests can call Run once per row.
  Error Run(const std::string& url, std::vector<Scripted> script, int64_t overall_ms = 60000) {
    script_ = std::move(script);
    sent_.clear();
    addresses_.clear();
    lefts_.clear();
    auto send = [this](const Url& target, const std::string& address, int64_t left_ms,
                       ReplyHead* head) -> Error {
      addresses_.push_back(address);
      // The index is sent_.size() clamped to script_.size() - 1, so the script needs at least one
      // entry; Failures adds a 200 reply when a row's script is empty.
      const Scripted& s = script_[std::min(sent_.size(), script_.size() - 1)];
      sent_.push_back(target.ToString());
      lefts_.push_back(left_ms);
      // The clock moves only here, so the time left for the next request drops by exactly
      // takes_ms.
      now_ += s.takes_ms;
      if (s.cause != nullptr) return Error::Fail(s.cause);
      *head = s.head;
      return Error();
    };
    final_.clear();
    // The clock lambda reads now_ on every call, so FollowRedirects sees each advance made inside
    // send.
    return FollowRedirects(url, overall_ms, send, &final_, [this] { return now_; });
  }

  std::vector<Scripted> script_;
  std::vector<std::string> sent_;
  std::vector<std::string> addresses_;  // as the sender was told to name them
  std::vector<int64_t> lefts_;
  std::string final_;
  int64_t now_ = 1000;
};

// An empty location gives a Location that is present but empty, which the loop treats as final.
ReplyHead Redirect(int status, const char* location) { return {status, std::string(location)}; }

// Each row ends the loop after one request, with the address as given as the final one.
TEST_F(RedirectsTest, FinalReplies) {
  const struct {
    const char* name;
    ReplyHead head;
  } cases[] = {
      {"200", {200, std::nullopt}},
      {"500", {500, std::nullopt}},
      {"302 without Location", {302, std::nullopt}},
      {"301 with an empty Location", Redirect(301, "")},
      {"300 is no redirect", Redirect(300, "/other")},
      {"304 is no redirect", Redirect(304, "/other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Run("https://a.test/t?u=1", {{c.head}}).ok());
    EXPECT_EQ(sent_, std::vector<std::string>{"https://a.test/t?u=1"});
    EXPECT_EQ(final_, "https://a.test/t?u=1");
  }
}

// "/hop/2" keeps b.test, "3" replaces the last segment of /hop/2, the blank in "/hop/4?x= y"
// becomes %20, and "//c.test:8443/hop/5" keeps https but takes a new host and port.
TEST_F(RedirectsTest, FollowsEveryRedirectStatusResolvingEachLocation) {
  ASSERT_TRUE(Run("https://a.test/token?uuid=x", {{Redirect(301, "https://b.test/hop/1")},
                                                  {Redirect(302, "/hop/2")},
                                                  {Redirect(303, "3")},
                                                  {Redirect(307, "/hop/4?x= y")},
                                                  {Redirect(308, "//c.test:8443/hop/5")},
                                                  {{200, std::nullopt}}})
                  .ok());
  EXPECT_EQ(sent_,
            (std::vector<std::string>{"https://a.test/token?uuid=x", "https://b.test/hop/1",
                                      "https://b.test/hop/2", "https://b.test/hop/3",
                                      "https://b.test/hop/4?x=%20y", "https://c.test:8443/hop/5"}));
  EXPECT_EQ(final_, "https://c.test:8443/hop/5");
  EXPECT_EQ(addresses_, sent_);
}

// The sender is told the first address as typed, while the target it gets is normalised: the
// scheme and host are lowered and "a/.." is dropped.
TEST_F(RedirectsTest, FirstAddressNamedAsGiven) {
  ASSERT_TRUE(Run("HTTPS://A.test/a/../t", {{Redirect(302, "/u")}, {{200, std::nullopt}}}).ok());
  EXPECT_EQ(addresses_, (std::vector<std::string>{"HTTPS://A.test/a/../t", "https://a.test/u"}));
  EXPECT_EQ(sent_, (std::vector<std::string>{"https://a.test/t", "https://a.test/u"}));
}

// Twelve redirects are scripted, but only ten requests go out. The tenth, to /loop/9, is answered
// with a redirect again, so the error names that reply's Location "/loop/10" as received, without
// resolving it.
TEST_F(RedirectsTest, StopsAfterTenRequests) {
  std::vector<Scripted> script;
  for (int i = 1; i <= 12; ++i) {
    script.push_back({Redirect(302, ("/loop/" + std::to_string(i)).c_str())});
  }
  Error err = Run("https://a.test/t", script);
  EXPECT_EQ(err.text(), "Get \"/loop/10\": stopped after 10 redirects");
  EXPECT_EQ(sent_.size(), 10u);
  EXPECT_EQ(sent_.back(), "https://a.test/loop/9");
}

// The count of requests sent is 0 when ParseUrl refuses the address, and 1 when the first send
// fails or its Location cannot be parsed. A quote inside a Location shows as \" in the text.
TEST_F(RedirectsTest, Failures) {
  const struct {
    const char* name;
    const char* url;
    std::vector<Scripted> script;
    const char* text;
    size_t sent;
  } cases[] = {
      {"unparsable address",
       "https://a b.test/",
       {},
       "parse \"https://a b.test/\": Bad hostname",
       0},
      {"first request fails, named as given",
       "HTTPS://A.test/t",
       {{{}, "Connection refused"}},
       "Get \"HTTPS://A.test/t\": Connection refused",
       1},
      {"a later request fails, named normalised",
       "https://a.test/t",
       {{Redirect(302, "/x/../b c")}, {{}, "TLS handshake timeout"}},
       "Get \"https://a.test/b%20c\": TLS handshake timeout",
       2},
      {"unreadable Location",
       "https://a.test/t",
       {{Redirect(302, "https://a.test:99999/")}},
       "Get \"https://a.test/t\": failed to parse Location header \"https://a.test:99999/\": "
       "Port number was not a decimal number between 0 and 65535",
       1},
      {"Location with a quote",
       "https://a.test/t",
       {{Redirect(302, "ftp://a.test/\"")}},
       "Get \"https://a.test/t\": failed to parse Location header \"ftp://a.test/\\\"\": "
       "Unsupported URL scheme",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Scripted> script = c.script;
    if (script.empty()) script.push_back({{200, std::nullopt}});
    Error err = Run(c.url, script);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(sent_.size(), c.sent);
  }
}

// A server's Location is its text: quoted with its controls escaped, and
// cut past the most an error shows of it.
TEST_F(RedirectsTest, LongLocationIsCut) {
  const std::string location = "ftp://a.test/\x1b[2J" + std::string(9000, 'x');
  Error err = Run("https://a.test/t", {{Redirect(302, location.c_str())}});
  EXPECT_EQ(err.text(),
            "Get \"https://a.test/t\": failed to parse Location header \"ftp://a.test/\\x1b[2J" +
                std::string(8192 - 13 - 7, 'x') + "\"[... 828 bytes cut]: Unsupported URL scheme");
}

// The deadline is 1000 + 60000. The first request gets 60000 and takes 25000, and the second gets
// 35000 and takes all of it. That leaves 0, so the loop fails before a third request and names the
// address it would have sent.
TEST_F(RedirectsTest, OneDeadlineForAllRequests) {
  Error err = Run("https://a.test/t",
                  {{Redirect(302, "/1"), nullptr, 25000},
                   {Redirect(302, "/2"), nullptr, 35000},
                   {{200, std::nullopt}}},
                  60000);
  EXPECT_EQ(err.text(),
            "Get \"https://a.test/2\": time limit of 60000 ms for the exchange reached");
  // Each request is sent with what is left of the one minute.
  EXPECT_EQ(lefts_, (std::vector<int64_t>{60000, 35000}));
}

}  // namespace
}  // namespace quillrelay::http
