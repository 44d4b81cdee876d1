// xdg-open through a double fork: the grandchild runs the browser launcher and is adopted by
// init, so no zombie stays behind and the caller never waits for the browser.
#include "browser.h"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

namespace online {

bool openInBrowser(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
  const char* const address = url.c_str();  // taken before fork: the child only calls exec
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (fork() == 0) {
      execlp("xdg-open", "xdg-open", address, static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace online
