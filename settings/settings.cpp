// The settings store over the machine-wide property list, with the migration of values that
// older versions left in the per-user defaults.
#include "settings.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "plist_file.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string fullKey(const std::string& prefix, const std::string& name) { return prefix + "_" + name; }

// Reads key without locking; the file is replaced atomically, so this sees a whole file.
bool lookUp(const std::string& path, const std::string& key, std::string& value) {
  plistfile::FileContent content = plistfile::readDictionaryFile(path);
  if (content.state != plistfile::State::Read) return false;
  plist_t node = plist_dict_get_item(content.dict.get(), key.c_str());
  if (!node) return false;
  value = plistfile::nodeText(node);
  return true;
}

// Stores value under key unless another thread or process stored one first; returns the value
// that the file holds afterwards (or the given one when the file cannot be written).
std::string storeIfAbsent(const std::string& key, const std::string& value) {
  std::string result = value;
  plistfile::editDictionaryFile(settingsFilePath(), plistfile::Folder::Create, [&](plist_t dict) {
    if (plist_t existing = plist_dict_get_item(dict, key.c_str())) {
      result = plistfile::nodeText(existing);
      return false;
    }
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    return true;
  });
  return result;
}

// Whole base-10 number within int range, surrounding blanks allowed ("7", " -3 ").
bool parseInt(const std::string& text, int& out) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const size_t last = text.find_last_not_of(" \t\r\n");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  if (*begin == '+') ++begin;  // from_chars takes a minus sign only
  int value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  if (ec != std::errc() || ptr != end) return false;
  out = value;
  return true;
}

}  // namespace

std::string settingsFilePath() {
  const std::string overridden = environment("LUMADERMIX_SETTINGS");
  if (!overridden.empty()) return overridden;
  // The machine-wide file, where the install step made its folder writable for everyone. A
  // user who cannot write there (no install, or a folder an administrator closed) keeps
  // settings of their own instead of being told on every run that they cannot be saved.
  const char* const machineFolder = "/var/lib/lumadermix";
  if (::access(machineFolder, W_OK | X_OK) == 0) return std::string(machineFolder) + "/Lumadermix.plist";
  const std::string config = environment("XDG_CONFIG_HOME");
  if (!config.empty()) return config + "/lumadermix/Lumadermix.plist";
  const std::string home = environment("HOME");
  if (!home.empty()) return home + "/.config/lumadermix/Lumadermix.plist";
  return std::string(machineFolder) + "/Lumadermix.plist";
}

std::string userDefaultsFilePath() {
  const std::string overridden = environment("LUMADERMIX_USER_DEFAULTS");
  if (!overridden.empty()) return overridden;
  const std::string config = environment("XDG_CONFIG_HOME");
  if (!config.empty()) return config + "/lumadermix/defaults.plist";
  const std::string home = environment("HOME");
  if (!home.empty()) return home + "/.config/lumadermix/defaults.plist";
  return "";
}

std::string getFromReg(const std::string& prefix, const std::string& name, const std::string& defaultValue) {
  const std::string key = fullKey(prefix, name);
  // Always first: a legacy entry leaves the user defaults at its first read, even when the
  // file already has the setting.
  const std::string legacy = deleteOldSettings(prefix, name);
  std::string value;
  if (getFromPlist(key, value)) return value;
  return storeIfAbsent(key, legacy.empty() ? defaultValue : legacy);
}

void setToReg(const std::string& prefix, const std::string& name, const std::string& value) {
  updatePlist(value, fullKey(prefix, name));
}

int getFromRegInt(const std::string& prefix, const std::string& name, int defaultValue) {
  const std::string text = getFromReg(prefix, name, std::to_string(defaultValue));
  int value = defaultValue;
  return parseInt(text, value) ? value : defaultValue;
}

bool updatePlist(const std::string& value, const std::string& key) {
  return plistfile::editDictionaryFile(settingsFilePath(), plistfile::Folder::Create, [&](plist_t dict) {
    // A value stored again (the device name after every run) costs no write and no flush.
    const plist_t stored = plist_dict_get_item(dict, key.c_str());
    if (stored && plist_get_node_type(stored) == PLIST_STRING && plistfile::nodeText(stored) == value) return false;
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    return true;
  });
}

int incrementRegInt(const std::string& prefix, const std::string& name) {
  const std::string key = fullKey(prefix, name);
  const std::string legacy = deleteOldSettings(prefix, name);  // counts on from an older version's count
  int value = 0;
  plistfile::editDictionaryFile(settingsFilePath(), plistfile::Folder::Create, [&](plist_t dict) {
    plist_t node = plist_dict_get_item(dict, key.c_str());
    if (!parseInt(node ? plistfile::nodeText(node) : legacy, value)) value = 0;
    value = value == INT_MAX ? value : value + 1;
    plist_dict_set_item(dict, key.c_str(), plist_new_string(std::to_string(value).c_str()));
    return true;
  });
  return value;
}

bool getFromPlist(const std::string& key, std::string& value) { return lookUp(settingsFilePath(), key, value); }

std::string deleteOldSettings(const std::string& prefix, const std::string& name) {
  const std::string path = userDefaultsFilePath();
  const std::string key = prefix + name;
  std::string value;
  if (path.empty() || !lookUp(path, key, value)) return "";  // the common case: nothing to migrate
  plistfile::editDictionaryFile(path, plistfile::Folder::MustExist, [&](plist_t dict) {
    plist_t node = plist_dict_get_item(dict, key.c_str());
    if (!node) return false;  // taken meanwhile by another reader: still migrate what we saw
    value = plistfile::nodeText(node);
    plist_dict_remove_item(dict, key.c_str());
    return true;
  });
  return value;
}
