// The checks that keep hearth-ui to the person who started it. The page is served on the loopback
// interface, which every local user and every web page the browser shows can reach; what tells the
// owner apart is a per-run secret handed out only in the URL printed at start. The browser turns
// it into a cookie (HttpOnly, SameSite=Strict), so other sites cannot send it and scripts cannot
// read it. Requests are also refused when their Host is not ours (a DNS name rebound to 127.0.0.1
// carries its own name) or when they come from another origin.
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hearthui {

// The cookie that carries the secret.
inline constexpr std::string_view kCookieName = "hearth_ui";

// A fresh secret: 32 random bytes from the operating system's source, as 64 lower-case hex
// digits. Empty when the random source fails (the caller must not serve then).
std::string NewSecret();

// True when given equals secret. Takes the same time whatever the position of the first differing
// byte, so the secret cannot be found a byte at a time by timing. An empty secret matches nothing.
bool SameSecret(std::string_view secret, std::string_view given);

// True when the Host header names this server: "127.0.0.1:PORT" or "localhost:PORT", letter case
// ignored for the name. Anything else (another name, another port, no port) is refused.
bool HostAllowed(std::string_view host, int port);

// True when the Origin header names this server: "http://127.0.0.1:PORT" or
// "http://localhost:PORT". "null" and every other origin are refused.
bool OriginAllowed(std::string_view origin, int port);

// The value of the cookie name in a Cookie header ("a=1; b=2"), or "" when it is not there.
std::string CookieValue(std::string_view header, std::string_view name);

// The Set-Cookie value that stores secret for this page only.
std::string SecretCookie(std::string_view secret);

}  // namespace hearthui
