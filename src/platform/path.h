// Path texts. Devices speak Windows-style paths ("\Photos\a.jpg") that the agent appends to the
// shared folder's path, which on this system is a POSIX path ("/home/me/Share"). So a path text
// here may mix both separators, and every function in this file treats '/' and '\' alike as
// separators. Texts shown to people and devices are kept as they were built; only OsPath makes
// the text that reaches the operating system.
//
// Everything here is lexical: no function touches the file system. All are pure and may be called
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True for '/' and '\'.
constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The lexically cleaned form of path: runs of separators become one, "." elements are dropped, an
// element followed by ".." is dropped together with the "..", a ".." right after the root of a
// rooted path is dropped, and a trailing separator is dropped (the root itself stays). Each kept
// separator keeps the character it was written with (the first of a run), so
// "/home/me/Share\Photos\..\a.jpg" becomes "/home/me/Share\a.jpg". A relative path that cleans to
// nothing is ".", and "" stays "".
std::string CleanPath(std::string_view path);

// The text handed to the operating system for path: cleaned as above with every separator written
// as '/'. ".." is resolved here, lexically, so a path names what its containment test saw, whether
// or not the elements before a ".." exist or are links. "" stays "" (it names nothing).
std::string OsPath(std::string_view path);

// Where path lies relative to root, after both are cleaned, comparing whole elements with letter
// case significant (as this system's file systems compare names): Outside, the Root itself, or an
// entry Beneath it. "/Share2/x" is Outside "/Share". An empty root, and a path or root holding a
// NUL byte (which the operating system would cut short), is always Outside.
enum class Place { Outside, Root, Beneath };
Place PlaceIn(std::string_view root, std::string_view path);

// A device's path within the shared folder. The shared folder's own path is the local system's:
// only '/' separates its elements, and a backslash in it is part of a name (a folder may be
// called "a\b" here). The device's part, appended to it as it stands, treats both separators
// alike.
struct SharePath {
  Place place = Place::Outside;
  std::string text;   // share + device, as built (shown in replies and printed lines)
  std::string clean;  // text cleaned as CleanPath does, keeping the share's own elements whole
  std::string rel;    // the names beneath the share joined by '/', "" for the share itself
};

// Resolves share + device lexically: "." and ".." are resolved over the whole text, so a ".."
// may climb into the share's own elements and the result is Outside unless it comes back within
// the share. A device part that does not begin with a separator joins the share's last name
// ("/Share" + "x" is "/Sharex", Outside). Outside also for an empty share and for a NUL byte
// anywhere; clean and rel are then empty.
SharePath ResolveSharePath(std::string_view share, std::string_view device);

// The names beneath share ('/'-joined, "" for the share itself) of path, a full path that was
// built from share and a device's part: either share + device as it stands, or a form of it that
// was cleaned with '/' as the only separator. Nothing when path does not lie within share.
std::optional<std::string> RelBeneath(std::string_view share, std::string_view path);

// True when path names root itself or an entry beneath it (PlaceIn is not Outside).
bool IsWithin(std::string_view root, std::string_view path);

// The last element of path, trailing separators ignored: "a.jpg" for "\Photos\a.jpg",
// "Photos" for "\Photos\". A path made only of separators gives that root ("/" or "\"); "" gives
// ".".
std::string BaseName(std::string_view path);

// The path without its last element, cleaned: "\Photos" for "\Photos\a.jpg", "/" for "/a",
// "." for "a".
std::string DirName(std::string_view path);

}  // namespace platform
