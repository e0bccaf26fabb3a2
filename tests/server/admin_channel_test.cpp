// The admin channel's connection task in-process, over real loopback TCP, with a short write
// time-out in place of the 30 seconds the agent uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "dbhelper/db.h"
#include "platform/net.h"
#include "server/admin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class AdminChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hearth-admin-channel-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto [db, err] = dbHelper::DB::Create((dir_ / "data.dat").string());
    ASSERT_FALSE(err) << err;
    db_ = db;
    server::initAdmin(db_, nullptr);
    auto [listener, listenErr] = platform::Listen("127.0.0.1", 0);
    ASSERT_FALSE(listenErr) << listenErr;
    listener_ = std::move(listener);
  }
  void TearDown() override {
    db_.Close();
    fs::remove_all(dir_);
  }

  // Connects a client and serves the connection with adminConnHandler in a task of its own; the
  // future is ready when the handler has returned.
  std::pair<platform::SocketPtr, std::future<void>> connect() {
    std::promise<platform::SocketPtr> accepted;
    std::thread([this, &accepted] { accepted.set_value(listener_->Accept().value); }).detach();
    platform::SocketPtr client = platform::Dial("127.0.0.1", listener_->Port()).value;
    platform::SocketPtr conn = accepted.get_future().get();
    auto served = std::async(std::launch::async, [conn] { server::adminConnHandler(conn); });
    return {client, std::move(served)};
  }

  fs::path dir_;
  dbHelper::DB db_;
  std::unique_ptr<platform::Listener> listener_;
};

TEST_F(AdminChannelTest, AClientThatReadsNothingIsDroppedAfterTheWriteTimeOut) {
  server::adminWriteTimeout = 300ms;
  auto [client, served] = connect();
  ASSERT_TRUE(client);
  // Requests keep coming, replies are never read: the handler's writes block and then time out.
  std::atomic<bool> cut{false};
  std::thread flood([&client = client, &cut] {
    std::string many;
    for (int i = 0; i < 4000; ++i)
      many += R"({"ID":1,"Cmd":"getName"})"
              "\n";
    while (!client->WriteAll(many)) {
    }
    cut = true;
  });
  // Bounded so that a handler that never gives up fails the test instead of hanging it.
  EXPECT_EQ(served.wait_for(60s), std::future_status::ready);
  client->Shutdown();  // ends the flood if the handler did not
  flood.join();
  EXPECT_TRUE(cut);
  server::adminWriteTimeout = 30s;
}

TEST_F(AdminChannelTest, AReaderIsServedAsLongAsItReads) {
  server::adminWriteTimeout = 300ms;
  auto [client, served] = connect();
  ASSERT_TRUE(client);
  platform::LineReader reader(client);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(client->WriteAll(R"({"ID":7,"Cmd":"getToken"})"
                                  "\n"));
    EXPECT_EQ(reader.ReadLine().value, R"({"ID":7,"Status":200,"Data":""})"
                                       "\n");
    std::this_thread::sleep_for(400ms);  // idle longer than the time-out: reading is what counts
  }
  client->Shutdown();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  server::adminWriteTimeout = 30s;
}

}  // namespace
