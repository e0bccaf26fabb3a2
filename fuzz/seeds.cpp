// Writes the seed corpus of every fuzz program into the folder given (fuzz/corpus): records as
// the agent and its peers write them, frames the codec made, database files the engine wrote,
// images the encoders wrote. Run by hand when a format changes; the output is committed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "kv/kv.h"
#include "peer/frame.h"
#include "util/image.h"

namespace fs = std::filesystem;

namespace {

// The corpus root taken from the command line; every seed path is joined onto it, so main must set
// it before any seed function runs.
fs::path out;

// Writes one seed at out/target/name, creating the target's folder first; a file already there
// under that name is replaced, and the temporary stream is closed at the end of the statement.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(out / target);
  std::ofstream(out / target / name, std::ios::binary) << bytes;
}

// Prefixes the byte that a fuzz program reads first to choose its branch, e.g. with(2, s) is a
// seed that frame_fuzz hands to shortReplies, since 2 % 4 is 2.
std::string with(char selector, const std::string& rest) { return std::string(1, selector) + rest; }

void jsonSeeds() {
  // Kept in the order of kRecords in json_fuzz: text i gets selector i, and with one text per
  // record, i % n picks that same record type.
  const std::vector<std::string> texts = {
      R"({"ID":3,"Cmd":"setToken","Data":"{\"Key\":\"t\",\"Val\":\"loc\"}"})",
      R"({"Key":"k","Val":"v"})",
      R"({"ID":1,"Cmd":"put","Data":{"Path":"\\a\\b.txt","CID":"c","Size":12.5,"IsFile":true}})",
      R"({"BuyTraffic":1000,"BuyUsed":10,"SubTraffic":5,"SubUsed":1,"Upload":2,"Download":3,"UserType":1,"StartTime":0,"EndTime":99})",
      R"({"Name":"phone","Token":"tok","Kind":"cm"})",
      R"({"Status":200,"Cmd":"Pipe","Data":"a2V5","Name":"relay"})",
      R"({"ID":65537,"Path":"\\Photos\\a.jpg"})",
      R"({"Account":"a","Name":"pc","Token":"t","Kind":"dmp","CID":"c","Cmd":"Signin","Key":"k","IP":"10.0.0.2"})",
      R"({"Address":"127.0.0.1:9000"})",
      R"({"Account":"a","Kind":"pc"})",
      R"([1,-2.5e300,"\u00e9\ud83d\ude00",{"a":null,"b":[true,false]},"\u003c"])",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    seed("json", "record" + std::to_string(i), with(static_cast<char>(i), texts[i]));
  }
}

void codecSeeds() {
  const std::string key = "0123456789abcdef";
  // Three sizes (0, 5 and 40 bytes); the size goes into the file name so the seeds don't overwrite
  // one another.
  for (std::string text : {std::string(), std::string("hello"), std::string(40, 'x')}) {
    seed("codec", "cipher" + std::to_string(text.size()),
         with(0, encoder::Encript(key, text).value));
    seed("codec", "zip" + std::to_string(text.size()), with(0, encoder::Zip(text).value));
  }
}

void frameSeeds() {
  const std::string key = "0123456789abcdef";
  const std::string msg = R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})";
  // Two long frames back to back, the second with an empty message, so the seed carries longFrames
  // through a second pass of its loop.
  seed("frame", "long",
       with(0, peer::EncodeLongFrame(key, msg).value + peer::EncodeLongFrame(key, "").value));
  seed("frame", "short-request", with(1, peer::EncodeShortRequest(key, msg).value));
  seed("frame", "short-reply", with(2, peer::EncodeShortReply(key, "\x00\x01xxpayload").value));
  // Selector 3 sends these to lines, which calls ReadLine until it fails; two lines take that loop
  // round twice.
  seed("frame", "lines", with(3, peer::EncodeLine(msg) + peer::EncodeLine("second")));
}

void kvSeeds() {
  // The databases are built in a scratch folder that is emptied first and removed at the end, so
  // no file from an earlier run ends up among the seeds.
  fs::path tmp = fs::temp_directory_path() / "hearth-seeds-kv";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  // Each case names its seed file, sets the page size the database is opened with, and fills the
  // fresh database.
  struct Case {
    std::string name;
    uint32_t pageSize;
    void (*fill)(kv::DB&);
  };
  // empty holds only what Open writes; settings nests a bucket inside a bucket; grown spreads keys
  // over four commits on 1024-byte pages, with a 3000-byte value larger than a page.
  const Case cases[] = {
      {"empty", 1024, [](kv::DB&) {}},
      {"settings", 1024,
       [](kv::DB& db) {
         base::Ignore(db.Update([](kv::Tx& tx) -> base::Error {
           auto [g, e] = tx.CreateBucketIfNotExists("global");
           if (e) return e;
           base::Ignore(g->Put("Account", "alice"), "seed");
           base::Ignore(g->Put("Token", "tok"), "seed");
           auto [u, ue] = tx.CreateBucketIfNotExists("alice");
           if (ue) return ue;
           base::Ignore(u->Put("RootFolder", "/home/alice/Share"), "seed");
           base::Ignore(u->NextSequence(), "seed");
           auto [n, ne] = u->CreateBucketIfNotExists("inner");
           if (ne) return ne;
           return n->Put("k", "v");
         }),
                      "seed");
       }},
      {"grown", 1024,
       [](kv::DB& db) {
         // Four Update calls, each its own commit; key i*7+t differs per round (t=1 writes key1,
         // key8, ...), so each round adds 40 new keys, while big is written again every round and
         // round 3 deletes key7 from round 0.
         for (int t = 0; t < 4; ++t) {
           base::Ignore(db.Update([t](kv::Tx& tx) -> base::Error {
             auto [b, e] = tx.CreateBucketIfNotExists("logalice");
             if (e) return e;
             for (int i = 0; i < 40; ++i) {
               base::Ignore(b->Put("key" + std::to_string(i * 7 + t), std::string(60, 'a' + t)),
                            "seed");
             }
             base::Ignore(b->Put("big", std::string(3000, 'o')), "seed");  // overflow pages
             if (t == 3) base::Ignore(b->Delete("key7"), "seed");
             return {};
           }),
                        "seed");
         }
       }},
  };
  for (const Case& c : cases) {
    std::string path = (tmp / c.name).string();
    kv::Options o;
    o.page_size = c.pageSize;
    auto [db, err] = kv::DB::Open(path, 0600, o);
    // A database that fails to open is reported and skipped; the other cases still write their
    // seeds.
    if (err) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), err.Text().c_str());
      continue;
    }
    c.fill(*db);
    // Closed before the bytes are read back, so the seed is copied from a database no longer in
    // use.
    base::Ignore(db->Close(), "seed");
    std::ifstream f(path, std::ios::binary);
    // The whole file with no selector byte: kvfile_fuzz takes its entire input as the database
    // image.
    seed("kvfile", c.name, std::string(std::istreambuf_iterator<char>(f), {}));
  }
  fs::remove_all(tmp);
}

void imageSeeds() {
  // Nine by seven pixels at three bytes each, 189 bytes, the layout checkImage requires; the
  // channel values wrap in uint8_t, e.g. pixel 30 gets 330 % 256 = 74 in its third byte.
  util::Image img;
  img.width = 9;
  img.height = 7;
  for (int i = 0; i < img.width * img.height; ++i) {
    img.rgb.push_back(static_cast<uint8_t>(i * 3));
    img.rgb.push_back(static_cast<uint8_t>(255 - i));
    img.rgb.push_back(static_cast<uint8_t>(i * 11));
  }
  const char* exts[] = {".jpg", ".png", ".gif"};
  for (int k = 0; k < 3; ++k) {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream grows buf as encode writes; buf and len are settled only after fclose, and
    // buf is then the caller's to free.
    std::FILE* f = open_memstream(&buf, &len);
    base::Ignore(util::encode(exts[k], f, img), "seed");
    std::fclose(f);
    std::string bytes(buf, len);
    free(buf);
    // Selector k picks the format and the whole decode; k + 3 keeps the format, since (k+3) % 3 is
    // k, and makes (k+3) / 3 % 2 equal 1, the preview path.
    seed("image", std::string("whole") + exts[k], with(static_cast<char>(k), bytes));
    seed("image", std::string("box") + exts[k], with(static_cast<char>(k + 3), bytes));
  }
}

void pathSeeds() {
  // path_fuzz splits a text at its first newline into share and device; the last two texts have no
  // newline, so they go to the CleanPath and OsPath checks instead.
  const std::vector<std::string> texts = {
      "/home/me/Share\n\\Photos\\a.jpg",
      "/home/me/Share\n\\..\\Share2\\x",
      "/home/me/Share\nx\\..\\Share\\y",
      "Share\n\\..\\..\\etc",
      "/a\\b/c\n\\..\\d",
      "/home/me/Share/./x/..\n/./a//b\\\\c\\.",
      "C:\\Users\\me\\..\\x\\.",
      "../../a/./b//c/",
  };
  for (size_t i = 0; i < texts.size(); ++i) seed("path", "path" + std::to_string(i), texts[i]);
}

void commandSeeds() {
  // No selector byte; the put entry holds two records on two lines.
  const std::vector<std::string> texts = {
      R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})",
      R"({"ID":2,"Cmd":"search","Data":{"Path":"\\","Key":"b"}})",
      R"({"ID":3,"Cmd":"attr","Data":{"Path":"\\out-file"}})",
      R"({"ID":4,"Cmd":"copy","Data":{"Src":"\\a.txt","Dst":"\\sub\\a2.txt"}})",
      R"({"ID":5,"Cmd":"rename","Data":{"Src":"\\sub","Dst":"\\sub2"}})",
      R"({"ID":6,"Cmd":"delete","Data":{"Path":"\\out-dir\\secret.txt"}})",
      R"({"ID":7,"Cmd":"create","Data":{"Path":"\\new\\folder","IsFile":false}})",
      R"({"ID":8,"Cmd":"get","Data":{"Path":"\\in-file","CID":"c"}})",
      R"({"ID":9,"Cmd":"put","Data":{"Path":"\\sub\\up.txt","CID":"c","Size":8}})"
      "\n"
      R"({"ID":10,"Cmd":"rename","Data":{"Src":"\\sub\\up.txt","Dst":"\\..\\share2\\up.txt"}})",
      R"({"ID":11,"Cmd":"copy","Data":{"Src":"\\sub","Dst":"\\sub\\deeper\\loop"}})",
  };
  for (size_t i = 0; i < texts.size(); ++i)
    seed("commands", "command" + std::to_string(i), texts[i]);
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means the corpus folder argument was missing or there were extra arguments.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seeds CORPUS_FOLDER\n");
    return 2;
  }
  out = argv[1];
  jsonSeeds();
  codecSeeds();
  frameSeeds();
  kvSeeds();
  imageSeeds();
  pathSeeds();
  commandSeeds();
  return 0;
}
