/*
 * Exercises the worker's file commands (list, search, attr, create, copy, rename, delete, get,
 * put) end to end: each test lays out entries under the share with the fixture's helpers, sends a
 * JSON request through run with a connection type, and checks the exact reply text, the returned
 * error, any captured stdout and what is left on disk. Request paths use backslashes and are
 * relative to the share, while checks on disk go through at, share_ or top_. Cases that depend on
 * permission bits run the request inside asUnprivileged and hand back a string. Some tests change
 * the globals worker::shareFolder and worker::CurUser.
 */
#include <utime.h>

#include "share_fixture.h"
#include "util/free_space.h"

namespace {

using sharetest::asUnprivileged;
using sharetest::Outcome;
using sharetest::ShareTest;
namespace fs = std::filesystem;

// Sets an entry's modification time to whole seconds.
void setTime(const std::string& path, time_t sec) {
  // Both the access and the modification time get sec; replies report Time in milliseconds, so
  // 1700000000 here shows up as 1700000000000.
  struct utimbuf t {
    sec, sec
  };
  ::utime(path.c_str(), &t);
}

// Command names are matched exactly: "List", "LIST", "" and the unknown "Beat" give ErrPara, while
// a known lowercase command whose Data is absent, has a wrong key, or has a field of the wrong
// type gives ErrCast; both answer 400 with the ID echoed and no Data.
TEST_F(ShareTest, UnknownCommandsAndBadParametersAre400WithTheirError) {
  write("\\f.txt", "x");
  struct Case {
    std::string request;
    // Points at the expected error object, which is compared with == against the one run returns.
    const base::Error* err;
  } cases[] = {
      {R"({"ID":1,"Cmd":"List","Data":{"Path":""}})", &worker::ErrPara},
      {R"({"ID":1,"Cmd":"LIST","Data":{"Path":""}})", &worker::ErrPara},
      {R"({"ID":1,"Cmd":"","Data":{"Path":""}})", &worker::ErrPara},
      {R"({"ID":1,"Cmd":"Beat"})", &worker::ErrPara},
      {R"({"ID":1,"Cmd":"list"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"search"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"attr"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"copy"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"rename"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"delete"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"create"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"get"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"put"})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"list","Data":{"path":""}})", &worker::ErrCast},  // keys are exact
      {R"({"ID":1,"Cmd":"list","Data":{"Path":5}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"attr","Data":{"Path":null}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"search","Data":{"Path":""}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"search","Data":{"Path":"","Key":1}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\f.txt"}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"rename","Data":{"Src":"\\f.txt","Dst":["x"]}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"create","Data":{"IsFile":true}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"get","Data":{"Path":"\\f.txt"}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"get","Data":{"Path":"\\f.txt","CID":7}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"put","Data":{"Path":"\\g.txt","Size":1}})", &worker::ErrCast},
      {R"({"ID":1,"Cmd":"put","Data":{"Path":"\\g.txt","CID":"c","Size":"1"}})", &worker::ErrCast},
  };
  // Every case uses the "Internet" type, so refusal here comes before any quota or traffic check.
  for (const auto& c : cases) {
    Outcome o = run(c.request, "Internet");
    EXPECT_EQ(o.reply, R"({"ID":1,"Status":400})") << c.request;
    EXPECT_TRUE(o.err == *c.err) << c.request << " gave " << o.err;
  }
  // None of the rejected requests, including the copy and rename naming f.txt, changed the file.
  EXPECT_EQ(read("\\f.txt"), "x");
}

// Covers ".." beyond the root with either separator or a mix, and "2\x", which would land in the
// sibling Share2 if the request path were simply appended to the share's own path.
TEST_F(ShareTest, PathsLeavingTheShareAreRefusedBeforeTheFileSystemIsTouched) {
  fs::create_directories(top_ + "/outside");
  std::ofstream(top_ + "/outside/f.txt") << "outside";
  fs::create_directories(top_ + "/Share2");
  write("\\in.txt", "in");
  const std::string climbs[] = {
      "\\..\\outside\\f.txt",
      "\\a\\..\\..\\outside\\f.txt",
      "/../outside/f.txt",
      "\\a/..\\../outside/f.txt",
      "\\..",
      "2\\x",
      "\\..\\Share2",
  };
  for (const std::string& p : climbs) {
    // Each climbing path is put in every slot that takes a path, source and destination alike;
    // create appends "\new" so the climb is in the parent.
    std::string requests[] = {
        R"({"ID":2,"Cmd":"list","Data":{"Path":)" + q(p) + "}}",
        R"({"ID":2,"Cmd":"search","Data":{"Path":)" + q(p) + R"(,"Key":""}})",
        R"({"ID":2,"Cmd":"attr","Data":{"Path":)" + q(p) + "}}",
        R"({"ID":2,"Cmd":"copy","Data":{"Src":)" + q(p) + R"(,"Dst":"\\"}})",
        R"({"ID":2,"Cmd":"copy","Data":{"Src":"\\in.txt","Dst":)" + q(p) + "}}",
        R"({"ID":2,"Cmd":"rename","Data":{"Src":)" + q(p) + R"(,"Dst":"\\moved"}})",
        R"({"ID":2,"Cmd":"rename","Data":{"Src":"\\in.txt","Dst":)" + q(p) + "}}",
        R"({"ID":2,"Cmd":"delete","Data":{"Path":)" + q(p) + "}}",
        R"({"ID":2,"Cmd":"create","Data":{"Path":)" + q(p + "\\new") + R"(,"IsFile":true}})",
        R"({"ID":2,"Cmd":"get","Data":{"Path":)" + q(p) + R"(,"CID":"c"}})",
        R"({"ID":2,"Cmd":"put","Data":{"Path":)" + q(p) + R"(,"CID":"c","Size":1}})",
    };
    for (const std::string& r : requests) {
      // Every form must be refused with ErrPara, never reaching the 404 or 500 a real lookup would
      // give.
      Outcome o = run(r, "Lan");
      EXPECT_EQ(o.reply, R"({"ID":2,"Status":400})") << r;
      EXPECT_TRUE(o.err == worker::ErrPara) << r << " gave " << o.err;
    }
  }
  EXPECT_EQ(read("\\in.txt"), "in");
  EXPECT_TRUE(fs::exists(top_ + "/outside/f.txt"));
  EXPECT_TRUE(fs::is_directory(top_ + "/Share2"));
  // Share2 is still empty and the first entry of outside is still f.txt, so no refused request
  // wrote or renamed anything there.
  EXPECT_EQ(fs::directory_iterator(top_ + "/Share2"), fs::directory_iterator());
  EXPECT_EQ(fs::directory_iterator(top_ + "/outside")->path().filename(), "f.txt");
  EXPECT_FALSE(exists("\\moved"));

  // "\a\..\b" stays inside and names "\b", whether or not "a" exists.
  write("\\b", "b");
  // A ".." that stays inside is resolved without the file system: "a" was never created here.
  Outcome o = run(R"({"ID":3,"Cmd":"attr","Data":{"Path":"\\a\\..\\b"}})");
  EXPECT_EQ(o.status, 200) << o.reply;
  EXPECT_NE(o.reply.find(R"("Name":"b","Size":1)"), std::string::npos) << o.reply;

  // No shared folder: nothing is served.
  worker::shareFolder.Store("");
  // With the shared folder cleared even listing the root is a 400 parameter error.
  o = run(R"({"ID":4,"Cmd":"list","Data":{"Path":""}})");
  EXPECT_EQ(o.reply, R"({"ID":4,"Status":400})");
  EXPECT_TRUE(o.err == worker::ErrPara);
}

TEST_F(ShareTest, ListRepliesSortedEntriesOrAnEmptyArray) {
  mkdirs("\\empty");
  Outcome o = run(R"({"ID":7,"Cmd":"list","Data":{"Path":"\\empty"}})");
  // An empty folder gives an empty JSON array, not null or a missing Data.
  EXPECT_EQ(o.reply, R"({"ID":7,"Status":200,"Data":[]})");
  EXPECT_FALSE(o.err);

  write("\\d\\b<&>.txt", "12345");
  write("\\d\\.hidden", "");
  mkdirs("\\d\\A");
  setTime(at("\\d\\b<&>.txt"), 1700000000);
  setTime(at("\\d\\.hidden"), 1600000000);
  setTime(at("\\d\\A"), 1500000000);
  o = run(R"({"ID":8,"Cmd":"list","Data":{"Path":"\\d\\"}})");
  // A folder's Size is whatever stat reports for it, so the expected value is read here rather
  // than fixed.
  struct stat dirStat;
  ASSERT_EQ(::stat(at("\\d\\A").c_str(), &dirStat), 0);
  int64_t dirSize = dirStat.st_size;
  // Entries come in byte order (".hidden" < "A" < "b..."), hidden names are included, a trailing
  // separator in the request is accepted, and list entries carry an empty Path.
  EXPECT_EQ(o.reply, R"({"ID":8,"Status":200,"Data":[)"
                     R"({"Name":".hidden","Size":0,"Time":1600000000000,"IsDir":false,"Path":""},)"
                     R"({"Name":"A","Size":)" +
                         std::to_string(dirSize) +
                         R"(,"Time":1500000000000,"IsDir":true,"Path":""},)"
                         R"({"Name":"b\u003c\u0026\u003e.txt","Size":5,"Time":1700000000000,)"
                         R"("IsDir":false,"Path":""}]})");

  o = run(R"({"ID":9,"Cmd":"list","Data":{"Path":""}})");
  EXPECT_EQ(o.status, 200);
  EXPECT_NE(o.reply.find(R"("Name":"d")"), std::string::npos);

  struct Case {
    const char* path;
  } failing[] = {{"\\d\\.hidden"}, {"\\missing"}};
  for (const auto& c : failing) {
    testing::internal::CaptureStdout();
    // Listing a file or a missing path is 500 and prints "list error:" with two spaces before the
    // error text.
    o = run(std::string(R"({"ID":10,"Cmd":"list","Data":{"Path":)") + q(c.path) + "}}");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.reply, R"({"ID":10,"Status":500})") << c.path;
    EXPECT_TRUE(o.err) << c.path;
    EXPECT_EQ(printed, "list error:  " + o.err.Text() + "\n");
  }
}

TEST_F(ShareTest, SearchWalksDepthFirstInByteOrderAndMatchesCaseSensitively) {
  write("\\P\\x.jpg", "1");
  write("\\P\\B\\z.jpg", "22");
  write("\\P\\a\\y.JPG", "333");
  write("\\P\\a\\deep\\w.jpg", "4444");
  write("\\P\\a.jpg", "55555");
  mkdirs("\\P\\jpg-folder");
  // The link to a file and the link to a folder both contain matching names, yet neither appears
  // in any result below.
  fs::create_symlink(at("\\P\\x.jpg"), at("\\P\\link.jpg"));
  fs::create_directory_symlink(at("\\P\\a"), at("\\P\\linkdir"));

  auto paths = [](const std::string& reply) {
    std::vector<std::string> out;
    auto j = base::json::Parse(reply);
    for (const auto& e : (*j)["Data"]) out.push_back(e["Path"].get<std::string>());
    return out;
  };
  // Result Paths are the share path plus the backslash path, normalized, even when the request
  // path holds "." or "..".
  const std::string root = share_ + "\\P";
  struct Case {
    std::string path, key;
    std::vector<std::string> want;
  } cases[] = {
      {"\\P",
       "jpg",
       {root + "\\B\\z.jpg", root + "\\a\\deep\\w.jpg", root + "\\a.jpg", root + "\\x.jpg"}},
      {"\\P\\", "JPG", {root + "\\a\\y.JPG"}},
      {"\\P\\a\\..\\a\\.\\", "", {share_ + "\\P\\a\\deep\\w.jpg", share_ + "\\P\\a\\y.JPG"}},
      {"\\P", "nothing", {}},
      {"\\P\\x.jpg", "x", {root + "\\x.jpg"}},  // a file as the root
      {"\\P\\linkdir", "", {}},                 // a link is not entered
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Outcome o = run(R"({"ID":5,"Cmd":"search","Data":{"Path":)" + q(c.path) + R"(,"Key":)" +
                    q(c.key) + "}}");
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.status, 200) << o.reply;
    EXPECT_FALSE(o.err);
    EXPECT_EQ(paths(o.reply), c.want) << c.path << " key " << c.key;
    // The printed line repeats the request path as sent, with its "." and ".." unresolved, and two
    // spaces after each colon.
    EXPECT_EQ(printed, "search success path:  " + share_ + c.path + "   key:  " + c.key + "\n");
  }
  setTime(at("\\P\\a\\deep\\w.jpg"), 1000000000);
  Outcome o = run(R"({"ID":5,"Cmd":"search","Data":{"Path":"\\P\\a\\deep","Key":"w"}})");
  // Unlike list, each search entry carries its full Path alongside Name, Size in bytes and Time in
  // milliseconds.
  EXPECT_EQ(o.reply, R"({"ID":5,"Status":200,"Data":[{"Name":"w.jpg","Size":4,)"
                     R"("Time":1000000000000,"IsDir":false,"Path":)" +
                         q(share_ + "\\P\\a\\deep\\w.jpg") + "}]}");

  // A missing root gives 500 with an error and no Data.
  o = run(R"({"ID":6,"Cmd":"search","Data":{"Path":"\\missing","Key":""}})");
  EXPECT_EQ(o.reply, R"({"ID":6,"Status":500})");
  EXPECT_TRUE(o.err);
}

TEST_F(ShareTest, SearchFailingAnywhereOnTheWayIs500WithNoResults) {
  // A folder that cannot be read, and one that can be read but not searched.
  for (int mode : {0000, 0444}) {
    write("\\S\\a.txt", "a");
    write("\\S\\sub\\b.txt", "b");
    write("\\S\\z.txt", "z");
    fs::permissions(at("\\S\\sub"), fs::perms(mode));
    std::string got = asUnprivileged([] {
      Outcome o = run(R"({"ID":1,"Cmd":"search","Data":{"Path":"\\S","Key":"zzz"}})");
      return o.reply + "|" + (o.err ? "err" : "");
    });
    EXPECT_EQ(got, R"({"ID":1,"Status":500}|err)") << std::oct << mode;
    // Restores search permission so remove_all can clear the tree before the next mode rebuilds
    // it.
    fs::permissions(at("\\S\\sub"), fs::perms(0755));
    fs::remove_all(at("\\S"));
  }
}

// A link is described by the target's size and time but under the link's own name.
TEST_F(ShareTest, AttrDescribesOneEntryFollowingLinks) {
  write("\\Photos\\a.jpg", "abc");
  fs::create_symlink(at("\\Photos\\a.jpg"), at("\\l.jpg"));
  setTime(at("\\Photos\\a.jpg"), 1234567890);
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"\\Photos\\a.jpg", "a.jpg"}, {"\\l.jpg", "l.jpg"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Outcome o = run(std::string(R"({"ID":3,"Cmd":"attr","Data":{"Path":)") + q(c.path) + "}}");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "attr success path:  " + share_ + c.path + "\n");
    EXPECT_EQ(o.reply, std::string(R"({"ID":3,"Status":200,"Data":{"Name":")") + c.name +
                           R"(","Size":3,"Time":1234567890000,"IsDir":false,"Path":""}})");
  }
  // A trailing separator still yields the folder's own name.
  Outcome o = run(R"({"ID":3,"Cmd":"attr","Data":{"Path":"\\Photos\\"}})");
  EXPECT_NE(o.reply.find(R"("Name":"Photos")"), std::string::npos) << o.reply;
  EXPECT_NE(o.reply.find(R"("IsDir":true)"), std::string::npos) << o.reply;
  o = run(R"({"ID":3,"Cmd":"attr","Data":{"Path":"\\missing"}})");
  EXPECT_EQ(o.reply, R"({"ID":3,"Status":500})");
  EXPECT_TRUE(o.err);
}

// Only the JSON boolean true makes a file; the string "true", false or no IsFile make a folder. An
// existing entry of either kind, or a missing parent, gives 500.
TEST_F(ShareTest, CreateMakesFilesOrFoldersAndNeverTouchesWhatExists) {
  write("\\old.txt", "old");
  mkdirs("\\oldDir");
  write("\\oldDir\\in.txt", "in");
  struct Case {
    std::string data;
    int64_t status;
    const char* check;  // what must then exist, and be a folder ("d") or an empty file ("f")
    char kind;
  } cases[] = {
      {R"("Path":"\\new.txt","IsFile":true)", 200, "\\new.txt", 'f'},
      {R"("Path":"\\newDir")", 200, "\\newDir", 'd'},
      {R"("Path":"\\strDir","IsFile":"true")", 200, "\\strDir", 'd'},
      {R"("Path":"\\falseDir","IsFile":false)", 200, "\\falseDir", 'd'},
      {R"("Path":"\\old.txt","IsFile":true)", 500, nullptr, 0},
      {R"("Path":"\\old.txt")", 500, nullptr, 0},
      {R"("Path":"\\oldDir","IsFile":true)", 500, nullptr, 0},
      {R"("Path":"\\oldDir")", 500, nullptr, 0},
      {R"("Path":"\\no\\parent")", 500, nullptr, 0},
  };
  for (const auto& c : cases) {
    Outcome o = run(R"({"ID":4,"Cmd":"create","Data":{)" + c.data + "}}");
    EXPECT_EQ(o.reply, R"({"ID":4,"Status":)" + std::to_string(c.status) + "}") << c.data;
    // An error is returned exactly when the status is not 200.
    EXPECT_EQ(bool(o.err), c.status != 200) << c.data;
    if (c.check) {
      EXPECT_EQ(fs::is_directory(at(c.check)), c.kind == 'd') << c.data;
      if (c.kind == 'f') {
        EXPECT_EQ(fs::file_size(at(c.check)), 0u);
      }
    }
  }
  EXPECT_EQ(read("\\old.txt"), "old");
  EXPECT_EQ(read("\\oldDir\\in.txt"), "in");
  // A failed create does not make missing parents.
  EXPECT_FALSE(exists("\\no"));
}

TEST_F(ShareTest, CopyPutsFilesIntoDstAndMergesFolderContentsIntoDst) {
  write("\\a.txt", "A");
  write("\\A\\x.txt", "x-new");
  write("\\A\\sub\\z.txt", "z");
  mkdirs("\\A\\emptySub");
  write("\\B\\x.txt", "x-old");
  write("\\B\\y.txt", "y");
  ::chmod(at("\\a.txt").c_str(), 0600);

  testing::internal::CaptureStdout();
  // Copying a file into a folder puts it there under its own name and keeps its 0600 mode.
  Outcome o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\a.txt","Dst":"\\B"}})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "copy success " + share_ + "\\a.txt ----> " + share_ + "\\B\n");
  EXPECT_EQ(o.reply, R"({"ID":7,"Status":200})");
  EXPECT_EQ(read("\\B\\a.txt"), "A");
  EXPECT_EQ(fs::status(at("\\B\\a.txt")).permissions(), fs::perms(0600));

  // Copying a folder merges its contents straight into Dst: same names are overwritten, others
  // kept, empty subfolders recreated.
  o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\B"}})");
  EXPECT_EQ(o.reply, R"({"ID":7,"Status":200})");
  EXPECT_EQ(read("\\B\\x.txt"), "x-new");  // overwritten
  EXPECT_EQ(read("\\B\\y.txt"), "y");      // kept: the copy merges
  EXPECT_EQ(read("\\B\\sub\\z.txt"), "z");
  EXPECT_TRUE(fs::is_directory(at("\\B\\emptySub")));
  EXPECT_FALSE(exists("\\B\\A"));  // the contents of A go directly into B

  // A missing folder destination is created with its parents, unlike a file copy into a missing
  // folder, which gives 500 below.
  o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\C\\D"}})");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(read("\\C\\D\\sub\\z.txt"), "z");

  // A read-only folder is copied with its bits, and its entries still get in.
  write("\\RO\\r.txt", "r");
  // RO2 must end with 0555 yet still receive r.txt, so the destination's final bits cannot block
  // writing its entries.
  fs::permissions(at("\\RO"), fs::perms(0555));
  std::string got = asUnprivileged(
      [] { return run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\RO","Dst":"\\RO2"}})").reply; });
  EXPECT_EQ(got, R"({"ID":7,"Status":200})");
  EXPECT_EQ(read("\\RO2\\r.txt"), "r");
  EXPECT_EQ(fs::status(at("\\RO2")).permissions(), fs::perms(0555));

  o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\missing","Dst":"\\B"}})");
  EXPECT_EQ(o.reply, R"({"ID":7,"Status":500})");
  EXPECT_TRUE(o.err);
  o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\a.txt","Dst":"\\noSuchFolder"}})");
  EXPECT_EQ(o.reply, R"({"ID":7,"Status":500})");
}

// Entries are copied in byte order; the unreadable middle one fails, the copy goes on to 3.txt,
// and the whole request still reports 500 with an error.
TEST_F(ShareTest, CopyOfAFolderGoesPastFailingEntriesAndReports500) {
  write("\\A\\1.txt", "1");
  write("\\A\\2-secret.txt", "2");
  write("\\A\\3.txt", "3");
  fs::permissions(at("\\A\\2-secret.txt"), fs::perms(0000));
  std::string got = asUnprivileged([] {
    Outcome o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\B"}})");
    return o.reply + "|" + (o.err ? "err" : "");
  });
  EXPECT_EQ(got, R"({"ID":7,"Status":500}|err)");
  EXPECT_EQ(read("\\B\\1.txt"), "1");
  EXPECT_EQ(read("\\B\\3.txt"), "3");  // the last entry succeeded; the copy still failed
}

TEST_F(ShareTest, CopyOntoItselfOrIntoItsOwnSubtreeIsRefusedUntouched) {
  write("\\a.txt", "precious");
  write("\\A\\x.txt", "x");
  write("\\A\\sub\\y.txt", "y");
  fs::create_directory_symlink(at("\\A\\sub"), at("\\toSub"));
  // Refused cases: a file onto its own folder (given as "", "\" or "\A\.."), a folder onto itself
  // or into any path under it, even one not yet existing or reached through the link toSub, and
  // the whole share ("") as the source.
  const char* requests[] = {
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\a.txt","Dst":""}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\a.txt","Dst":"\\"}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\a.txt","Dst":"\\A\\.."}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A\\x.txt","Dst":"\\A"}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\A"}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\A\\sub"}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\A\\new\\deeper"}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\toSub\\new"}})",
      R"({"ID":7,"Cmd":"copy","Data":{"Src":"","Dst":"\\backup"}})",
  };
  for (const char* r : requests) {
    testing::internal::CaptureStdout();
    Outcome o = run(r);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.reply, R"({"ID":7,"Status":500})") << r;
    EXPECT_TRUE(o.err) << r;
    // Each refusal prints "copy fail error: " followed by the error text.
    EXPECT_EQ(printed, "copy fail error: " + o.err.Text() + "\n") << r;
  }
  EXPECT_EQ(read("\\a.txt"), "precious");
  EXPECT_EQ(read("\\A\\x.txt"), "x");
  std::vector<std::string> left;
  // The recursive walk does not enter toSub, so this list shows that no refused copy created
  // anything anywhere in the share.
  for (const auto& e : fs::recursive_directory_iterator(share_)) {
    left.push_back(e.path().lexically_relative(share_).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"A", "A/sub", "A/sub/y.txt", "A/x.txt", "a.txt", "toSub"}));

  // Next to itself is fine.
  Outcome o = run(R"({"ID":7,"Cmd":"copy","Data":{"Src":"\\A","Dst":"\\A\\..\\A2"}})");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(read("\\A2\\sub\\y.txt"), "y");
}

TEST_F(ShareTest, RenameMovesButNeverReplacesAFolderNorMovesTheShare) {
  write("\\a.txt", "a");
  write("\\b.txt", "b");
  write("\\D\\in.txt", "in");
  mkdirs("\\E");
  testing::internal::CaptureStdout();
  // The success line prints both full paths joined by " ----> ".
  Outcome o = run(R"({"ID":9,"Cmd":"rename","Data":{"Src":"\\a.txt","Dst":"\\D\\moved.txt"}})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rename success " + share_ + "\\a.txt ----> " + share_ + "\\D\\moved.txt\n");
  EXPECT_EQ(o.reply, R"({"ID":9,"Status":200})");
  EXPECT_EQ(read("\\D\\moved.txt"), "a");

  struct Case {
    std::string src, dst;
    int64_t status;
    const base::Error* err;  // null: any error beside a 500, none beside a 200
  } cases[] = {
      {"\\b.txt", "\\D\\moved.txt", 200, nullptr},  // a file is replaced
      {"\\E", "\\D", 500, nullptr},                 // a folder is not
      {"\\D", "\\E", 500, nullptr},                 // not even an empty one
      {"\\missing", "\\x", 500, nullptr},
      {"", "\\x", 400, &worker::ErrPara},
      {"\\", "\\x", 400, &worker::ErrPara},
      {"\\E\\..", "\\x", 400, &worker::ErrPara},
      {"\\E", "", 400, &worker::ErrPara},
      {"\\E", "\\.", 400, &worker::ErrPara},
  };
  for (const auto& c : cases) {
    o = run(R"({"ID":9,"Cmd":"rename","Data":{"Src":)" + q(c.src) + R"(,"Dst":)" + q(c.dst) + "}}");
    EXPECT_EQ(o.reply, R"({"ID":9,"Status":)" + std::to_string(c.status) + "}") << c.src;
    if (c.err) {
      EXPECT_TRUE(o.err == *c.err) << c.src << " -> " << c.dst;
    } else {
      EXPECT_EQ(bool(o.err), c.status != 200) << c.src << " -> " << c.dst;
    }
  }
  EXPECT_EQ(read("\\D\\moved.txt"), "b");
  EXPECT_EQ(read("\\D\\in.txt"), "in");
  EXPECT_TRUE(fs::is_directory(at("\\E")));
  // No failed rename created "\x".
  EXPECT_FALSE(exists("\\x"));
}

TEST_F(ShareTest, DeleteRemovesTreesButNeverTheShare) {
  write("\\f.txt", "f");
  write("\\T\\a\\b.txt", "b");
  fs::create_directories(top_ + "/outside");
  std::ofstream(top_ + "/outside/keep.txt") << "k";
  // The link leads out of the share; deleting T must remove the link without emptying the folder
  // it points to.
  fs::create_directory_symlink(top_ + "/outside", at("\\T\\link"));
  struct Case {
    const char* path;
    int64_t status;
  } cases[] = {
      {"\\f.txt", 200}, {"\\T", 200}, {"\\missing", 200}, {"\\missing\\deeper", 200},
      {"", 400},        {"\\", 400},  {"\\.", 400},       {"\\T\\..", 400},
  };
  for (const auto& c : cases) {
    Outcome o = run(std::string(R"({"ID":6,"Cmd":"delete","Data":{"Path":)") + q(c.path) + "}}");
    EXPECT_EQ(o.reply, R"({"ID":6,"Status":)" + std::to_string(c.status) + "}") << c.path;
    if (c.status == 400) {
      EXPECT_TRUE(o.err == worker::ErrPara) << c.path;
    } else {
      EXPECT_FALSE(o.err) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(share_));
  EXPECT_FALSE(exists("\\f.txt"));
  EXPECT_FALSE(exists("\\T"));
  EXPECT_TRUE(fs::exists(top_ + "/outside/keep.txt"));
}

TEST_F(ShareTest, DeleteGoesPastWhatCannotBeRemovedAndReports500) {
  write("\\T\\a.txt", "a");
  write("\\T\\locked\\in.txt", "in");
  write("\\T\\z.txt", "z");
  // T is writable so its own entries can go; locked has no write bit, so in.txt inside it cannot
  // be removed and locked stays.
  fs::permissions(at("\\T"), fs::perms(0777));
  fs::permissions(at("\\T\\locked"), fs::perms(0555));
  std::string got = asUnprivileged([] {
    Outcome o = run(R"({"ID":6,"Cmd":"delete","Data":{"Path":"\\T"}})");
    return o.reply + "|" + (o.err ? "err" : "");
  });
  // a.txt before and z.txt after locked are both removed, so deletion goes on past the failure and
  // then reports 500.
  EXPECT_EQ(got, R"({"ID":6,"Status":500}|err)");
  EXPECT_FALSE(exists("\\T\\a.txt"));
  EXPECT_FALSE(exists("\\T\\z.txt"));
  EXPECT_EQ(read("\\T\\locked\\in.txt"), "in");
}

TEST_F(ShareTest, GetPreparesADownloadOfAFile) {
  write("\\a.txt", "0123456789");
  write("\\empty.txt", "");
  mkdirs("\\D");
  struct Case {
    std::string data, type;
    std::string reply;
    bool err;
  } cases[] = {
      {R"("Path":"\\a.txt","CID":"c1")", "Lan",
       R"({"ID":3,"Status":200,"CID":"c1","Path":)" + q(share_ + "\\a.txt") + "}", false},
      {R"("Path":"\\a.txt","CID":"c1")", "",
       R"({"ID":3,"Status":200,"CID":"c1","Path":)" + q(share_ + "\\a.txt") + "}", false},
      {R"("Path":"\\a.txt","CID":"c1")", "Internet", R"({"ID":3,"Status":411})", false},
      {R"("Path":"\\a.txt","CID":"c1")", "internet",  // only the exact mark counts
       R"({"ID":3,"Status":200,"CID":"c1","Path":)" + q(share_ + "\\a.txt") + "}", false},
      {R"("Path":"\\empty.txt","CID":"c2")", "Internet",
       R"({"ID":3,"Status":200,"CID":"c2","Path":)" + q(share_ + "\\empty.txt") + "}", false},
      {R"("Path":"\\D","CID":"c1")", "Lan", R"({"ID":3,"Status":404})", false},
      {R"("Path":"","CID":"c1")", "Internet", R"({"ID":3,"Status":404})", false},
      {R"("Path":"\\missing","CID":"c1")", "Internet", R"({"ID":3,"Status":404})", true},
  };
  for (const auto& c : cases) {
    Outcome o = run(R"({"ID":3,"Cmd":"get","Data":{)" + c.data + "}}", c.type);
    EXPECT_EQ(o.reply, c.reply) << c.data << " " << c.type;
    EXPECT_EQ(bool(o.err), c.err) << c.data << " " << c.type << ": " << o.err;
  }
  // With 10 bought, the 10-byte file now passes through "Internet".
  worker::CurUser.Set({.BuyTraffic = 10});
  EXPECT_EQ(run(R"({"ID":3,"Cmd":"get","Data":{"Path":"\\a.txt","CID":"c"}})", "Internet").status,
            200);
}

TEST_F(ShareTest, PutStatusesComeInOrder) {
  write("\\file", "f");
  mkdirs("\\Up");
  const std::string ok =
      R"({"ID":4,"Status":200,"CID":"c","Path":)" + q(share_ + "\\Up\\new.bin") + "}";
  struct Case {
    std::string data, type;
    std::string reply;
    const base::Error* err;  // null: no error
  } cases[] = {
      // The folder first: a missing one is 404 even without (or with a bad) "Size".
      {R"("Path":"\\missing\\x","CID":"c")", "Internet", R"({"ID":4,"Status":404})", nullptr},
      {R"("Path":"\\missing\\x","CID":"c","Size":"1")", "Internet", R"({"ID":4,"Status":404})",
       nullptr},
      {R"("Path":"\\file\\x","CID":"c","Size":1)", "Internet", R"({"ID":4,"Status":404})", nullptr},
      // Then "Size": absent is 500, of the wrong type 400.
      {R"("Path":"\\Up\\new.bin","CID":"c")", "Internet", R"({"ID":4,"Status":500})", nullptr},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":"10")", "Internet", R"({"ID":4,"Status":400})",
       &worker::ErrCast},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":null)", "Internet", R"({"ID":4,"Status":400})",
       &worker::ErrCast},
      // Then the disk: before the quota.
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":1e30)", "Internet", R"({"ID":4,"Status":410})",
       nullptr},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":-1)", "Lan", R"({"ID":4,"Status":410})", nullptr},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":-0.5)", "", R"({"ID":4,"Status":410})", nullptr},
      // Then the quota, through the relay only.
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":10)", "Internet", R"({"ID":4,"Status":411})",
       nullptr},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":10)", "Lan", ok, nullptr},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":10)", "", ok, nullptr},
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":0.9)", "Internet", ok, nullptr},  // cut to 0
      {R"("Path":"\\Up\\new.bin","CID":"c","Size":0)", "Internet", ok, nullptr},
  };
  for (const auto& c : cases) {
    Outcome o = run(R"({"ID":4,"Cmd":"put","Data":{)" + c.data + "}}", c.type);
    EXPECT_EQ(o.reply, c.reply) << c.data << " " << c.type;
    if (c.err) {
      EXPECT_TRUE(o.err == *c.err) << c.data << ": " << o.err;
    } else if (c.data.find("missing") == std::string::npos) {
      EXPECT_FALSE(o.err) << c.data << ": " << o.err;
    }
  }
  EXPECT_FALSE(exists("\\Up\\new.bin"));  // the upload writes it, not the request

  // A size equal to the free bytes does not fit. The free figure moves while others write on the
  // volume, so the check counts only when it held still around the request.
  bool checked = false;
  for (int i = 0; i < 100 && !checked; ++i) {
    uint64_t before = util::GetFreeSpace(share_).value;
    Outcome o = run(R"({"ID":4,"Cmd":"put","Data":{"Path":"\\Up\\x","CID":"c","Size":)" +
                    std::to_string(before) + "}}");
    // HasDiskSpace yields a value and an error; here the value must be false with no error, while
    // one byte less must fit.
    auto [full, fullErr] = worker::HasDiskSpace(static_cast<double>(before));
    uint64_t after = util::GetFreeSpace(share_).value;
    // A moved count means the result proves nothing, so the attempt is retried, up to 100 times.
    if (before != after) continue;
    checked = true;
    EXPECT_EQ(o.status, 410);
    EXPECT_FALSE(full);
    EXPECT_FALSE(fullErr);
    EXPECT_TRUE(worker::HasDiskSpace(static_cast<double>(before - 1)).value);
  }
  EXPECT_TRUE(checked) << "free space never held still";
}

TEST(HasDiskSpace, FailedQueryCountsAsNoSpace) {
  // A share folder that cannot be queried, or an empty one, means no space even for a size of
  // zero.
  worker::shareFolder.Store("/no/such/folder/anywhere");
  EXPECT_FALSE(worker::HasDiskSpace(0).value);
  worker::shareFolder.Store("");
  EXPECT_FALSE(worker::HasDiskSpace(0).value);
}

TEST(GetFreeSpace, MissingFolderFailsExistingFolderAnswers) {
  // A failed query returns 0 together with an error.
  auto [none, err] = util::GetFreeSpace("/no/such/folder/anywhere");
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(err);
  auto [free, okErr] = util::GetFreeSpace(fs::temp_directory_path().string());
  EXPECT_FALSE(okErr);
  EXPECT_GT(free, 0u);

  // A shared folder named with a backslash is asked about as it is written.
  const fs::path odd = fs::temp_directory_path() / ("free\\space-" + std::to_string(getpid()));
  fs::create_directory(odd);
  auto [oddFree, oddErr] = util::GetFreeSpace(odd.string());
  fs::remove(odd);
  EXPECT_FALSE(oddErr) << oddErr;
  EXPECT_GT(oddFree, 0u);
}

}  // namespace
