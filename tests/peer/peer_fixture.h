// What the connection tests share: a shared folder in a temporary folder, a store, short intervals,
// the captured log, and LAN devices served by the data channel in this process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "dbhelper/db.h"
#include "peer/intervals.h"
#include "peer/login.h"
#include "peer/transfer.h"
#include "server/cmd_server.h"
#include "testing/testing.h"
#include "worker/traffic.h"
#include "worker/worker.h"

namespace peertest {

using namespace std::chrono_literals;
namespace ts = testing_support;

inline const std::string kAccount = "alice";
inline const std::string kToken = "LocalToken012345";

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    share_ = dir_.at("Share");
    ASSERT_TRUE(std::filesystem::create_directories(share_));
    worker::shareFolder.Store(share_);
    worker::CurUser.Set({});
    auto [db, err] = dbHelper::DB::Create(dir_.at("data.dat"));
    ASSERT_FALSE(err) << err;
    db_ = db;
    ASSERT_FALSE(db_.SetAccount(kAccount));
    peer::SetDBLog({});
    peer::loginValues.With([](peer::LoginValues& v) {
      v.Account = kAccount;
      v.MachineName = "den";
      v.LocalToken = kToken;
      v.address.clear();
    });
    peer::Intervals short_;
    short_.beat = 200ms;
    short_.lanLogin = 300ms;
    short_.router = 500ms;
    short_.loginReply = 500ms;
    short_.keyMessage = 500ms;
    peer::SetIntervals(short_);
  }
  void TearDown() override {
    worker::shareFolder.Store("");
    peer::SetIntervals({});
  }

  // The share's path of a device path such as "\a\b.txt".
  std::string at(const std::string& rel) const { return dir_.at("Share/" + rel); }

  // A device connected to a data channel handler running in this process.
  std::unique_ptr<ts::LanDevice> lanDevice() {
    ts::Pair pair = ts::TcpPair();
    EXPECT_TRUE(pair.first && pair.second);
    server::DataChannel channel{kToken, db_};
    std::thread([channel, conn = pair.second] { server::cmdConnHandler(channel, conn); }).detach();
    deviceFd_ = pair.firstFd;
    auto device = std::make_unique<ts::LanDevice>(pair.first);
    device->LimitReads(10s);
    return device;
  }
  // A device logged in with kind.
  std::unique_ptr<ts::LanDevice> loggedIn(const std::string& kind,
                                          const std::string& name = "phone") {
    auto device = lanDevice();
    EXPECT_EQ(device->Login(kToken, kind, name, kAccount), R"({"Status":200})");
    return device;
  }

  // The entries of the activity log as "name|device|operation" lines.
  std::vector<std::string> logEntries() {
    std::vector<std::string> out;
    auto [records, err] = db_.GetLog();
    EXPECT_FALSE(err) << err;
    for (const auto& [id, text] : records) {
      dbHelper::Log entry;
      EXPECT_FALSE(base::json::Unmarshal(text, entry));
      out.push_back(entry.Name + "|" + entry.Device + "|" + entry.Operation);
    }
    return out;
  }

  ts::LogCapture log_;
  ts::TempDir dir_{"hearth-peer"};
  std::string share_;
  dbHelper::DB db_;
  int deviceFd_ = -1;  // of the last lanDevice()
};

}  // namespace peertest
