#include "base/json.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace json = base::json;

namespace {

struct Inner {
  std::string Name;
  int64_t Size = 0;
  static auto JsonFields() {
    return std::tuple{json::F("Name", &Inner::Name),
                      json::F("Size", &Inner::Size, json::OmitEmpty)};
  }
  bool operator==(const Inner&) const = default;
};

struct Rec {
  int64_t ID = 0;
  std::string Cmd;
  std::string Data;
  bool IsFile = false;
  uint32_t Small = 0;
  double Ratio = 0;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Tags;
  std::optional<json::Raw> Extra;
  static auto JsonFields() {
    return std::tuple{json::F("ID", &Rec::ID),
                      json::F("Cmd", &Rec::Cmd),
                      json::F("Data", &Rec::Data, json::OmitEmpty),
                      json::F("IsFile", &Rec::IsFile, json::OmitEmpty),
                      json::F("Small", &Rec::Small, json::OmitEmpty),
                      json::F("Ratio", &Rec::Ratio, json::OmitEmpty),
                      json::F("Items", &Rec::Items, json::OmitEmpty),
                      json::F("Tags", &Rec::Tags, json::OmitEmpty),
                      json::F("Extra", &Rec::Extra, json::OmitEmpty)};
  }
};

TEST(JsonWrite, CompactFieldOrderOmitEmpty) {
  Rec r;
  EXPECT_EQ(json::Marshal(r), R"({"ID":0,"Cmd":""})");
  r.ID = -3;
  r.Cmd = "list";
  r.Items = {{"a", 0}, {"b", 7}};
  r.Tags = {{"z", "1"}, {"a", "2"}};
  r.Extra = json::Raw{"[1,2]"};
  r.Ratio = 0.5;
  EXPECT_EQ(json::Marshal(r),
            R"({"ID":-3,"Cmd":"list","Ratio":0.5,"Items":[{"Name":"a"},{"Name":"b","Size":7}],)"
            R"("Tags":{"a":"2","z":"1"},"Extra":[1,2]})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"C:\\x\"y", R"("C:\\x\"y")"},
      {"l\n\r\t\x01", R"("l\n\r\t\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_TRUE(base::IsValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(base::IsValidUtf8("caf\xe9"));
  EXPECT_FALSE(base::IsValidUtf8("\xed\xa0\x80"));  // a surrogate half
  EXPECT_EQ(json::Marshal(std::vector<std::string>{}), "[]");
  EXPECT_EQ(json::Marshal(1e21), "1e+21");
  EXPECT_EQ(json::Marshal(123456789.0), "123456789");
  EXPECT_EQ(json::Marshal(*json::Parse(R"({"b":1,"a":[true,null,"<"]})")),
            R"({"a":[true,null,"\u003c"],"b":1})");
}

TEST(JsonRead, Rules) {
  struct Case {
    const char* text;
    bool wantErr;
    int64_t id;
    std::string cmd;
    std::string data;
  } cases[] = {
      {R"({"ID":3,"Cmd":"x"})", false, 3, "x", "pre"},
      {R"({"id":3,"cmd":"x"})", false, 3, "x", "pre"},           // any case
      {R"({"cmd":"a","Cmd":"b"})", false, 7, "b", "pre"},        // last occurrence wins
      {R"({"Unknown":1,"Cmd":"x"})", false, 7, "x", "pre"},      // unknown ignored
      {R"({"Cmd":null,"Data":null})", false, 7, "keep", "pre"},  // null leaves the field
      {R"({"ID":1.5,"Cmd":"x"})", true, 7, "x", "pre"},          // fraction into integer
      {R"({"ID":1e2,"Cmd":"x"})", true, 7, "x", "pre"},
      {R"({"ID":99999999999999999999,"Cmd":"x"})", true, 7, "x", "pre"},  // out of range
      {R"({"Data":{"a":1},"Cmd":"x"})", true, 7, "x", "pre"},             // wrong type, rest filled
      {R"({"Cmd":"x"} {"Cmd":"y"})", true, 7, "keep", "pre"},             // not one JSON value
      {R"({"Cmd":"x")", true, 7, "keep", "pre"},
      {"", true, 7, "keep", "pre"},
      {"[1]", true, 7, "keep", "pre"},
      {"{\"Cmd\":\"x\"}\r\n", false, 7, "x", "pre"},
  };
  for (const auto& c : cases) {
    Rec r;
    r.ID = 7;
    r.Cmd = "keep";
    r.Data = "pre";
    base::Error err = json::Unmarshal(c.text, r);
    EXPECT_EQ(bool(err), c.wantErr) << c.text << ": " << err;
    EXPECT_EQ(r.ID, c.id) << c.text;
    EXPECT_EQ(r.Cmd, c.cmd) << c.text;
    EXPECT_EQ(r.Data, c.data) << c.text;
  }
}

TEST(JsonRead, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"Cmd":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"Cmd":"a\udc00b\ud83d\ude00"})",
       "a\xef\xbf\xbd"
       "b\xf0\x9f\x98\x80"},
      {R"({"Cmd":"\\ud800"})", "\\ud800"},  // an escaped backslash, no escape
      {R"({"Cmd":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A"},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_FALSE(json::Unmarshal(c.text, r)) << c.text;
    EXPECT_EQ(r.Cmd, c.want) << c.text;
  }
  Rec r;
  EXPECT_TRUE(json::Unmarshal(R"({"Cmd":"\ud800")", r));  // still not JSON
}

TEST(JsonRead, OutsideBytesAreTakenAsTheyCome) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool wantErr;
    std::string cmd;  // "keep" when nothing was filled
  } cases[] = {
      // Unknown members are ignored whatever they hold.
      {R"({"X":1e400,"Cmd":"x"})", false, "x"},
      {R"({"X":-1e400,"Y":[1e999,{"z":1e-999}],"Cmd":"x"})", false, "x"},
      {R"({"X":123456789012345678901234567890,"Cmd":"x"})", false, "x"},
      // A stray byte in a string reads as U+FFFD, one per byte; good sequences stay.
      {"{\"Cmd\":\"a\xff"
       "b\"}",
       false,
       "a\xef\xbf\xbd"
       "b"},
      {"{\"Cmd\":\"\xc3\xa9\xe2\x82\"}", false, "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"N\xff\":1,\"Cmd\":\"\xed\xa0\x80\"}", false,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a raw surrogate half is three stray bytes
      // A NUL byte is never part of JSON: not after a value, not inside a string.
      {"{\"Cmd\":\"x\"}\0"s, true, "keep"},
      {"{\"Cmd\":\"x\0\"}"s, true, "keep"},
      {"{\"Cmd\":\"x\"} \0 "s, true, "keep"},
      // Escapes and the number grammar.
      {R"({"Cmd":"\u00e9\/\b\f"})", false, "\xc3\xa9/\b\f"},
      {R"({"Cmd":"\x"})", true, "keep"},
      {R"({"Cmd":"x","X":01})", true, "keep"},
      {R"({"Cmd":"x","X":1.})", true, "keep"},
      {R"({"Cmd":"x","X":-})", true, "keep"},
      {R"({"Cmd":"x","X":[1,]})", true, "keep"},
      {R"({"Cmd":"x",})", true, "keep"},
      {R"({"Cmd":"x","X":tru})", true, "keep"},
  };
  for (const auto& c : cases) {
    Rec r;
    r.Cmd = "keep";
    base::Error err = json::Unmarshal(c.text, r);
    EXPECT_EQ(bool(err), c.wantErr) << c.text << ": " << err;
    EXPECT_EQ(r.Cmd, c.cmd) << c.text;
  }
  // "123" followed by NUL is not one JSON value; "123" is.
  EXPECT_FALSE(json::Parse("123\0"s));
  EXPECT_TRUE(json::Parse("123"));
  // Past a double's range in a field that wants the number: a type error, the rest is filled.
  Rec r;
  EXPECT_TRUE(json::Unmarshal(R"({"Ratio":1e400,"Cmd":"y"})", r));
  EXPECT_EQ(r.Cmd, "y");
  EXPECT_EQ(r.Ratio, 0.0);
  EXPECT_FALSE(json::Unmarshal(R"({"Ratio":1e-400})", r));  // underflow is just 0
  EXPECT_EQ(r.Ratio, 0.0);
}

TEST(JsonRead, NestingIsBoundedAtMaxDepth) {
  auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    std::string s(depth, open);
    s += inner;
    s.append(depth, close);
    return s;
  };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth, '[', "", ']')));
  EXPECT_FALSE(json::Parse(nested(json::kMaxDepth + 1, '[', "", ']')));
  // Objects count the same; a member of a record holding the deep value counts its record.
  std::string deepObject;
  for (size_t i = 0; i < json::kMaxDepth; ++i) deepObject += R"({"a":)";
  deepObject += "1";
  deepObject.append(json::kMaxDepth, '}');
  EXPECT_TRUE(json::Parse(deepObject));
  Rec r;
  EXPECT_TRUE(
      json::Unmarshal(R"({"Cmd":"x","X":)" + nested(json::kMaxDepth, '[', "", ']') + "}", r));
  EXPECT_EQ(r.Cmd, "");
  EXPECT_FALSE(
      json::Unmarshal(R"({"Cmd":"x","X":)" + nested(json::kMaxDepth - 1, '[', "", ']') + "}", r));
  EXPECT_EQ(r.Cmd, "x");
  // A long unterminated run of "[" is refused at the bound, not read to its end.
  EXPECT_FALSE(json::Parse(std::string(32 << 20, '[')));
}

TEST(JsonRead, IntegerRangesAndNesting) {
  Rec r;
  EXPECT_TRUE(json::Unmarshal(R"({"Small":-1})", r));
  EXPECT_TRUE(json::Unmarshal(R"({"Small":4294967296})", r));
  EXPECT_FALSE(json::Unmarshal(R"({"Small":4294967295,"Ratio":2})", r));
  EXPECT_EQ(r.Small, 4294967295u);
  EXPECT_EQ(r.Ratio, 2.0);
  EXPECT_FALSE(json::Unmarshal(
      R"({"items":[{"name":"a","size":2}],"tags":{"k":"v"},"extra":{"b":[1]}})", r));
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0], (Inner{"a", 2}));
  EXPECT_EQ(r.Tags["k"], "v");
  ASSERT_TRUE(r.Extra);
  EXPECT_EQ(r.Extra->text, R"({"b":[1]})");
  // A wrong element type is an error, and the good elements are still read.
  EXPECT_TRUE(json::Unmarshal(R"({"Items":[{"Name":1},{"Name":"b"}]})", r));
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[1].Name, "b");
}

TEST(JsonRoundTrip, MarshalThenUnmarshal) {
  Rec a;
  a.ID = 1;
  a.Cmd = "<&>";
  a.Items = {{"x\\y", 5}};
  Rec b;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(a), b));
  EXPECT_EQ(json::Marshal(a), json::Marshal(b));
}

}  // namespace
