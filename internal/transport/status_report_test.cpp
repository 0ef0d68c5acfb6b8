// Status reports: switched on and off by the platform's settings, timed,
// woken, and skipped when late or too large.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "internal/transport/link_test_support.h"
#include "internal/transport/report_timing.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
using fakeplatform::Event;
using fakeplatform::FakePlatform;
using testing::FastOptions;
using testing::RunningLink;
namespace edgev1 = tarnwick::edge::v1;
using Clock = std::chrono::steady_clock;

// Zero stands for no setting and gives 30. Other values are held to 10 through 300, so 5 rises to
// 10, 301 falls to 300, and 10, 11 and 300 pass unchanged.
TEST(ReportTiming, IntervalIsHeldToRange) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 30}, {5, 10}, {10, 10}, {11, 11}, {300, 300}, {301, 300}};
  for (auto [in, want] : cases) EXPECT_EQ(ClampReportSeconds(in), want) << in;
}

TEST(ReportTiming, JitterSpansNinetyToHundredTenPercent) {
  // The stub stands in for the random source: returning 0 gives the shortest interval, and
  // returning its own argument gives the longest, so max itself must be a possible draw.
  const auto d = std::chrono::nanoseconds(30s);
  EXPECT_EQ(JitterReportInterval(d, [](int64_t) { return int64_t{0}; }), 27s);
  EXPECT_EQ(JitterReportInterval(d, [](int64_t max) { return max; }), 33s);
  int64_t asked = -1;
  // The comma expression records the bound and then returns 0. A fifth of 7 ns is 1 in integer
  // division, while rounding a tenth first and doubling it would give 0.
  JitterReportInterval(std::chrono::nanoseconds(7), [&](int64_t max) { return asked = max, int64_t{0}; });
  EXPECT_EQ(asked, 1);  // integer division on nanoseconds
}

v1::ControllerConfigUpdate Reporting(uint32_t version, uint32_t interval) {
  v1::ControllerConfigUpdate u;
  u.mutable_reporting()->set_version(version);
  u.mutable_reporting()->set_interval_seconds(interval);
  return u;
}

// A source that numbers its reports and can be held or padded.
struct Source {
  // Atomic because the link runs the source on a thread other than the test's, which polls the
  // count meanwhile.
  std::atomic<uint64_t> calls{0};
  std::atomic<size_t> pad{0};
  // Not synchronised, so the tests assign it before they start the link and change only atomics
  // afterwards.
  std::function<void()> before;  // runs inside the source
  // The returned function keeps a pointer to this Source, so the Source must outlive the link. The
  // tests declare it first, which destroys it last.
  ReportSource fn() {
    return [this](const base::Context&) -> std::optional<v1::ControllerStatusReport> {
      if (before) before();
      v1::ControllerStatusReport r;
      r.set_version(1);
      r.set_sequence(++calls);
      r.set_boot_id(std::string(pad.load(), 'b'));
      return r;
    };
  }
};

// Decodes the casts in the order received and fails the test for one that is not a status report,
// so a plain count of casts is a count of reports.
std::vector<std::pair<uint64_t, Clock::time_point>> Reports(const FakePlatform& p) {
  std::vector<std::pair<uint64_t, Clock::time_point>> out;
  for (const auto& env : p.received(edgev1::EdgeEnvelope::kCast)) {
    v1::CloudBoundCast cast;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(cast.ParseFromString(env.cast().body()));
    EXPECT_EQ(cast.method_case(), v1::CloudBoundCast::kControllerStatus);
    out.push_back({cast.controller_status().sequence(), {}});
  }
  return out;
}

// Polls until n casts have arrived or the timeout passes. The count is read afresh at the end and
// can be below n after a timeout or above it when more came in, so callers must compare it
// themselves.
size_t WaitReports(const FakePlatform& p, size_t n, std::chrono::milliseconds timeout = 10s) {
  const auto until = Clock::now() + timeout;
  while (p.received(edgev1::EdgeEnvelope::kCast).size() < n && Clock::now() < until) std::this_thread::sleep_for(2ms);
  return p.received(edgev1::EdgeEnvelope::kCast).size();
}

TEST(StatusReports, OffUntilAskedThenTimedAndSwitchedOff) {
  FakePlatform platform;
  Source source;
  RunningLink link(platform.url(), FastOptions(), {}, source.fn());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());

  link->NotifyStatusChanged();  // reports are off: dropped
  // interval 5 is held to 10 "seconds" of 10 ms: reports every 90..110 ms.
  platform.SendConfig(Reporting(1, 5));
  ASSERT_GE(WaitReports(platform, 3), 3u);
  const auto t0 = Clock::now();
  // Each run of the source takes a number, so a first report numbered 1 shows that the early
  // wake-up did not even run the source.
  EXPECT_EQ(Reports(platform)[0].first, 1u) << "the wake-up before reports were on sent nothing";

  // Version 2 switches reports off; nothing more comes.
  platform.SendConfig(Reporting(2, 10));
  // Lets a report already under way arrive before the count is taken. The 300 ms that follow would
  // hold about three reports at the old interval of 90 to 110 ms.
  std::this_thread::sleep_for(50ms);
  const size_t at_off = platform.received(edgev1::EdgeEnvelope::kCast).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform.received(edgev1::EdgeEnvelope::kCast).size(), at_off);
  EXPECT_GE(Clock::now() - t0, 300ms);

  // An update without settings is off as well; version 1 again reports at once.
  platform.SendConfig(v1::ControllerConfigUpdate());
  platform.SendConfig(Reporting(1, 300));
  // The count can be exact because the interval is now 300 units of 10 ms, so the next timed
  // report is about 3 s away.
  EXPECT_EQ(WaitReports(platform, at_off + 1), at_off + 1);
}

TEST(StatusReports, WakeUpsMergeWhileOneIsPending) {
  FakePlatform platform;
  Source source;
  std::promise<void> in_first;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first run is held; first lives in the mutable lambda and is cleared before the
  // promise is set, since setting a promise twice throws.
  source.before = [&, first = true]() mutable {
    if (!first) return;
    first = false;
    in_first.set_value();
    released.wait();
  };
  auto options = FastOptions();
  // The first run is held until the test releases it, so it needs a budget long enough that its
  // report is not skipped as late.
  options.report_source_budget = 10s;
  RunningLink link(platform.url(), options, {}, source.fn());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  platform.SendConfig(Reporting(1, 300));  // 3 s: the timer stays out of the way
  // Once the source is inside its first run, reports are certainly on and one is pending. Wake-ups
  // sent earlier could be dropped instead of merged.
  in_first.get_future().wait();
  for (int i = 0; i < 3; ++i) link->NotifyStatusChanged();
  release.set_value();
  ASSERT_EQ(WaitReports(platform, 2), 2u);
  // Time for a surplus report to show up: three wake-ups must add one report to the first, not
  // three. The source's own count shows that they merged before it was run, not merely before
  // sending.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform.received(edgev1::EdgeEnvelope::kCast).size(), 2u);
  EXPECT_EQ(source.calls.load(), 2u);
}

TEST(StatusReports, LateOrOversizedReportsAreSkipped) {
  FakePlatform platform;
  Source source;
  std::atomic<bool> slow{true};
  source.before = [&] {
    if (slow) std::this_thread::sleep_for(80ms);
  };
  auto options = FastOptions();
  // Half of the 80 ms the slow source takes, so its first report is late.
  options.report_source_budget = 40ms;
  RunningLink link(platform.url(), options, {}, source.fn());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());

  platform.SendConfig(Reporting(1, 300));
  const auto until = Clock::now() + 10s;
  while (source.calls.load() < 1 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  // The source raises calls after its delay, so a report that was wrongly sent would follow at
  // once; this pause lets it reach the platform.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform.received(edgev1::EdgeEnvelope::kCast).size(), 0u) << "a source past its budget is skipped";
  slow = false;

  // Pad the boot id so that the cast encodes to exactly 65,536 bytes, then one more.
  auto cast_size = [](size_t pad) {
    v1::CloudBoundCast cast;
    cast.mutable_controller_status()->set_version(1);
    // The size found here holds for report 3 as well, as 2 and 3 both encode as a one-byte varint.
    cast.mutable_controller_status()->set_sequence(2);
    cast.mutable_controller_status()->set_boot_id(std::string(pad, 'b'));
    return cast.ByteSizeLong();
  };
  // The padding alone fills the limit at first, so tags and lengths push the cast over it and the
  // loop steps down until it fits. The two checks below make sure that one more byte of padding is
  // one more byte of cast, with no length prefix growing at that point.
  size_t pad = 65536;
  while (cast_size(pad) > 65536) --pad;
  ASSERT_EQ(cast_size(pad), 65536u);
  ASSERT_EQ(cast_size(pad + 1), 65537u);

  source.pad = pad + 1;  // report 2: too large
  link->NotifyStatusChanged();
  while (source.calls.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  source.pad = pad;  // report 3: just fits
  link->NotifyStatusChanged();
  ASSERT_EQ(WaitReports(platform, 1), 1u);
  auto reports = Reports(platform);
  // Number 3 shows that the two skipped reports used up their numbers and were not sent later.
  EXPECT_EQ(reports[0].first, 3u);
  EXPECT_EQ(link.log().Count("status report"), 0) << "skips are silent";
}

TEST(StatusReports, ANewConnectionStartsOff) {
  FakePlatform platform;
  Source source;
  RunningLink link(platform.url(), FastOptions(), {}, source.fn());
  link.Start();
  ASSERT_TRUE(link.WaitConnected());
  platform.SendConfig(Reporting(1, 300));
  ASSERT_EQ(WaitReports(platform, 1), 1u);
  platform.Drop();
  // Waiting for the second connection first keeps the next check from being met by the old
  // connection.
  ASSERT_TRUE(platform.WaitForConnections(2));
  ASSERT_TRUE(link.WaitConnected());
  // Had the setting outlived the connection, this wake-up would send a second report; the one
  // counted below is from before the drop.
  link->NotifyStatusChanged();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform.received(edgev1::EdgeEnvelope::kCast).size(), 1u);
}

}  // namespace
}  // namespace transport
