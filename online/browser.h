// Opening a web page in the user's default browser with xdg-open, started with fork and exec
// (never through a shell, so the address is passed as one argument and nothing in it runs).
#pragma once

#include <string>

namespace online {

// Starts xdg-open for an http:// or https:// address and returns at once; false when the
// address has another form or the process could not be started.
bool openInBrowser(const std::string& url);

}  // namespace online
