// Path cleaning and containment. The input is a shared folder's path and a device's path, split at
// the first newline. Property: nothing judged inside the shared folder resolves outside it. An
// independent resolver, written here from the rules alone, walks share + device element by element
// (the share's part split at '/', the device's at '/' and '\', "." dropped, ".." taking back one
// element where there is one); whenever ResolveSharePath says Root or Beneath, that walk must end
// in the share's own elements followed by no "..", and the names beneath must be the ones the
// walk found. Beside it: CleanPath is idempotent and OsPath never keeps a "." or ".." element.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"

namespace {

void fail(const char* what, std::string_view share, std::string_view device) {
  std::fprintf(stderr, "property failed: %s\nshare: %.*s\ndevice: %.*s\n", what,
               static_cast<int>(share.size()), share.data(), static_cast<int>(device.size()),
               device.data());
  std::abort();
}

struct Walk {
  bool rooted = false;
  std::vector<std::string> elems;

  void step(const std::string& e) {
    if (e.empty() || e == ".") return;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a relative path keeps a leading ".."; a rooted one drops it
      }
      return;
    }
    elems.push_back(e);
  }
};

// The share's own text: '/' alone separates. Returns the raw elements (unresolved).
std::vector<std::string> splitShare(std::string_view s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '/') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    std::string once = platform::CleanPath(in);
    if (platform::CleanPath(once) != once) fail("CleanPath is not idempotent", in, "");
    std::string os = platform::OsPath(in);
    bool named = false;  // a name was seen: no ".." may follow it
    for (const std::string& e : splitShare(os)) {
      if (e == "." && os != ".") fail("OsPath keeps '.'", in, "");
      if (e == ".." && (named || os[0] == '/'))
        fail("OsPath keeps a '..' it could resolve", in, "");
      if (!e.empty() && e != "." && e != "..") named = true;
    }
    return 0;
  }
  std::string_view share = in.substr(0, nl), device = in.substr(nl + 1);
  platform::SharePath r = platform::ResolveSharePath(share, device);
  if (r.place == platform::Place::Outside) return 0;

  // The share alone.
  Walk base;
  base.rooted = !share.empty() && share[0] == '/';
  for (const std::string& e : splitShare(share)) base.step(e);

  // share + device: the device's first element joins the share's last name unless the device
  // begins with a separator.
  std::vector<std::string> raw = splitShare(share);
  for (char c : device) {
    if (isSep(c)) {
      raw.emplace_back();
    } else {
      raw.back().push_back(c);
    }
  }
  Walk whole;
  whole.rooted = base.rooted;
  for (const std::string& e : raw) whole.step(e);

  const size_t n = base.elems.size();
  bool inside = whole.elems.size() >= n;
  for (size_t i = 0; inside && i < n; ++i) inside = whole.elems[i] == base.elems[i];
  std::string rel;
  for (size_t i = n; inside && i < whole.elems.size(); ++i) {
    if (whole.elems[i] == "..") inside = false;
    if (!rel.empty()) rel.push_back('/');
    rel += whole.elems[i];
  }
  if (!inside) fail("judged inside, resolves outside", share, device);
  if (r.rel != rel) fail("the names beneath differ from the walk's", share, device);
  if ((r.place == platform::Place::Root) != rel.empty())
    fail("Root and Beneath mixed", share, device);
  return 0;
}
