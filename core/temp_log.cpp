/*
 * Writes timestamped diagnostic lines into files of the private cache folder: addLineToTempLog
 * opens the file through openTempLog, stamps the line with the local time through
 * formatTempLogLine, writes it once and closes the file.
 */
#include "temp_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "private_folder.h"

std::string formatTempLogLine(const std::tm& when, const std::string& text) {
  // tm_year counts years from 1900 and tm_mon counts months from 0, hence the two offsets.
  return std::to_string(when.tm_year + 1900) + "-" + std::to_string(when.tm_mon + 1) + "-" +
         std::to_string(when.tm_mday) + " " + std::to_string(when.tm_hour) + ":" + std::to_string(when.tm_min) + ":" +
         std::to_string(when.tm_sec) + " " + text + "\n\n";
}

int openTempLog(const std::string& fileName) {
  const std::string path = privateCachePath(fileName);
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void addLineToTempLog(const std::string& fileName, const std::string& text) {
  const int fd = openTempLog(fileName);
  if (fd < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = formatTempLogLine(local, text);
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}
