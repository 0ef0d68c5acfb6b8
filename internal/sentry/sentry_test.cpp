#include "internal/sentry/sentry.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace sentry {
namespace {

TEST(ParseDSN, Forms) {
  struct Case {
    std::string dsn, url, auth_tail;
  } cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "sentry_key=abc"},
      {"http://abc:sec@127.0.0.1:9000/sub/path/7/", "http://127.0.0.1:9000/sub/path/api/7/envelope/",
       "sentry_key=abc, sentry_secret=sec"},
  };
  for (const auto& c : cases) {
    auto d = ParseDSN(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().Text();
    EXPECT_EQ(d->EnvelopeURL(), c.url);
    EXPECT_TRUE(d->AuthHeader("x").ends_with(c.auth_tail)) << d->AuthHeader("x");
  }
  for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "https://h/1", "https://k@h", "https://k@h/", "https://k@/1",
                          "https://@h/1", "https://k@h o/1"}) {
    auto d = ParseDSN(bad);
    EXPECT_FALSE(d) << bad;
    if (!d) {
      EXPECT_TRUE(d.error().Text().starts_with("invalid DSN \"")) << d.error().Text();
    }
  }
}

TEST(SentryClient, EnvelopeCarriesReleaseEnvironmentAndError) {
  auto c = Client::Start({"http://k@127.0.0.1:1/3", "controller@2.2.0", "production"});
  ASSERT_TRUE(c);
  const std::string env = (*c)->EnvelopeFor(base::Error("listen tcp: \"address\" in use"));
  const size_t a = env.find('\n'), b = env.find('\n', a + 1);
  ASSERT_NE(b, std::string::npos);
  auto header = boost::json::parse(env.substr(0, a)).as_object();
  auto item = boost::json::parse(env.substr(a + 1, b - a - 1)).as_object();
  const std::string payload = env.substr(b + 1, env.size() - b - 2);
  auto event = boost::json::parse(payload).as_object();
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_EQ(header["event_id"].as_string().size(), 32u);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"].as_int64(), static_cast<int64_t>(payload.size()));
  EXPECT_EQ(event["release"], "controller@2.2.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"].at("values").at(0).at("value"), "listen tcp: \"address\" in use");
}

}  // namespace
}  // namespace sentry
