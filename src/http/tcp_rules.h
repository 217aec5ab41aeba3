// The browser rules of the loopback TCP listener. A browser runs as the user, so the kernel's
// same-user check admits whatever a web page makes it send to 127.0.0.1: such requests are
// told by their Origin header, and DNS rebinding by a Host that is not a loopback name.
#ifndef DUVUZO_HTTP_TCP_RULES_H
#define DUVUZO_HTTP_TCP_RULES_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

/// True for a Host header value that names this machine's loopback: "localhost" (any case),
/// "127.X.Y.Z" (dotted decimal, four parts, no leading zeros) or "[::1]", each alone or with
/// ":PORT" (decimal, 1 to 65535). Blanks around the value are ignored. Anything else is false:
/// another name, "localhost." with its final dot, "127.0.0.1.example.com", "0x7f.1",
/// "127.1", userinfo ("a@localhost"), a zone, an empty value or port.
bool is_loopback_host(std::string_view value);

/// The 403 for a request on the TCP listener that a web page may have sent, or status 0 to
/// serve it: refused when it carries an Origin header whose value (blanks around it ignored)
/// is not exactly one of `allowed_origins` (each Origin header when it is repeated), and when
/// it has no Host header, more than one, or one for which is_loopback_host is false. Header
/// names are compared without regard to case.
http_error browser_refusal(const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::vector<std::string>& allowed_origins);

#endif  // DUVUZO_HTTP_TCP_RULES_H
