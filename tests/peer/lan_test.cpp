// The data channel and the LAN connections it serves: logins, command connections, transfer
// connections and thumbnail connections, each served by a handler in this process.
#include <sys/stat.h>

#include <filesystem>

#include "base/endian.h"
#include "base/json.h"
#include "encoder/encoder.h"
#include "peer/client.h"
#include "peer/keys.h"
#include "peer_fixture.h"

namespace peertest {
namespace {

using LanTest = PeerTest;

std::string request(int64_t id, const std::string& cmd, const std::string& data) {
  return R"({"ID":)" + std::to_string(id) + R"(,"Cmd":")" + cmd + R"(","Data":)" + data + "}";
}

TEST_F(LanTest, LoginRepliesAndTheSigninRecord) {
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"Name":"phone","Token":")" + kToken + R"(","Kind":"cm"})", R"({"Status":200})"},
      {R"({"name":"phone","token":")" + kToken + R"(","kind":"dm"})", R"({"Status":200})"},
      {R"({"Name":"phone","Token":")" + kToken + R"(","Kind":"tm"})", R"({"Status":200})"},
      {R"({"Name":"phone","Token":"LocalToken012346","Kind":"cm"})", R"({"Status":401})"},
      {R"({"Name":"phone","Token":"an earlier run's","Kind":"cm"})", R"({"Status":401})"},
      {R"({"Name":"phone","Token":")" + kToken + R"(","Kind":"tp"})", R"({"Status":401})"},
      {R"({"Name":"phone","Token":")" + kToken + R"(","Kind":"CM"})", R"({"Status":401})"},
      {R"({"Name":1,"Token":")" + kToken + R"(","Kind":"cm"})", R"({"Status":401})"},
      {"not json", R"({"Status":401})"},
  };
  for (const auto& c : cases) {
    auto device = lanDevice();
    ASSERT_FALSE(device->WriteLine(c.line));
    EXPECT_EQ(device->Line(), c.reply) << c.line;
    if (c.reply != R"({"Status":200})") {
      EXPECT_EQ(device->Line(), "<EOF>") << c.line << ": closed after the refusal";
    }
    device->Close();
  }
  // Only the command connection is recorded.
  EXPECT_TRUE(ts::Eventually([&] { return logEntries().size() == 1; }));
  EXPECT_EQ(logEntries(), std::vector<std::string>{"LAN|phone|Signin"});
}

TEST_F(LanTest, NoLoginInTimeIs408) {
  // Nothing at all, and a line that never ends.
  for (std::string sent : {std::string(), std::string(R"({"Name":"x","Token":")") + kToken}) {
    auto device = lanDevice();
    if (!sent.empty()) {
      ASSERT_FALSE(device->Write(sent));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device->Line(), R"({"Status":408})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(device->Line(), "<EOF>");
  }
  EXPECT_TRUE(log_.WaitFor("local err: "));
}

TEST_F(LanTest, OversizedLoginLineIsRefused) {
  auto device = lanDevice();
  std::string huge(peer::MaxLine + 10, 'x');
  (void)device->Write(huge);
  EXPECT_EQ(device->Line(), R"({"Status":401})");
}

TEST_F(LanTest, FramesRightBehindTheLoginLineAreServed) {
  ts::WriteFile(at("a.txt"), "abc");
  auto device = lanDevice();
  device->setKey(peer::LanKey(kAccount, kToken));
  auto [frame, err] = peer::EncodeLongFrame(device->key(), request(4, "list", R"({"Path":""})"));
  ASSERT_FALSE(err);
  ASSERT_FALSE(
      device->Write(base::json::Marshal(peer::authPac{"phone", kToken, "cm"}) + "\n" + frame));
  EXPECT_EQ(device->Line(), R"({"Status":200})");
  std::string reply = device->Frame();
  EXPECT_NE(reply.find(R"("ID":4,"Status":200,"Data":[{"Name":"a.txt","Size":3,)"),
            std::string::npos)
      << reply;
}

TEST_F(LanTest, CommandConnection) {
  ts::WriteFile(at("a.txt"), "abc");
  auto device = loggedIn("cm");
  // A beat gets no reply; the next reply belongs to the next request.
  ASSERT_FALSE(device->WriteFrame(R"({"ID":5,"Cmd":"Beat"})"));
  // Not JSON: 400 with ID 0, and the connection stays.
  ASSERT_FALSE(device->WriteFrame("not json"));
  EXPECT_EQ(device->Frame(), R"({"ID":0,"Status":400})");
  EXPECT_TRUE(log_.WaitFor("chat err: "));
  // An empty frame is skipped.
  ASSERT_FALSE(device->WriteFrame(""));
  // "thb" goes to the processor, which does not know it.
  ASSERT_FALSE(device->WriteFrame(request(6, "thb", R"({"CID":"C9"})")));
  EXPECT_EQ(device->Frame(), R"({"ID":6,"Status":400})");
  // "get" is answered by the processor alone, CID and Path included, with a traffic quota.
  worker::CurUser.Set({.BuyTraffic = 1000});
  ASSERT_FALSE(device->WriteFrame(request(7, "get", R"({"Path":"\\a.txt","CID":"X1"})")));
  std::string reply = device->Frame();
  worker::DataPacket packet;
  ASSERT_FALSE(base::json::Unmarshal(reply, packet)) << reply;
  EXPECT_EQ(packet.Status, 200);
  EXPECT_EQ(packet.CID, "X1");
  EXPECT_EQ(packet.Path, share_ + "\\a.txt");
  // Whatever the device claims, the request is marked "Internet": without traffic, 411.
  worker::CurUser.Set({});
  ASSERT_FALSE(device->WriteFrame(
      R"({"ID":8,"Cmd":"get","Type":"Lan","Data":{"Path":"\\a.txt","CID":"X1"}})"));
  EXPECT_EQ(device->Frame(), R"({"ID":8,"Status":411})");
}

TEST_F(LanTest, ASlowRequestDoesNotHoldUpAnother) {
  ts::WriteFile(at("big.bin"), ts::Noise(64 << 20));
  std::filesystem::create_directories(at("B"));
  auto device = loggedIn("cm");
  ASSERT_FALSE(device->WriteFrame(request(1, "copy", R"({"Src":"\\big.bin","Dst":"\\B"})")));
  ASSERT_FALSE(device->WriteFrame(request(2, "list", R"({"Path":"\\B"})")));
  std::string first = device->Frame();
  std::string second = device->Frame();
  EXPECT_EQ(first.substr(0, 20), R"({"ID":2,"Status":200)") << first.substr(0, 60);
  EXPECT_EQ(second, R"({"ID":1,"Status":200})");
}

TEST_F(LanTest, DownloadSendsReplyThenStreamThenCloses) {
  const std::string body = ts::Noise(100000);
  ts::WriteFile(at("docs/a.txt"), body);
  peer::SetDBLog(db_);
  auto device = loggedIn("dm");
  ASSERT_FALSE(device->WriteFrame(request(3, "get", R"({"Path":"/docs/a.txt","CID":"X"})")));
  EXPECT_EQ(device->Frame(), R"({"ID":3,"Status":200})");
  auto [stream, err] = device->ReadStream();
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(stream, body);
  // Not counted against the relay's quota by the processor ("Lan"), but the bytes are booked.
  EXPECT_EQ(worker::CurUser.Get().Download, 100000);
  EXPECT_TRUE(ts::Eventually([&] { return logEntries().size() == 2; }));
  EXPECT_EQ(logEntries(), (std::vector<std::string>{share_ + "/docs/a.txt|phone|download",
                                                    "a.txt|phone|Download"}));
  EXPECT_TRUE(log_.WaitFor("get file copy  100000"));
}

TEST_F(LanTest, RefusedTransfersSendTheProcessorsReply) {
  ts::WriteFile(at("a.txt"), "abc");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      // The processor's 404 for a missing file comes with the system's error: no reply at all.
      {request(3, "get", R"({"Path":"\\missing","CID":"X"})"), ""},
      {request(4, "get", R"({"Path":"\\","CID":"X"})"), R"({"ID":4,"Status":404})"},
      // A pipe is answered as a folder is: a transfer from it would never end.
      {request(5, "get", R"({"Path":"\\pipe","CID":"X"})"), R"({"ID":5,"Status":404})"},
      {request(6, "get", R"({"Path":"\\..\\x","CID":"X"})"), ""},  // processor error: no reply
      {request(7, "list", R"({"Path":"\\"})"), "list"},
  };
  for (const auto& c : cases) {
    auto device = loggedIn("dm");
    ASSERT_FALSE(device->WriteFrame(c.request));
    std::string reply = device->Frame();
    if (c.reply.empty()) {
      EXPECT_EQ(reply, "<EOF>") << c.request;
    } else if (c.reply == "list") {
      EXPECT_EQ(reply.substr(0, 21), R"({"ID":7,"Status":200,)") << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.request;
    }
    EXPECT_EQ(device->Frame(), "<EOF>");
  }
  EXPECT_TRUE(log_.WaitFor("serverDm : err: "));
  EXPECT_TRUE(logEntries().empty());
}

TEST_F(LanTest, UploadWhoseFirstBytesRideWithTheRequest) {
  const std::string body = ts::Noise(300000, 7);
  ts::WriteFile(at("up.bin"), "old contents");
  auto device = loggedIn("dm");
  auto [frame, err] = peer::EncodeLongFrame(
      device->key(), request(9, "put", R"({"Path":"\\up.bin","CID":"U","Size":300000})"));
  ASSERT_FALSE(err);
  // The request frame and the first stream bytes in one segment.
  std::string streamHead;
  {
    base::StringReader src(std::string_view(body).substr(0, 1000));
    base::StringWriter dst(streamHead);
    ASSERT_FALSE(encoder::EncriptWrite(device->key(), dst, src).err);
  }
  ASSERT_FALSE(device->Write(frame + streamHead));
  EXPECT_EQ(device->Frame(), R"({"ID":9,"Status":200})");
  // The rest of the stream continues the same cipher stream: encipher the whole and skip the head.
  std::string whole;
  {
    base::StringReader src(body);
    base::StringWriter dst(whole);
    ASSERT_FALSE(encoder::EncriptWrite(device->key(), dst, src).err);
  }
  ASSERT_FALSE(device->Write(std::string_view(whole).substr(1000)));
  device->Close();
  EXPECT_TRUE(ts::Eventually([&] { return ts::ReadFile(at("up.bin")) == body; }));
  EXPECT_TRUE(ts::Eventually([&] { return logEntries().size() == 1; }));
  // The last element after a "/": the processor's path joins with a backslash, so it is whole.
  EXPECT_EQ(logEntries(), std::vector<std::string>{"Share\\up.bin|phone|Upload"});
  EXPECT_EQ(worker::CurUser.Get().Upload, 300000);
}

TEST_F(LanTest, UploadCutByAResetLeavesTheOldFile) {
  ts::WriteFile(at("keep.bin"), "old contents");
  auto device = loggedIn("dm");
  ASSERT_FALSE(
      device->WriteFrame(request(9, "put", R"({"Path":"\\keep.bin","CID":"U","Size":5000000})")));
  EXPECT_EQ(device->Frame(), R"({"ID":9,"Status":200})");
  ASSERT_FALSE(device->WriteStream(ts::Noise(200000)));
  std::this_thread::sleep_for(50ms);
  ts::Reset(device->socket(), deviceFd_);
  EXPECT_TRUE(log_.WaitFor("upload error :"));
  EXPECT_EQ(ts::ReadFile(at("keep.bin")), "old contents");
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(share_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(logEntries().empty());
  EXPECT_GT(worker::CurUser.Get().Upload, 0);  // what moved is booked
}

TEST_F(LanTest, UploadOntoAPipeIsRefused) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  auto device = loggedIn("dm");
  ASSERT_FALSE(device->WriteFrame(request(9, "put", R"({"Path":"\\pipe","CID":"U","Size":10})")));
  EXPECT_EQ(device->Frame(), R"({"ID":9,"Status":200})");
  (void)device->WriteStream("0123456789");
  EXPECT_EQ(device->Frame(), "<EOF>");
  EXPECT_TRUE(log_.WaitFor("upload error :"));
  struct stat st {};
  ASSERT_EQ(::lstat(at("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LanTest, DownloadCutByAResetBooksWhatMoved) {
  ts::WriteFile(at("big.bin"), ts::Noise(64 << 20, 3));
  peer::SetDBLog(db_);
  auto device = loggedIn("dm");
  ASSERT_FALSE(device->WriteFrame(request(3, "get", R"({"Path":"\\big.bin","CID":"X"})")));
  EXPECT_EQ(device->Frame(), R"({"ID":3,"Status":200})");
  char buf[65536];
  ASSERT_FALSE(device->in().ReadFull(buf, sizeof buf));
  ts::Reset(device->socket(), deviceFd_);
  EXPECT_TRUE(log_.WaitFor("download error :"));
  EXPECT_TRUE(ts::Eventually([&] { return logEntries().size() == 1; }));
  // The shared routine's entry with the bytes that moved; no "Download" entry.
  EXPECT_EQ(logEntries(), std::vector<std::string>{share_ + "\\big.bin|phone|download"});
  const int64_t moved = worker::CurUser.Get().Download;
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, int64_t{64} << 20);
}

TEST_F(LanTest, ThumbnailConnection) {
  ts::WriteFile(at("a.jpg"), ts::Jpeg(120, 80));
  ts::WriteFile(at("notes.txt"), "not an image");
  ts::WriteFile(dir_.at("outside.jpg"), ts::Jpeg(20, 20));
  auto device = loggedIn("tm");
  // Requests that get no reply, then one that does: the first reply is that one's.
  for (const char* bad :
       {R"({"ID":0,"Path":"/a.jpg"})", R"({"ID":-4,"Path":"/a.jpg"})", R"({"ID":3,"Path":""})",
        R"({"ID":"3","Path":"/a.jpg"})", R"({"ID":3,"Path":"/notes.txt"})",
        R"({"ID":3,"Path":"/../outside.jpg"})", R"({"ID":3,"Path":"/x/../../outside.jpg"})"}) {
    ASSERT_FALSE(device->WriteShortRequest(bad));
  }
  ASSERT_FALSE(device->WriteShortRequest(R"({"ID":258,"Path":"/a.jpg"})"));
  peer::Frame reply = device->ShortReply();
  ASSERT_FALSE(reply.err) << reply.err;
  EXPECT_EQ(reply.tag, 0x0102);
  EXPECT_EQ(reply.message.substr(0, 2), "\xff\xd8");
  ASSERT_FALSE(device->WriteShortRequest(R"({"ID":65537,"Path":"a.jpg"})"));
  EXPECT_EQ(device->ShortReply().tag, 0x0001);
  EXPECT_TRUE(ts::Eventually([&] { return log_.Count("thumbHandler err") == 6; }));
  EXPECT_TRUE(log_.WaitFor("GetNetThumb error: "));
  // An empty message ends a thumbnail connection.
  auto [empty, err] = encoder::Encript(device->key(), "");
  ASSERT_FALSE(err);
  std::string head(2, '\0');
  base::StoreBE16(head.data(), 16);
  ASSERT_FALSE(device->Write(head + empty));
  EXPECT_TRUE(device->ShortReply().err);
}

}  // namespace
}  // namespace peertest

namespace peertest {
namespace {

// The transfer routines open what the processor's path names beneath the shared folder as it is
// now: a link swapped in after the processor's check cannot lead a transfer out of it.
TEST_F(LanTest, TransfersNeverLeaveTheShare) {
  ts::WriteFile(dir_.at("secret.txt"), "outside");
  ASSERT_EQ(::symlink(dir_.at("secret.txt").c_str(), at("out.txt").c_str()), 0);
  ts::Pair pair = ts::TcpPair();
  auto reader =
      std::make_shared<peer::BufReader>(std::make_unique<peer::SocketReader>(pair.second));
  auto client = peer::CreateLocalClient(
      pair.second, reader,
      std::make_unique<peer::BufWriter>(std::make_unique<peer::SocketWriter>(pair.second)), kToken,
      "dm", "");
  EXPECT_EQ(client->ServeDownload(share_ + "\\out.txt"), worker::ErrPara);
  EXPECT_EQ(client->ServeUpload(share_ + "\\..\\escaped.txt"), worker::ErrPara);
  EXPECT_EQ(worker::CurUser.Get().Download, 0);
  // An upload onto the link replaces the link itself; what it points to is never written.
  ts::WireEnd device(pair.first, client->key());
  ASSERT_FALSE(device.WriteStream("new"));
  device.Close();
  EXPECT_FALSE(client->ServeUpload(share_ + "\\out.txt"));
  client->Close();
  EXPECT_EQ(ts::ReadFile(dir_.at("secret.txt")), "outside");
  EXPECT_FALSE(std::filesystem::is_symlink(at("out.txt")));
  EXPECT_EQ(ts::ReadFile(at("out.txt")), "new");
  EXPECT_FALSE(std::filesystem::exists(dir_.at("escaped.txt")));
}

}  // namespace
}  // namespace peertest
