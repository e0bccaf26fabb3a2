// The JSON codec every channel uses. A record declares its fields once, and both directions read
// that declaration:
//
//   struct KeyVal {
//     std::string Key, Val;
//     static auto JsonFields() {
//       return std::tuple{json::F("Key", &KeyVal::Key, json::OmitEmpty),
//                         json::F("Val", &KeyVal::Val, json::OmitEmpty)};
//     }
//   };
//
// Writing (Marshal): compact, members in field order, a field marked OmitEmpty left out when it
// holds "", 0, false, an empty list or map, or nothing; map keys sorted; in strings <, > and & are
// written as \u003c, \u003e, \u0026 (also U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD). Empty
// lists are written as [], never null.
//
// Reading (Unmarshal): member names match field names without regard to ASCII case (an exact match
// wins), unknown members are ignored, null leaves a field as it is. A value of the wrong JSON type
// (including a fraction or an out-of-range number for an integer field) is reported as the error
// while the other members are still filled in; the first such error is returned. Text that is not
// one JSON value fills nothing and returns a syntax error. Outside bytes are taken as they come: a
// byte that is not UTF-8 inside a string reads as U+FFFD, and so does half a surrogate pair in a
// \u escape; a number past a double's range reads as an infinite double (ignored in an unknown
// member, a type error in a field). Not JSON: a NUL byte anywhere (so "123" followed by NUL),
// and containers nested deeper than kMaxDepth, which are refused before they are built.
//
// Field types: std::string, bool, integers, double, std::vector<T>, std::map<std::string, T>,
// std::optional<T> (absent = nothing), json::Raw (a JSON text kept verbatim), json::Value (any JSON
// value), and records.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base::json {

// Any JSON value, members in document order.
using Value = nlohmann::ordered_json;

// How deep arrays and objects may nest in a text that is read. Real records nest a few levels;
// the bound keeps a line of "[" from costing memory in proportion to its length times a node.
inline constexpr size_t kMaxDepth = 10000;

// A JSON text written as it stands (it must be valid JSON) and read as the compact text of
// whatever value was there. An empty text counts as nothing.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

enum Omit : bool { Keep = false, OmitEmpty = true };

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Omit omit;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view name, M R::*member, Omit omit = Keep) {
  return {name, member, omit};
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

// ---- writing -------------------------------------------------------------------------------

// Appends s as a JSON string literal with the escaping rules above.
void AppendString(std::string& out, std::string_view s);
// Appends a double the way the wire expects: shortest round-trip digits, plain notation between
// 1e-6 and 1e21, exponent form outside.
void AppendDouble(std::string& out, double v);
// Appends any JSON value compactly, object keys sorted.
void AppendValue(std::string& out, const Value& v);

namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || isVector<T>::value || isMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty());
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (isVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      encode(out, e);
    }
    out.push_back(']');
  } else if constexpr (isMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      encode(out, e);
    }
    out.push_back('}');
  } else if constexpr (isOptional<T>::value) {
    if (v) {
      encode(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, Value>) {
    AppendValue(out, v);
  } else {
    static_assert(Record<T>, "not a JSON field type");
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& m = v.*(field.member);
                if (field.omit && isEmpty(m)) return;
                if (!first) out.push_back(',');
                first = false;
                AppendString(out, field.name);
                out.push_back(':');
                encode(out, m);
              }(),
              ...);
        },
        T::JsonFields());
    out.push_back('}');
  }
}

// ---- reading -------------------------------------------------------------------------------

std::string_view typeName(const Value& j);
Error typeError(const Value& j, std::string_view into);
bool namesMatchFold(std::string_view a, std::string_view b);

inline void keepFirst(Error& first, Error e) {
  if (!first && e) first = std::move(e);
}

template <class T>
void decode(const Value& j, T& out, Error& err, std::string_view where);

template <class I>
void decodeInteger(const Value& j, I& out, Error& err, std::string_view where) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return;
    }
  } else if (j.is_number_integer()) {
    int64_t s = j.get<int64_t>();
    bool fits;
    if constexpr (std::is_signed_v<I>) {
      fits = s >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
             s <= static_cast<int64_t>(std::numeric_limits<I>::max());
    } else {
      fits = s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<I>::max();
    }
    if (fits) {
      out = static_cast<I>(s);
      return;
    }
  }
  keepFirst(err, typeError(j, where));
}

template <class T>
void decodeRecord(const Value& j, T& out, Error& err) {
  auto fields = T::JsonFields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool done = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (done || !(exact ? f.name == key : namesMatchFold(f.name, key))) return;
      decode(it.value(), out.*(f.member), err, f.name);
      done = true;
    };
    // An exact name wins; otherwise the first field whose name matches without regard to case.
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    if (!done) std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
  }
}

template <class T>
void decode(const Value& j, T& out, Error& err, std::string_view where) {
  if (j.is_null()) return;  // null leaves the field as it is
  if constexpr (std::is_same_v<T, Value>) {
    out = j;
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = j.dump(-1, ' ', false, Value::error_handler_t::replace);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) {
      out = j.get_ref<const std::string&>();
    } else {
      keepFirst(err, typeError(j, where));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) {
      out = j.get<bool>();
    } else {
      keepFirst(err, typeError(j, where));
    }
  } else if constexpr (std::is_integral_v<T>) {
    decodeInteger(j, out, err, where);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number() && (!j.is_number_float() || std::isfinite(j.get<double>()))) {
      out = j.get<T>();
    } else {
      keepFirst(err, typeError(j, where));
    }
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array()) {
      keepFirst(err, typeError(j, where));
      return;
    }
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) decode(j[i], out[i], err, where);
  } else if constexpr (isMap<T>::value) {
    if (!j.is_object()) {
      keepFirst(err, typeError(j, where));
      return;
    }
    for (auto it = j.begin(); it != j.end(); ++it) decode(it.value(), out[it.key()], err, where);
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    if (out) v = *out;
    decode(j, v, err, where);
    out = std::move(v);
  } else {
    static_assert(Record<T>, "not a JSON field type");
    if (!j.is_object()) {
      keepFirst(err, typeError(j, where));
      return;
    }
    decodeRecord(j, out, err);
  }
}

}  // namespace detail

// The compact JSON text of v.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  detail::encode(out, v);
  return out;
}

// Parses text as one JSON value; nothing on a syntax error.
std::optional<Value> Parse(std::string_view text);

// Fills out from text by the reading rules above. Returns the syntax error (out untouched) or the
// first type error (the other members filled in), else success.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  std::optional<Value> j = Parse(text);
  if (!j) return Error::New("json: invalid JSON text");
  Error err;
  detail::decode(*j, out, err, "value");
  return err;
}

}  // namespace base::json
