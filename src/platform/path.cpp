#include "platform/path.h"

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
// path.
splitPath split(std::string_view path) {
  splitPath out;
  size_t i = 0;
  if (!path.empty() && IsSeparator(path[0])) out.root = path[0];
  while (i < path.size()) {
    char sep = 0;
    if (IsSeparator(path[i])) {
      sep = path[i];
      while (i < path.size() && IsSeparator(path[i])) ++i;
    }
    size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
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
