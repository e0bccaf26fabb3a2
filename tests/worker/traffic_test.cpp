/*
 * Tests the traffic accounting in worker. A table of balances drives HasTraffic and SaveTraffic
 * and then compares the whole record. UserInit is fed good, partial and broken JSON texts. Four
 * threads book at the same time to show that no booking is lost. Each test first sets CurUser,
 * because it is process-wide state and a case would otherwise inherit the record the previous one
 * left behind.
 */
#include "worker/traffic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using worker::UserTraffic;

// Gives the current time truncated to whole seconds and expressed in milliseconds, so 12.9 s
// becomes 12000. Every EndTime in the table is built from this value.
int64_t nowMs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return static_cast<int64_t>(s) * 1000;
}

// Where the row's subscription period stands: none (EndTime 0), ending within the current second,
// or ending an hour from now.
enum Period { NoPeriod, EndsNow, Active };

TEST(Traffic, HasTrafficAndSaveTrafficAgreeOnEveryCase) {
  // Each row gives the record before, the bytes asked for, whether HasTraffic must accept them,
  // the kind to book and the expected record after. In "left 30 + bought 70" the period leaves 100
  // − 70 = 30 and the purchase 100 − 30 = 70, so 100 fits and 101 does not. With SubUsed 25 over
  // SubTraffic 10, the overdraft of 15 also comes out of the purchase, so 85 + 15 = 100 just fits.
  struct Case {
    const char* name;
    Period period;
    UserTraffic before;
    int64_t traffic;
    bool has;
    // Only the exact text "upload" books to Upload in the expected records; the "Upload" row lands
    // on Download.
    const char* kind;
    UserTraffic after;  // EndTime is filled in from period
  } cases[] = {
      {"all zero, nothing", NoPeriod, {}, 0, true, "download", {}},
      {"all zero, one byte", NoPeriod, {}, 1, false, "download", {.BuyUsed = 1, .Download = 1}},
      {"ended exactly now: bought only",
       EndsNow,
       {.BuyTraffic = 50, .SubTraffic = 100},
       50,
       true,
       "download",
       {.BuyTraffic = 50, .BuyUsed = 50, .SubTraffic = 100, .Download = 50}},
      {"ended exactly now: over bought",
       EndsNow,
       {.BuyTraffic = 50, .SubTraffic = 100},
       51,
       false,
       "upload",
       {.BuyTraffic = 50, .BuyUsed = 51, .SubTraffic = 100, .Upload = 51}},
      {"active, left 30 + bought 70",
       Active,
       {.BuyTraffic = 100, .BuyUsed = 30, .SubTraffic = 100, .SubUsed = 70},
       100,
       true,
       "upload",
       {.BuyTraffic = 100, .BuyUsed = 100, .SubTraffic = 100, .SubUsed = 100, .Upload = 100}},
      {"active, left 30 + bought 70, one more",
       Active,
       {.BuyTraffic = 100, .BuyUsed = 30, .SubTraffic = 100, .SubUsed = 70},
       101,
       false,
       "download",
       {.BuyTraffic = 100, .BuyUsed = 101, .SubTraffic = 100, .SubUsed = 100, .Download = 101}},
      {"active, left exactly covering",
       Active,
       {.SubTraffic = 50, .SubUsed = 20},
       30,
       true,
       "download",
       {.SubTraffic = 50, .SubUsed = 50, .Download = 30}},
      {"active, negative left: bought covers traffic and overdraft",
       Active,
       {.BuyTraffic = 100, .SubTraffic = 10, .SubUsed = 25},
       85,
       true,
       "download",
       {.BuyTraffic = 100, .BuyUsed = 100, .SubTraffic = 10, .SubUsed = 10, .Download = 85}},
      {"active, negative left: one byte short",
       Active,
       {.BuyTraffic = 100, .SubTraffic = 10, .SubUsed = 25},
       86,
       false,
       "download",
       {.BuyTraffic = 100, .BuyUsed = 101, .SubTraffic = 10, .SubUsed = 10, .Download = 86}},
      {"\"Upload\" is not \"upload\"",
       NoPeriod,
       {.BuyTraffic = 10},
       4,
       true,
       "Upload",
       {.BuyTraffic = 10, .BuyUsed = 4, .Download = 4}},
      {"negative count outside a period",
       NoPeriod,
       {.BuyTraffic = 10},
       -1,
       false,
       "download",
       {.BuyTraffic = 10, .BuyUsed = -1, .Download = -1}},
      {"negative count inside a period",
       Active,
       {.SubTraffic = 5},
       -1,
       true,
       "download",
       {.SubTraffic = 5, .SubUsed = -1, .Download = -1}},
      {"figures at the edge of the range",
       NoPeriod,
       {.BuyTraffic = INT64_MAX, .BuyUsed = INT64_MIN},
       INT64_MAX,
       true,
       "download",
       {.BuyTraffic = INT64_MAX, .BuyUsed = -1, .Download = INT64_MAX}},
  };
  for (const auto& c : cases) {
    // The same EndTime goes into both before and after, so the final comparison checks only the
    // counters.
    int64_t end = c.period == Active ? nowMs() + 3600 * 1000 : c.period == EndsNow ? nowMs() : 0;
    UserTraffic before = c.before, after = c.after;
    before.EndTime = after.EndTime = end;
    worker::CurUser.Set(before);
    // HasTraffic must leave the record alone, since the expected record holds only the booking.
    // SaveTraffic answers 200 even when HasTraffic said no.
    EXPECT_EQ(worker::HasTraffic(c.traffic), c.has) << c.name;
    EXPECT_EQ(worker::SaveTraffic(c.kind, c.traffic), 200) << c.name;
    EXPECT_EQ(worker::CurUser.Get(), after) << c.name;
  }
}

TEST(Traffic, UserInitTakesWhatTheRelaySent) {
  // The distinct values 1 to 9, in the field order the Marshal check below spells out, show
  // exactly which fields each text changed.
  const UserTraffic start{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Field names match regardless of case and unknown names are ignored. A wrongly typed field
  // reports an error but still lets SubUsed 30 through. Broken or empty JSON leaves the record as
  // it was.
  struct Case {
    const char* text;
    bool err;
    UserTraffic want;
  } cases[] = {
      {R"({"BuyTraffic":5})", false, {5, 2, 3, 4, 5, 6, 7, 8, 9}},
      {R"({"buytraffic":6,"ENDTIME":10,"Other":1})", false, {6, 2, 3, 4, 5, 6, 7, 8, 10}},
      {R"({"BuyUsed":"x","SubUsed":30})", true, {1, 2, 3, 30, 5, 6, 7, 8, 9}},
      {R"({"BuyTraffic":5)", true, start},
      {"", true, start},
  };
  for (const auto& c : cases) {
    worker::CurUser.Set(start);
    EXPECT_EQ(bool(worker::UserInit(c.text)), c.err) << c.text;
    EXPECT_EQ(worker::CurUser.Get(), c.want) << c.text;
  }
  EXPECT_EQ(base::json::Marshal(UserTraffic{}),
            R"({"BuyTraffic":0,"BuyUsed":0,"SubTraffic":0,"SubUsed":0,"Upload":0,"Download":0,)"
            R"("UserType":0,"StartTime":0,"EndTime":0})");
}

TEST(Traffic, ConcurrentBookingsAllCount) {
  // A purchase of 1 << 20 bytes far exceeds the 8000 booked. With no period, every byte lands on
  // BuyUsed.
  worker::CurUser.Set({.BuyTraffic = 1 << 20});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Four threads of 2000 bookings make 8000 in all, and alternating the kind gives Upload and
      // Download 4000 each. Any lost update shows up as a smaller count.
      for (int i = 0; i < 2000; ++i) {
        worker::HasTraffic(1);
        worker::SaveTraffic(i % 2 ? "upload" : "download", 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  UserTraffic u = worker::CurUser.Get();
  EXPECT_EQ(u.BuyUsed, 8000);
  EXPECT_EQ(u.Upload, 4000);
  EXPECT_EQ(u.Download, 4000);
}

}  // namespace
