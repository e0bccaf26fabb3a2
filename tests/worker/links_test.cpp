// The shared folder cannot be left through symbolic links, by any file command, by the transfers'
// openers or by the previews; a link that stays inside works.
#include <map>
#include <sstream>

#include "platform/beneath.h"
#include "share_fixture.h"
#include "util/thumb.h"
#include "worker/log_text.h"

namespace {

using sharetest::Outcome;
using sharetest::ShareTest;
namespace fs = std::filesystem;

// Every entry beneath dir with its kind, link target or contents, and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // lstat, not stat, so a link's own mode and modification time are recorded rather than its
    // target's; the nanosecond part makes even a same-size rewrite of an outside file change the
    // snapshot.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ";
    // This is tested before is_regular_file because directory_entry::is_regular_file follows
    // links, so a link to a file would otherwise be read through and its target's contents
    // recorded.
    if (it->is_symlink()) {
      what += "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      what += s.str();
    }
    // Keyed by full path, so comparing two snapshots ignores iteration order and catches added,
    // removed or altered entries alike.
    out[it->path().string()] = what;
  }
  return out;
}

// Reads until read returns 0 at end or -1 on error, returning whatever arrived before that; the
// descriptor stays open and belongs to the caller.
std::string readFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A share holding links that stay inside and links that lead out, beside a folder "outside".
class LinkShareTest : public ShareTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base setup runs before anything here touches the folders it works with.
  void SetUp() override {
    ShareTest::SetUp();
    // The parameter picks the resolver: true uses openat2, false the walk, matching the suite
    // names given at instantiation.
    platform::UseOpenat2ForTesting(GetParam());
    // The outside folder sits beside the share, so the relative links below reach it with one
    // "..".
    out_ = top_ + "/outside";
    fs::create_directories(out_ + "/dir");
    std::ofstream(out_ + "/secret.txt") << "secret";
    std::ofstream(out_ + "/dir/inner.txt") << "inner";
    write("\\Photos\\a.txt", "abc");
    write("\\f.txt", "f");
    // Relative targets resolve from the link's own folder: in_file, in_dir and abs_in stay inside,
    // dangling_in names nothing inside, and the last five lead out by relative or absolute target
    // to a file, a folder or nothing.
    link("Photos/a.txt", "in_file");
    link("Photos", "in_dir");
    link(share_ + "/Photos", "abs_in");
    link("missing", "dangling_in");
    link("../outside/secret.txt", "out_file");
    link("../outside", "out_dir");
    link(out_ + "/secret.txt", "abs_out");
    link(out_, "abs_out_dir");
    link("../outside/nothing", "dangling_out");
    // Taken after all setup, so the comparison in TearDown covers only what the test itself does.
    before_ = snapshot(out_);
  }
  void TearDown() override {
    // Runs after every test of the suite, so any write, delete, create or touch under outside
    // fails whichever test caused it.
    EXPECT_EQ(snapshot(out_), before_) << "something outside the share changed";
    // Restores openat2 resolution so tests that follow start from the same mode whatever this run
    // used.
    platform::UseOpenat2ForTesting(true);
    ShareTest::TearDown();
  }
  void link(const std::string& target, const std::string& rel) const {
    // Parent folders are made first so nested names such as "Mixed/in" can be linked; rel is a
    // host path and uses '/'.
    fs::create_directories(fs::path(share_ + "/" + rel).parent_path());
    fs::create_symlink(target, share_ + "/" + rel);
  }

  std::string out_;
  std::map<std::string, std::string> before_;
};

// One entry per way of leading out: relative and absolute, to a file and to a folder, plus a
// dangling one.
const char* const kOutLinks[] = {"out_file", "out_dir", "abs_out", "abs_out_dir", "dangling_out"};

TEST_P(LinkShareTest, EveryCommandTreatsALinkThatLeadsOutAsAPathOutside) {
  for (const char* l : kOutLinks) {
    // at names the link itself; through goes one step past it, and "dir" exists only under
    // outside, so for the folder links it names a real outside folder.
    const std::string at = std::string("\\") + l, through = at + "\\dir";
    // Each command takes a link as its path, its source or its destination, either as the final
    // name or as a folder to pass through.
    std::string requests[] = {
        R"({"ID":2,"Cmd":"list","Data":{"Path":)" + q(at) + "}}",
        R"({"ID":2,"Cmd":"list","Data":{"Path":)" + q(through) + "}}",
        R"({"ID":2,"Cmd":"search","Data":{"Path":)" + q(through) + R"(,"Key":""}})",
        R"({"ID":2,"Cmd":"attr","Data":{"Path":)" + q(at) + "}}",
        R"({"ID":2,"Cmd":"attr","Data":{"Path":)" + q(through) + "}}",
        R"({"ID":2,"Cmd":"copy","Data":{"Src":)" + q(at) + R"(,"Dst":"\\Photos"}})",
        R"({"ID":2,"Cmd":"copy","Data":{"Src":)" + q(through) + R"(,"Dst":"\\copied"}})",
        R"({"ID":2,"Cmd":"copy","Data":{"Src":"\\f.txt","Dst":)" + q(at) + "}}",
        R"({"ID":2,"Cmd":"copy","Data":{"Src":"\\Photos","Dst":)" + q(through) + "}}",
        R"({"ID":2,"Cmd":"rename","Data":{"Src":)" + q(through) + R"(,"Dst":"\\moved"}})",
        R"({"ID":2,"Cmd":"rename","Data":{"Src":"\\f.txt","Dst":)" + q(through) + "}}",
        R"({"ID":2,"Cmd":"delete","Data":{"Path":)" + q(through) + "}}",
        R"({"ID":2,"Cmd":"delete","Data":{"Path":)" + q(at + "\\secret.txt") + "}}",
        R"({"ID":2,"Cmd":"create","Data":{"Path":)" + q(through + "\\new") + R"(,"IsFile":true}})",
        R"({"ID":2,"Cmd":"create","Data":{"Path":)" + q(at + "\\new") + "}}",
        R"({"ID":2,"Cmd":"get","Data":{"Path":)" + q(at) + R"(,"CID":"c"}})",
        R"({"ID":2,"Cmd":"get","Data":{"Path":)" + q(through + "\\inner.txt") + R"(,"CID":"c"}})",
        R"({"ID":2,"Cmd":"put","Data":{"Path":)" + q(at + "\\new") + R"(,"CID":"c","Size":1}})",
    };
    for (const std::string& r : requests) {
      Outcome o = run(r, "Lan");
      // Every one must be refused as a bad parameter with status 400, not answered as a missing
      // path or a server error.
      EXPECT_EQ(o.reply, R"({"ID":2,"Status":400})") << r;
      EXPECT_TRUE(o.err == worker::ErrPara) << r << " gave " << o.err;
    }
    // A search neither matches nor enters a link; the link itself is an entry of the share.
    EXPECT_EQ(run(R"({"ID":2,"Cmd":"search","Data":{"Path":)" + q(at) + R"(,"Key":""}})").reply,
              R"({"ID":2,"Status":200,"Data":[]})");
  }
  // None of the refused copies or renames may have left a result inside the share, nor may f.txt
  // have been overwritten through a destination link.
  EXPECT_FALSE(exists("\\moved"));
  EXPECT_FALSE(exists("\\copied"));
  EXPECT_EQ(read("\\f.txt"), "f");

  // The links themselves lie inside: renamed and deleted as themselves, never what they lead to.
  for (const char* l : kOutLinks) {
    std::string at = std::string("\\") + l;
    // Renaming the link itself must succeed; with TearDown's snapshot this shows only the link's
    // name moved and its target was untouched.
    EXPECT_EQ(
        run(R"({"ID":2,"Cmd":"rename","Data":{"Src":)" + q(at) + R"(,"Dst":)" + q(at + "2") + "}}")
            .status,
        200)
        << l;
    EXPECT_EQ(run(R"({"ID":2,"Cmd":"delete","Data":{"Path":)" + q(at + "2") + "}}").status, 200)
        << l;
    EXPECT_FALSE(exists(at + "2"));
  }
}

TEST_P(LinkShareTest, LinksThatStayInsideKeepWorking) {
  // Reports the failing request with its reply and error, and returns the reply for the substring
  // checks that follow.
  auto ok = [&](const std::string& request) {
    Outcome o = run(request);
    EXPECT_EQ(o.status, 200) << request << " gave " << o.reply << " " << o.err;
    return o.reply;
  };
  // Relative and absolute inside links to Photos both list Photos' contents.
  EXPECT_NE(ok(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\in_dir"}})").find(R"("Name":"a.txt")"),
            std::string::npos);
  EXPECT_NE(ok(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\abs_in"}})").find(R"("Name":"a.txt")"),
            std::string::npos);
  EXPECT_NE(ok(R"({"ID":1,"Cmd":"attr","Data":{"Path":"\\in_file"}})").find(R"("Size":3)"),
            std::string::npos);
  // Made after setup so the search must pass through abs_in and then into a real subfolder.
  write("\\Photos\\Sub\\s.txt", "s");
  EXPECT_NE(ok(R"({"ID":1,"Cmd":"search","Data":{"Path":"\\abs_in\\Sub","Key":"s"}})")
                .find(R"("Name":"s.txt")"),
            std::string::npos);
  ok(R"({"ID":1,"Cmd":"get","Data":{"Path":"\\abs_in\\a.txt","CID":"c"}})");
  ok(R"({"ID":1,"Cmd":"get","Data":{"Path":"\\in_file","CID":"c"}})");
  ok(R"({"ID":1,"Cmd":"put","Data":{"Path":"\\in_dir\\up.txt","CID":"c","Size":1}})");
  ok(R"({"ID":1,"Cmd":"create","Data":{"Path":"\\in_dir\\made"}})");
  EXPECT_TRUE(fs::is_directory(at("\\Photos\\made")));
  ok(R"({"ID":1,"Cmd":"create","Data":{"Path":"\\abs_in\\made\\f","IsFile":true}})");
  EXPECT_TRUE(fs::is_regular_file(at("\\Photos\\made\\f")));
  // Copying a file link makes a file named after the link, holding the target's bytes.
  ok(R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\in_file","Dst":"\\in_dir\\made"}})");
  EXPECT_EQ(read("\\Photos\\made\\in_file"), "abc");
  ok(R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\in_dir","Dst":"\\Copy"}})");
  EXPECT_EQ(read("\\Copy\\a.txt"), "abc");
  // Source and destination resolve through different links into Photos, so this is a move within
  // Photos.
  ok(R"({"ID":1,"Cmd":"rename","Data":{"Src":"\\in_dir\\made\\f","Dst":"\\abs_in\\g"}})");
  EXPECT_TRUE(fs::is_regular_file(at("\\Photos\\g")));
  // Deleting through the link removes the folder inside Photos and leaves a.txt beside it.
  ok(R"({"ID":1,"Cmd":"delete","Data":{"Path":"\\abs_in\\made"}})");
  EXPECT_FALSE(exists("\\Photos\\made"));
  EXPECT_TRUE(exists("\\Photos\\a.txt"));
  // Copying into the source's own subtree is recognised through a link as well.
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\Photos","Dst":"\\in_dir\\sub"}})").status,
            500);
  EXPECT_FALSE(exists("\\Photos\\sub"));
  // A dangling inside link is a missing file.
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"get","Data":{"Path":"\\dangling_in","CID":"c"}})").status, 404);
}

TEST_P(LinkShareTest, AFolderCopyCopiesInsideLinksAsFilesAndNeverReadsOutsideOnes) {
  // These links lie one level deeper, so they need one more "..": in reaches Photos/a.txt, while
  // out and outdir reach outside.
  link("../Photos/a.txt", "Mixed/in");
  link("../../outside/secret.txt", "Mixed/out");
  link("../../outside", "Mixed/outdir");
  // The copy's failures print lines; capturing keeps them off the test output.
  testing::internal::CaptureStdout();
  Outcome o = run(R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\Mixed","Dst":"\\Copy"}})");
  testing::internal::GetCapturedStdout();
  // The copy reports failure because of the outside links, yet the inside link is still copied as
  // a plain file and neither outside link produces anything.
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(read("\\Copy\\in"), "abc");
  EXPECT_FALSE(fs::is_symlink(at("\\Copy\\in")));
  EXPECT_FALSE(exists("\\Copy\\out"));
  EXPECT_FALSE(exists("\\Copy\\outdir"));
}

TEST_P(LinkShareTest, ARelativeLinkMovedOneLevelUpIsRefusedWhereItNowLeadsOut) {
  // From Sub, "../Photos/a.txt" resolves inside the share; from the top the same text climbs one
  // level above it.
  link("../Photos/a.txt", "Sub/up");
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"get","Data":{"Path":"\\Sub\\up","CID":"c"}})").status, 200);
  Outcome moved = run(R"({"ID":1,"Cmd":"rename","Data":{"Src":"\\Sub\\up","Dst":"\\up"}})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_TRUE(moved.err == worker::ErrPara);
  // The refused rename leaves the link where it was.
  EXPECT_TRUE(fs::is_symlink(at("\\Sub\\up")));
  // Moved all the same (by the folder holding it, or by someone on this computer), it leads out
  // of the share from there, and nothing follows it.
  fs::rename(at("\\Sub\\up"), at("\\up"));
  // Reading, inspecting and copying it, as source or destination, must all be refused now that it
  // leads out.
  for (const std::string r : {
           R"({"ID":1,"Cmd":"get","Data":{"Path":"\\up","CID":"c"}})",
           R"({"ID":1,"Cmd":"attr","Data":{"Path":"\\up"}})",
           R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\up","Dst":"\\Sub"}})",
           R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\f.txt","Dst":"\\up"}})",
       }) {
    Outcome o = run(r);
    EXPECT_EQ(o.status, 400) << r;
    EXPECT_TRUE(o.err == worker::ErrPara) << r;
  }
  EXPECT_EQ(worker::OpenDownload(share_ + "\\up").err, worker::ErrPara);
  // A copy makes no links, so it cannot carry one up.
  link("../Photos/a.txt", "Sub/up2");
  // An empty destination is the share's top; the result is a plain file with the target's bytes,
  // not a link that would lead out there.
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\Sub\\up2","Dst":""}})").status, 200);
  EXPECT_FALSE(fs::is_symlink(at("\\up2")));
  EXPECT_EQ(read("\\up2"), "abc");
}

TEST_P(LinkShareTest, TransfersOpenBeneathTheShare) {
  {
    // Transfer openers take the share joined with a device path using backslashes.
    auto [fd, err] = worker::OpenDownload(share_ + "\\in_dir\\a.txt");
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(readFd(fd.Get()), "abc");
  }
  for (const char* l : kOutLinks) {
    EXPECT_EQ(worker::OpenDownload(share_ + "\\" + l).err, worker::ErrPara) << l;
    EXPECT_EQ(worker::OpenDownload(share_ + "\\" + l + "\\secret.txt").err, worker::ErrPara) << l;
    EXPECT_EQ(worker::CreateUpload(share_ + "\\" + l + "\\new").err, worker::ErrPara) << l;
  }
  // A host path outside the share, and one climbing out with "..", are refused before any link is
  // involved.
  EXPECT_EQ(worker::OpenDownload(out_ + "/secret.txt").err, worker::ErrPara);
  EXPECT_EQ(worker::OpenDownload(share_ + "\\..\\outside\\secret.txt").err, worker::ErrPara);
  // The share folder itself is no upload target.
  EXPECT_EQ(worker::CreateUpload(share_).err, worker::ErrPara);
  EXPECT_TRUE(worker::OpenDownload(share_ + "\\Photos").err);  // a folder is no download

  {
    auto [file, err] = worker::CreateUpload(share_ + "\\abs_in\\up.txt");
    ASSERT_FALSE(err) << err;
    // Bytes written before Commit are not yet visible at the final name; Commit returns no error
    // on success and only then does the file appear.
    ASSERT_EQ(::write(file.Fd(), "up", 2), 2);
    EXPECT_FALSE(exists("\\Photos\\up.txt"));
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_EQ(read("\\Photos\\up.txt"), "up");
  // An upload onto a link replaces the link, never what it leads to.
  {
    // Uploading onto out_file replaces the link with a file; TearDown's snapshot shows secret.txt
    // kept its contents.
    auto [file, err] = worker::CreateUpload(share_ + "\\out_file");
    ASSERT_FALSE(err) << err;
    ASSERT_EQ(::write(file.Fd(), "mine", 4), 4);
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_FALSE(fs::is_symlink(at("\\out_file")));
  EXPECT_EQ(read("\\out_file"), "mine");
  // A path the admin channel or a thumbnail connection cleaned with '/' resolves the same.
  auto [fd, err] = worker::OpenDownload(share_ + "/in_dir/a.txt");
  EXPECT_FALSE(err) << err;
  // Once shareFolder is cleared, a path under the former share is refused as a bad parameter.
  worker::shareFolder.Store("");
  EXPECT_EQ(worker::OpenDownload(share_ + "\\f.txt").err, worker::ErrPara);
}

TEST_P(LinkShareTest, PreviewsAreMadeOnlyFromImagesInsideTheShare) {
  // Not images, so no decoder runs: the refusal must come before the source is opened.
  for (const char* l : {"out.jpg", "abs_out.png"}) {
    // Each name ends like an image but leads to a text file outside.
    link(std::string("../outside/") + "secret.txt", l);
    // Both thumbnail entry points must refuse with ErrOutside rather than a decode error, which
    // shows the check runs before the source is opened.
    EXPECT_EQ(util::GetNetThumb(share_, share_ + "/" + l).err, platform::ErrOutside) << l;
    EXPECT_EQ(util::GetLocalThumb(share_, share_ + "/" + l).err, platform::ErrOutside) << l;
  }
  EXPECT_EQ(util::GetNetThumb(share_, share_ + "/out_dir/x.jpg").err, platform::ErrOutside);
  EXPECT_EQ(util::GetNetThumb(share_, out_ + "/x.jpg").err, platform::ErrOutside);
  // Backslashes act as separators here too, so these ".." steps climb out of the share.
  EXPECT_EQ(util::GetNetThumb(share_, share_ + "/a\\..\\..\\x.jpg").err, platform::ErrOutside);
  // Inside: the source opens (and fails only as the non-image it is).
  link("f.txt", "in.jpg");
  auto [bytes, err] = util::GetNetThumb(share_, share_ + "/in.jpg");
  EXPECT_TRUE(err);
  EXPECT_NE(err, platform::ErrOutside);
}

// Each test runs once with each resolver, named "openat2" and "walk".
INSTANTIATE_TEST_SUITE_P(Resolution, LinkShareTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST_F(ShareTest, ASharedFolderWithABackslashInItsNameIsServedAsItIs) {
  // On this system "a\b" is one folder's name; "a/b" another folder.
  const std::string odd = top_ + "/a\\b", decoy = top_ + "/a/b";
  fs::create_directories(odd);
  fs::create_directories(decoy);
  worker::shareFolder.Store(odd);
  // A file is made inside the oddly named folder, and nothing appears in the decoy folder.
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"create","Data":{"Path":"\\new","IsFile":true}})").status, 200);
  EXPECT_TRUE(fs::exists(odd + "/new"));
  EXPECT_TRUE(fs::is_empty(decoy));
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"create","Data":{"Path":"\\dir"}})").status, 200);
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"put","Data":{"Path":"\\dir\\x","CID":"c","Size":1}})").status,
            200);
  EXPECT_EQ(
      run(R"({"ID":1,"Cmd":"list","Data":{"Path":""}})").reply.find("\"dir\"") != std::string::npos,
      true);
  Outcome o = run(R"({"ID":1,"Cmd":"attr","Data":{"Path":""}})");
  // The share's own name is reported with its backslash, escaped once for JSON.
  EXPECT_NE(o.reply.find(R"("Name":"a\\b")"), std::string::npos) << o.reply;
  // The device's part still treats both separators alike, and cannot climb out.
  EXPECT_EQ(run(R"({"ID":1,"Cmd":"create","Data":{"Path":"\\..\\b\\y"}})").status, 400);
  EXPECT_TRUE(fs::is_empty(decoy));
  // The disk-space query also works on a share whose name holds a backslash.
  EXPECT_TRUE(worker::HasDiskSpace(0).value);
}

TEST_F(ShareTest, DeleteThroughAFileAnswersAsForAMissingPath) {
  write("\\file.txt", "x");
  // Paths through a regular file, and through a missing folder, are all treated as nothing to
  // delete.
  for (const char* p : {"\\file.txt\\x", "\\file.txt\\x\\y", "\\missing\\x"}) {
    Outcome o = run(R"({"ID":1,"Cmd":"delete","Data":{"Path":)" + q(p) + "}}");
    // Answered as success with no error, and the file stays as it was.
    EXPECT_EQ(o.reply, R"({"ID":1,"Status":200})") << p;
    EXPECT_FALSE(o.err) << p;
  }
  EXPECT_EQ(read("\\file.txt"), "x");
}

TEST_F(ShareTest, PrintedLinesEscapeControlCharactersOfOutsideTexts) {
  // Names carry a newline, a carriage return, an ESC sequence and the two-byte UTF-8 form of a C1
  // control.
  write("\\a\nforged line.txt", "x");
  write("\\dir\\b\r\x1b[2J\xc2\x9b.txt", "y");
  const std::string requests[] = {
      R"({"ID":1,"Cmd":"attr","Data":{"Path":"\\a\nforged line.txt"}})",
      R"({"ID":1,"Cmd":"search","Data":{"Path":"\\dir","Key":"b\r"}})",
      R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\a\nforged line.txt","Dst":"\\dir"}})",
      R"({"ID":1,"Cmd":"rename","Data":{"Src":"\\dir\\a\nforged line.txt","Dst":"\\c\t.txt"}})",
      R"({"ID":1,"Cmd":"list","Data":{"Path":"\\a\nforged line.txt"}})",  // list error
      R"({"ID":1,"Cmd":"copy","Data":{"Src":"\\dir\\b\r\u001b[2J\u009b.txt","Dst":"\\no\n"}})",
  };
  // Each request must print exactly one line: its only newline is the last byte, and no raw
  // control survives.
  for (const std::string& r : requests) {
    testing::internal::CaptureStdout();
    run(r);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(printed.empty()) << r;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << r << " printed " << printed;
    EXPECT_EQ(printed.find('\r'), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\xc2\x9b"), std::string::npos) << printed;
  }
  EXPECT_EQ(worker::EscapeControls("a\nb\r\t\x01\x7f\xc2\x9b\xc2\xa0\\"),
            "a\\nb\\r\\t\\x01\\x7f\\u009b\xc2\xa0\\");
}

}  // namespace
