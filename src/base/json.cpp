#include "base/json.h"

#include <algorithm>
#include <cmath>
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

// JSON's grammar allows a \u escape of half a surrogate pair, which stands for no character; the
// parser underneath refuses such text. Readers elsewhere take it as U+FFFD, and so do we: the text
// is copied with each unpaired half replaced. Nothing changes for text without one.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::string out;
  bool changed = false, inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != 'u') {
        ++i;
        continue;
      }
      int v = hex4(text, i + 2);
      bool lone = false;
      if (v >= 0xD800 && v <= 0xDBFF) {
        int low = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                      ? hex4(text, i + 8)
                      : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;  // a proper pair
          continue;
        }
        lone = true;
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        lone = true;
      }
      if (lone) {
        out.append(text.substr(copied, i - copied));
        out += "\\ufffd";
        copied = i + 6;
        changed = true;
      }
      i += 5;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<Value> Parse(std::string_view text) {
  Value j = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    std::optional<std::string> mended = replaceLoneSurrogates(text);
    if (!mended) return std::nullopt;
    j = Value::parse(mended->begin(), mended->end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
  }
  return j;
}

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
