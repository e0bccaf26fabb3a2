// The connection object over real loopback sockets: reading in each phase, the single writer,
// closing, beats, and the online-device table.
#include "peer/client.h"

#include <atomic>
#include <set>
#include <thread>

#include "base/endian.h"
#include "encoder/encoder.h"
#include "peer/keys.h"
#include "peer_fixture.h"

namespace peertest {
namespace {

// Each makeClient call replaces remote_, so a test that needs two live ends must move the earlier
// end out first, as the hostile-length test does.
class ClientTest : public PeerTest {
 protected:
  // A client on one end of a loopback connection, its writer task running; remote_ is the other
  // end. A non-empty lanKeyText keys it as a LAN client.
  peer::ClientPtr makeClient(const std::string& kind, const std::string& lanKeyText = "",
                             const std::string& name = "") {
    ts::Pair pair = ts::TcpPair();
    remote_ = std::make_unique<ts::WireEnd>(pair.first);
    remote_->LimitReads(5s);
    // Reader and writer both wrap pair.second. The reader is shared, while the writer's ownership
    // moves into the client.
    auto reader =
        std::make_shared<peer::BufReader>(std::make_unique<peer::SocketReader>(pair.second));
    auto writer =
        std::make_unique<peer::BufWriter>(std::make_unique<peer::SocketWriter>(pair.second));
    peer::ClientPtr c;
    if (lanKeyText.empty()) {
      // made_ gives plain clients unique ids: the first call yields "C1", the second "C2".
      c = std::make_shared<peer::Client>("C" + std::to_string(++made_), kind, "", name);
      c->attach(pair.second, reader, std::move(writer));
    } else {
      c = peer::CreateLocalClient(pair.second, reader, std::move(writer), lanKeyText, kind, name);
      // The remote end takes the client's key so that its framed writes and reads use the same key
      // as the client.
      remote_->setKey(c->key());
    }
    // The writer task must run before any send can reach the socket. Send failures show up in the
    // log as " SendHandler err: ".
    EXPECT_TRUE(peer::Go([c] { c->SendHandler(); }));
    return c;
  }

  std::unique_ptr<ts::WireEnd> remote_;
  int made_ = 0;
};

TEST_F(ClientTest, LinePhaseEmptyLineIsReadZeroAndAnUnendedLineCloses) {
  auto c = makeClient("dmp");
  // An empty line, then a line ending in \r\n, then text with no newline. Only \n ends a line, so
  // the \r stays in the value. The unended "partial" is never returned: once the remote closes,
  // read fails with an empty value and closes the client.
  ASSERT_FALSE(remote_->Write("\n{\"Cmd\":\"Beat\"}\r\npartial"));
  EXPECT_EQ(c->read().err, peer::ErrReadZero);
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(c->read().value, "{\"Cmd\":\"Beat\"}\r");  // a carriage return stays
  remote_->Close();
  auto [line, err] = c->read();
  EXPECT_TRUE(err);
  EXPECT_TRUE(line.empty());
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(log_.WaitFor(c->id + "   dmp  read error: "));
}

TEST_F(ClientTest, LongFramesSurviveSegmentsAndBadOnesClose) {
  auto c = makeClient("cm", kToken);
  auto encoded = peer::EncodeLongFrame(c->key(), "hello");
  ASSERT_FALSE(encoded.err);
  const std::string frame = encoded.value;
  // The header in two segments, some time apart.
  ASSERT_FALSE(remote_->Write(frame.substr(0, 2)));
  std::thread late([&] {
    std::this_thread::sleep_for(30ms);
    (void)remote_->Write(frame.substr(2));
  });
  EXPECT_EQ(c->read().value, "hello");
  late.join();

  // A frame that decompresses to nothing is an empty message, not a failure.
  ASSERT_FALSE(remote_->WriteFrame(""));
  EXPECT_EQ(c->read().err, peer::ErrReadZero);
  EXPECT_FALSE(c->closed());

  // Length 0 cannot be deciphered: logged, and the client is closed.
  ASSERT_FALSE(remote_->Write(std::string(4, '\0')));
  EXPECT_TRUE(c->read().err);
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(log_.WaitFor("decript err: "));
}

TEST_F(ClientTest, HostileLengthIsARefusedReadAndOtherConnectionsGoOn) {
  auto victim = makeClient("cm", kToken);
  auto victimEnd = std::move(remote_);
  auto other = makeClient("cm", kToken);
  // The all-ones length must be refused by this client alone. The read on the other client
  // afterwards shows it still works.
  ASSERT_FALSE(victimEnd->Write(std::string("\xff\xff\xff\xff", 4)));
  auto [msg, err] = victim->read();
  EXPECT_TRUE(err);
  EXPECT_TRUE(log_.WaitFor("read err :"));
  ASSERT_FALSE(remote_->WriteFrame("still here"));
  EXPECT_EQ(other->read().value, "still here");
}

TEST_F(ClientTest, ShortFramesBothWays) {
  auto c = makeClient("tm", kToken, "");
  // The test expects a LAN client made with kind "tm" to report kind "tp".
  EXPECT_EQ(c->kind, "tp");
  // The encipherment of an empty text reads as an empty message.
  auto [empty, err] = encoder::Encript(c->key(), "");
  ASSERT_FALSE(err);
  std::string head(2, '\0');
  // Two-byte big-endian length 16 (bytes 0x00 0x10) goes before the enciphered empty text.
  base::StoreBE16(head.data(), 16);
  ASSERT_FALSE(remote_->Write(head + empty));
  EXPECT_EQ(c->read().err, peer::ErrReadZero);
  ASSERT_FALSE(remote_->WriteShortRequest(R"({"ID":1})"));
  EXPECT_EQ(c->read().value, R"({"ID":1})");

  // The first two payload bytes come back as the frame tag 0x0102, and the bytes after the
  // four-byte prefix come back as the message.
  ASSERT_FALSE(c->send(std::string("\x01\x02\x00\x00", 4) + "jpeg bytes"));
  peer::Frame f = remote_->ShortReply();
  ASSERT_FALSE(f.err) << f.err;
  EXPECT_EQ(f.tag, 0x0102);
  EXPECT_EQ(f.message, "jpeg bytes");

  // Too long for the 2-byte length: refused, never sent cut.
  EXPECT_TRUE(c->send(std::string(4, '\0') + std::string(70000, 'x')));
  EXPECT_TRUE(log_.WaitFor(" SendHandler err: "));
}

TEST_F(ClientTest, SendWritesWholeFramesFromManyTasks) {
  auto c = makeClient("cm", kToken);
  // Empty sends write nothing.
  ASSERT_FALSE(c->send(""));
  // 8 tasks × 40 sends = 320 frames. Payload padding is (t*997 + i*131) % 9000 bytes; for t=1, i=2
  // that is 1259 'p's.
  constexpr int tasks = 8, each = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < tasks; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":" +
                              std::string(static_cast<size_t>((t * 997 + i * 131) % 9000), 'p');
        EXPECT_FALSE(c->send(payload));
      }
    });
  }
  std::set<std::string> seen;
  for (int k = 0; k < tasks * each; ++k) {
    std::string m = remote_->Frame();
    ASSERT_NE(m.front(), '<') << m;
    // The key is the text before the second colon, e.g. "3:17". 320 distinct keys mean every frame
    // arrived whole and none was lost or repeated.
    seen.insert(m.substr(0, m.find(':', m.find(':') + 1)));
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(tasks * each));
}

TEST_F(ClientTest, CloseOnceThenSendsFailWithoutWriting) {
  auto c = makeClient("cm", kToken, "tablet");
  c->Close();
  // Closing twice must log the close only once.
  c->Close();
  EXPECT_EQ(log_.Count("Client close id: " + c->id), 1u);
  EXPECT_EQ(c->send("late"), peer::ErrClientClosed);
  EXPECT_TRUE(log_.WaitFor(c->id + "   cm  send error: "));
  // Nothing was written for "late": the remote reads an empty stream.
  EXPECT_EQ(ts::ReadToEnd(remote_->socket(), 2s), "");
}

TEST_F(ClientTest, HeartbeatBeatsThenEndsAfterClose) {
  auto c = makeClient("cm", kToken);
  c->startHeartbeat();
  EXPECT_EQ(remote_->Frame(), R"({"Cmd":"Beat","Name":""})");
  EXPECT_EQ(remote_->Frame(), R"({"Cmd":"Beat","Name":""})");
  c->Close();
  EXPECT_TRUE(log_.WaitFor("hb error: "));
  // The same once nobody holds the client any more.
  auto d = makeClient("cm", kToken);
  d->startHeartbeat();
  d->Close();
  const std::string id = d->id;
  d.reset();
  EXPECT_TRUE(log_.WaitFor(id + "   cm  send error: "));
  EXPECT_EQ(log_.Count("hb error: "), 2u);
}

TEST_F(ClientTest, NamedLocalClientsAreOnlineUntilClosed) {
  auto a = makeClient("cm", kToken, "laptop");
  auto b = makeClient("dm", kToken, "phone");
  auto anon = makeClient("cm", kToken, "");
  // A multiset keeps repeated names, so a name listed twice would be caught by count.
  auto names = [] {
    auto n = peer::OnLineDevice.Names();
    return std::multiset<std::string>(n.begin(), n.end());
  };
  EXPECT_EQ(names().count("laptop"), 1u);
  EXPECT_EQ(names().count("phone"), 1u);
  a->Close();
  EXPECT_EQ(names().count("laptop"), 0u);
  EXPECT_EQ(names().count("phone"), 1u);
  b->Close();
  anon->Close();
}

TEST_F(ClientTest, LanKeyIsDerivedFromAccountAndToken) {
  auto c = makeClient("cm", kToken);
  // The LAN key is derived from account and token and is 16 bytes long.
  EXPECT_EQ(c->key(), peer::LanKey(kAccount, kToken));
  EXPECT_EQ(c->key().size(), 16u);
}

}  // namespace
}  // namespace peertest
