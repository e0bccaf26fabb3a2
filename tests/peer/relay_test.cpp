// Relay command connections and the transfer and thumbnail connections they open, against the
// relay stand-in: the relay's end of each connection plays the device.
#include "base/json.h"
#include "peer/client.h"
#include "peer_fixture.h"

namespace peertest {
namespace {

class RelayTest : public PeerTest {
 protected:
  // The relay address must be set before any client is created, so each connect dials relay_.
  void SetUp() override {
    PeerTest::SetUp();
    peer::loginValues.With([&](peer::LoginValues& v) { v.address = relay_.address(); });
    // Sets a bought traffic allowance of 1 << 40 bytes (about 1.1e12), far above the byte counts
    // these tests check.
    worker::CurUser.Set({.BuyTraffic = int64_t{1} << 40});
    // Sends the activity log to the fixture's store, so logEntries() sees the download and upload
    // records.
    peer::SetDBLog(db_);
  }

  // A logged-in relay command connection served by chat; the relay's end of it.
  std::shared_ptr<ts::WireEnd> commandConnection() {
    auto c = peer::createClient("cp", "R1", "phone");
    EXPECT_FALSE(c->connect("relay-token", "", "", "Signin").err);
    // chat runs on its own thread through peer::Go, reading commands from the relay end and
    // writing replies to it.
    EXPECT_TRUE(peer::Go([c] { c->chat("relay-token"); }));
    auto conn = relay_.Next();
    EXPECT_TRUE(conn);
    // Returning null lets callers fail on ASSERT_TRUE instead of dereferencing an empty pointer.
    if (!conn) return nullptr;
    EXPECT_EQ(conn->login.RemoteID, "R1");
    // Bounds each read, so a reply that never comes fails the test after 10s instead of hanging.
    conn->end->LimitReads(10s);
    return conn->end;
  }

  ts::FakeRelay relay_{kAccount};
};

TEST_F(RelayTest, ThbOpensAThumbnailConnection) {
  ts::WriteFile(at("a.jpg"), ts::Jpeg(64, 64));
  auto device = commandConnection();
  ASSERT_TRUE(device);
  // A text CID "C9" makes the agent open a new connection of kind "tp" whose RemoteID is that CID
  // and whose token is the one chat was given.
  ASSERT_FALSE(device->WriteFrame(R"({"ID":1,"Cmd":"thb","Data":{"CID":"C9"}})"));
  EXPECT_EQ(device->Frame(), R"({"ID":1,"Status":200})");
  auto thumbs = relay_.Next();
  ASSERT_TRUE(thumbs);
  EXPECT_EQ(thumbs->login.Kind, "tp");
  EXPECT_EQ(thumbs->login.RemoteID, "C9");
  EXPECT_EQ(thumbs->login.Token, "relay-token");
  thumbs->end->LimitReads(10s);
  // Sends a short request tagged 7; the reply carries the same tag, and its bytes start with the
  // JPEG start-of-image marker FF D8.
  ASSERT_FALSE(thumbs->end->WriteShortRequest(R"({"ID":7,"Path":"\\a.jpg"})"));
  peer::Frame reply = thumbs->end->ShortReply();
  ASSERT_FALSE(reply.err) << reply.err;
  EXPECT_EQ(reply.tag, 7);
  EXPECT_EQ(reply.message.substr(0, 2), "\xff\xd8");

  // Without a text CID: 400, and nothing is opened.
  ASSERT_FALSE(device->WriteFrame(R"({"ID":2,"Cmd":"thb","Data":{"CID":9}})"));
  EXPECT_EQ(device->Frame(), R"({"ID":2,"Status":400})");
  ASSERT_FALSE(device->WriteFrame(R"({"ID":3,"Cmd":"thb"})"));
  EXPECT_EQ(device->Frame(), R"({"ID":3,"Status":400})");
  // Waits 300ms for a new connection and must see none after the two rejected requests.
  EXPECT_FALSE(relay_.Next(300ms));
}

TEST_F(RelayTest, GetStreamsOnADownloadConnection) {
  const std::string body = ts::Noise(100000, 5);
  ts::WriteFile(at("docs/a.bin"), body);
  auto device = commandConnection();
  ASSERT_TRUE(device);
  ASSERT_FALSE(
      device->WriteFrame(R"({"ID":2,"Cmd":"get","Data":{"Path":"\\docs\\a.bin","CID":"X7"}})"));
  // Only the ID and the status: the local path stays in the agent.
  EXPECT_EQ(device->Frame(), R"({"ID":2,"Status":200})");
  // The get opens a download connection of kind "dpg" whose RemoteID is the CID "X7" from the
  // request.
  auto transfer = relay_.Next();
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->login.Kind, "dpg");
  EXPECT_EQ(transfer->login.RemoteID, "X7");
  transfer->end->LimitReads(10s);
  auto [stream, err] = transfer->end->ReadStream();
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(stream, body);
  // The log line has two spaces before the byte count, and the match expects them.
  EXPECT_TRUE(log_.WaitFor("get file copy  100000"));
  // The download counter grows by exactly the file size, 100000.
  EXPECT_EQ(worker::CurUser.Get().Download, 100000);
  EXPECT_TRUE(ts::Eventually([&] { return logEntries().size() == 1; }));
  // The entry name is the share path joined with the device path as sent, backslashes kept, and
  // the device field is empty.
  EXPECT_EQ(logEntries(), std::vector<std::string>{share_ + "\\docs\\a.bin||download"});

  // A refused get goes back as the processor wrote it and opens nothing.
  ASSERT_FALSE(device->WriteFrame(R"({"ID":3,"Cmd":"get","Data":{"Path":"\\nope","CID":"X8"}})"));
  // The processor's 404 is passed back unchanged.
  EXPECT_EQ(device->Frame(), R"({"ID":3,"Status":404})");
  EXPECT_FALSE(relay_.Next(300ms));
}

TEST_F(RelayTest, PutOfNothingLeavesAnEmptyFile) {
  auto device = commandConnection();
  ASSERT_TRUE(device);
  ASSERT_FALSE(device->WriteFrame(
      R"({"ID":4,"Cmd":"put","Data":{"Path":"\\new.txt","CID":"U1","Size":0}})"));
  EXPECT_EQ(device->Frame(), R"({"ID":4,"Status":200})");
  auto transfer = relay_.Next();
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->login.Kind, "dpp");
  EXPECT_EQ(transfer->login.RemoteID, "U1");
  // Closing without writing anything ends the upload at zero bytes; the file is still created and
  // logged as an upload, and the upload counter stays 0.
  transfer->end->Close();
  EXPECT_TRUE(ts::Eventually([&] { return logEntries().size() == 1; }));
  EXPECT_TRUE(std::filesystem::exists(at("new.txt")));
  EXPECT_EQ(ts::ReadFile(at("new.txt")), "");
  EXPECT_EQ(logEntries(), std::vector<std::string>{share_ + "\\new.txt||upload"});
  EXPECT_EQ(worker::CurUser.Get().Upload, 0);
}

TEST_F(RelayTest, PutStoresTheRelaysStream) {
  const std::string body = ts::Noise(250000, 9);
  auto device = commandConnection();
  ASSERT_TRUE(device);
  ASSERT_FALSE(device->WriteFrame(
      R"({"ID":4,"Cmd":"put","Data":{"Path":"\\up.bin","CID":"U2","Size":250000}})"));
  EXPECT_EQ(device->Frame(), R"({"ID":4,"Status":200})");
  auto transfer = relay_.Next();
  ASSERT_TRUE(transfer);
  // Storing runs on the agent's side after the stream ends, so the checks below poll with
  // Eventually.
  ASSERT_FALSE(transfer->end->WriteStream(body));
  transfer->end->Close();
  EXPECT_TRUE(ts::Eventually([&] { return ts::ReadFile(at("up.bin")) == body; }));
  EXPECT_TRUE(ts::Eventually([&] { return worker::CurUser.Get().Upload == 250000; }));
}

TEST_F(RelayTest, CommandConnectionWithoutKeyMessageCloses) {
  // An empty key message means the relay sends none, so chat cannot pipe the connection and the
  // client closes within 3s.
  relay_.keyMessage = [](const peer::AuthPacket&, const std::string&) { return std::string(); };
  auto c = peer::createClient("cp", "R1", "phone");
  ASSERT_FALSE(c->connect("relay-token", "", "", "Signin").err);
  ASSERT_TRUE(peer::Go([c] { c->chat("relay-token"); }));
  EXPECT_TRUE(ts::Eventually([&] { return c->closed(); }, 3s));
  EXPECT_TRUE(log_.WaitFor("ispiped err: "));
}

TEST_F(RelayTest, TransferLoginRefusedIsLogged) {
  ts::WriteFile(at("a.bin"), "abc");
  auto device = commandConnection();
  ASSERT_TRUE(device);
  // Only the "dpg" transfer login is refused with 403; the command connection logged in earlier
  // with 200.
  relay_.acceptance = [](const peer::AuthPacket& login) {
    return login.Kind == "dpg" ? std::string(R"({"Status":403,"Cmd":"Auth"})")
                               : std::string(R"({"Status":200,"Cmd":"Auth"})");
  };
  ASSERT_FALSE(device->WriteFrame(R"({"ID":2,"Cmd":"get","Data":{"Path":"\\a.bin","CID":"X7"}})"));
  // The command is answered 200 before the transfer connection is tried, so the refusal shows only
  // in the log, and the download counter stays 0.
  EXPECT_EQ(device->Frame(), R"({"ID":2,"Status":200})");
  EXPECT_TRUE(log_.WaitFor("getHandler connect err: "));
  EXPECT_EQ(worker::CurUser.Get().Download, 0);
}

}  // namespace
}  // namespace peertest
