#include "platform/path.h"

#include <optional>
#include <vector>

namespace platform {
namespace {

// One element of a path with the separator written before it (0 for the first element of a
// relative path).
struct element {
  char sep;
  std::string_view name;
};

struct splitPath {
  char root = 0;  // the leading separator of a rooted path, 0 for a relative one
  std::vector<element> elements;
};

// Splits and resolves path lexically: no "." elements, and ".." only at the start of a relative
// path. Before offset localEnd only '/' separates (the local system's part of a path, where a
// backslash belongs to a name); from there on both separators do.
splitPath split(std::string_view path, size_t localEnd = 0) {
  splitPath out;
  size_t i = 0;
  auto sepAt = [&](size_t k) { return path[k] == '/' || (k >= localEnd && path[k] == '\\'); };
  if (!path.empty() && sepAt(0)) out.root = path[0];
  while (i < path.size()) {
    char sep = 0;
    if (sepAt(i)) {
      sep = path[i];
      while (i < path.size() && sepAt(i)) ++i;
    }
    size_t start = i;
    while (i < path.size() && !sepAt(i)) ++i;
    std::string_view name = path.substr(start, i - start);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!out.elements.empty() && out.elements.back().name != "..") {
        out.elements.pop_back();
        continue;
      }
      if (out.root) continue;  // nothing lies above the root
    }
    out.elements.push_back({sep, name});
  }
  return out;
}

std::string join(const splitPath& p, char forceSep) {
  if (!p.root && p.elements.empty()) return ".";
  std::string out;
  if (p.root) out.push_back(forceSep ? forceSep : p.root);
  for (size_t k = 0; k < p.elements.size(); ++k) {
    const element& e = p.elements[k];
    // The first element follows the root directly; a relative path's first element may have
    // lost its separator to a resolved "..", and then it needs none.
    if (k > 0) out.push_back(forceSep ? forceSep : (e.sep ? e.sep : '/'));
    out.append(e.name);
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "";
  return join(split(path), 0);
}

std::string OsPath(std::string_view path) {
  if (path.empty()) return "";
  return join(split(path), '/');
}

Place PlaceIn(std::string_view root, std::string_view path) {
  if (root.empty() || root.find('\0') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return Place::Outside;
  }
  splitPath r = split(root), p = split(path);
  if (bool(r.root) != bool(p.root) || p.elements.size() < r.elements.size()) return Place::Outside;
  for (size_t k = 0; k < r.elements.size(); ++k) {
    if (r.elements[k].name != p.elements[k].name) return Place::Outside;
  }
  // A cleaned relative path keeps its climbing ".." elements in front; past a relative root's own
  // elements one of them leads out of it ("." shares nothing with "..\x").
  for (size_t k = r.elements.size(); k < p.elements.size(); ++k) {
    if (p.elements[k].name == "..") return Place::Outside;
  }
  return p.elements.size() == r.elements.size() ? Place::Root : Place::Beneath;
}

SharePath ResolveSharePath(std::string_view share, std::string_view device) {
  SharePath out;
  out.text.reserve(share.size() + device.size());
  out.text.append(share).append(device);
  if (share.empty() || share.find('\0') != std::string_view::npos ||
      device.find('\0') != std::string_view::npos) {
    return out;
  }
  splitPath r = split(share, share.size()), p = split(out.text, share.size());
  if (bool(r.root) != bool(p.root) || p.elements.size() < r.elements.size()) return out;
  for (size_t k = 0; k < r.elements.size(); ++k) {
    if (r.elements[k].name != p.elements[k].name) return out;
  }
  for (size_t k = r.elements.size(); k < p.elements.size(); ++k) {
    if (p.elements[k].name == "..") return out;
    if (!out.rel.empty()) out.rel.push_back('/');
    out.rel.append(p.elements[k].name);
  }
  out.place = out.rel.empty() ? Place::Root : Place::Beneath;
  out.clean = join(p, 0);
  return out;
}

std::optional<std::string> RelBeneath(std::string_view share, std::string_view path) {
  if (path.size() >= share.size() && path.substr(0, share.size()) == share) {
    SharePath sp = ResolveSharePath(share, path.substr(share.size()));
    if (sp.place != Place::Outside) return std::move(sp.rel);
  }
  // A path that was cleaned after the shared folder's path was put in front: compare the local
  // system's elements, then take the rest as the device's part.
  if (share.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  splitPath r = split(share, share.size()), p = split(path, path.size());
  if (bool(r.root) != bool(p.root) || p.elements.size() < r.elements.size()) return std::nullopt;
  for (size_t k = 0; k < r.elements.size(); ++k) {
    if (r.elements[k].name != p.elements[k].name) return std::nullopt;
  }
  std::string device;
  // Relative, so that a ".." that climbs above the share stays in front and shows.
  for (size_t k = r.elements.size(); k < p.elements.size(); ++k) {
    if (!device.empty()) device.push_back('/');
    device.append(p.elements[k].name);
  }
  if (device.empty()) return std::string();
  splitPath d = split(device);
  std::string rel;
  for (const element& e : d.elements) {
    if (e.name == "..") return std::nullopt;
    if (!rel.empty()) rel.push_back('/');
    rel.append(e.name);
  }
  return rel;
}

bool IsWithin(std::string_view root, std::string_view path) {
  return PlaceIn(root, path) != Place::Outside;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  if (end == 0) return std::string(1, path[0]);
  size_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

std::string DirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  if (i == 0) return ".";
  // Keep the separator so that "/a" gives the root "/" rather than "".
  return CleanPath(path.substr(0, i));
}

}  // namespace platform
