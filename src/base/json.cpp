#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/escape.h"
#include "base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

void appendSorted(std::string& out, const Value& v) {
  std::vector<const std::string*> keys;
  keys.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  keys.erase(std::unique(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a == *b; }),
             keys.end());
  out.push_back('{');
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out.push_back(',');
    AppendString(out, *keys[i]);
    out.push_back(':');
    AppendValue(out, v.at(*keys[i]));
  }
  out.push_back('}');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!AppendShortEscape(out, static_cast<char>(c))) {
        if (c == '<' || c == '>' || c == '&' || c < 0x20) {
          appendU(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // an invalid byte stands for the replacement character
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers; they travel escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (exp) {
    // "1e-07" reads better, and as other encoders write it, as "1e-7".
    size_t e = text.find('e');
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(text);
  }
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      detail::encode(out, v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      detail::encode(out, v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      AppendDouble(out, v.get<double>());
      break;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        AppendValue(out, v[i]);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object:
      appendSorted(out, v);
      break;
    case Value::value_t::binary:
      out += "null";
      break;
  }
}

namespace {

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The reader of every JSON text that comes in. It is ours rather than the library's because what
// comes in is written by peers we do not control, and the library's parser drops a whole line for
// things a reader should take in its stride: a stray byte that is not UTF-8 in a string (read as
// U+FFFD, as the writer writes it), half a surrogate pair in a \u escape (U+FFFD too), a number
// too large for a double in a member nobody reads (kept as an infinite double; a field that wants
// it reports a type error). The other way round it is stricter: a NUL byte ends nothing, so "123"
// followed by NUL is not JSON. Nesting deeper than kMaxDepth is refused before it costs memory.
// It works with an explicit stack, so a deep text cannot overflow the thread's stack.
class reader {
 public:
  explicit reader(std::string_view text) : s_(text) {}

  std::optional<Value> parse() {
    // Each open container is a frame: arrays take values, objects take a key then a value.
    struct frame {
      Value v;
      std::string key;  // the member being read, objects only
    };
    std::vector<frame> stack;
    Value done;
    for (;;) {
      // Read one value; a container start pushes a frame and goes on with its first element.
      skipSpace();
      Value v;
      bool have = false;
      if (i_ >= s_.size()) return std::nullopt;
      char c = s_[i_];
      if (c == '[' || c == '{') {
        if (stack.size() >= kMaxDepth) return std::nullopt;
        ++i_;
        stack.push_back({c == '[' ? Value::array() : Value::object(), {}});
        skipSpace();
        char close = c == '[' ? ']' : '}';
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          v = std::move(stack.back().v);
          stack.pop_back();
          have = true;
        } else if (c == '{') {
          if (!memberKey(stack.back().key)) return std::nullopt;
          continue;
        } else {
          continue;
        }
      } else if (!scalar(v)) {
        return std::nullopt;
      } else {
        have = true;
      }
      // Store the finished value in its container, closing every container that ends after it.
      while (have) {
        if (stack.empty()) {
          done = std::move(v);
          skipSpace();
          if (i_ != s_.size()) return std::nullopt;  // trailing bytes: not one JSON value
          return done;
        }
        frame& top = stack.back();
        if (top.v.is_array()) {
          top.v.push_back(std::move(v));
        } else {
          top.v[top.key] = std::move(v);  // a repeated name: the last one wins
        }
        skipSpace();
        if (i_ >= s_.size()) return std::nullopt;
        char next = s_[i_++];
        if (next == ',') {
          if (top.v.is_object() && !memberKey(top.key)) return std::nullopt;
          have = false;
        } else if (next == (top.v.is_array() ? ']' : '}')) {
          v = std::move(top.v);
          stack.pop_back();
        } else {
          return std::nullopt;
        }
      }
    }
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // Reads `"name" :` into key.
  bool memberKey(std::string& key) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool scalar(Value& v) {
    char c = s_[i_];
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      v = std::move(text);
      return true;
    }
    if (c == 't' && literal("true")) {
      v = true;
      return true;
    }
    if (c == 'f' && literal("false")) {
      v = false;
      return true;
    }
    if (c == 'n' && literal("null")) {
      v = nullptr;
      return true;
    }
    return number(v);
  }

  // JSON's number grammar exactly; integers stay integers while they fit 64 bits.
  bool number(Value& v) {
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
      integral = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
      integral = false;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (integral) {
      if (negative) {
        int64_t n;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          v = n;
          return true;
        }
      } else {
        uint64_t n;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          v = n;
          return true;
        }
      }
    }
    // strtod rounds as a double reader should, gives +-HUGE_VAL past the range and 0 below it.
    std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
    return true;
  }

  // Reads a string literal at s_[i_] (the opening quote) into out.
  bool string(std::string& out) {
    ++i_;
    out.clear();
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;  // raw control bytes, NUL among them, are not allowed
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        // Copy the run of plain ASCII at once.
        size_t from = i_;
        while (i_ < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[i_]);
          if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\') break;
          ++i_;
        }
        out.append(s_.substr(from, i_ - from));
        continue;
      }
      if (size_t n = Utf8SequenceLength(s_, i_)) {
        out.append(s_.substr(i_, n));
        i_ += n;
      } else {
        out.append(kReplacement);  // each stray byte reads as U+FFFD
        ++i_;
      }
    }
  }

  bool escape(std::string& out) {
    if (i_ + 1 >= s_.size()) return false;
    char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int cp = hex4(s_, i_);
    if (cp < 0) return false;
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
      int low = hex4(s_, i_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 6;
        appendUtf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                            (static_cast<uint32_t>(low) - 0xDC00));
        return true;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.append(kReplacement);  // half a pair stands for no character
    } else {
      appendUtf8(out, static_cast<uint32_t>(cp));
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<Value> Parse(std::string_view text) { return reader(text).parse(); }

namespace detail {

std::string_view typeName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error typeError(const Value& j, std::string_view into) {
  std::string text = "json: cannot unmarshal ";
  text += typeName(j);
  if (j.is_number()) {
    text += ' ';
    text += j.dump();
  }
  text += " into field ";
  text += into;
  return Error::New(std::move(text));
}

bool namesMatchFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace base::json
