// The settings store: text settings under a prefix and a name, kept in one machine-wide
// XML property list. Every call reads the file again (no cache); writes are serialised
// across threads and processes and replace the file atomically.
//
// File:          $LUMADERMIX_SETTINGS, else /var/lib/lumadermix/Lumadermix.plist when this user
//                can write that folder, else $XDG_CONFIG_HOME/lumadermix/Lumadermix.plist
//                (~/.config/...)
// Legacy values: $LUMADERMIX_USER_DEFAULTS, else $XDG_CONFIG_HOME/lumadermix/defaults.plist
//                (~/.config/... when XDG_CONFIG_HOME is unset); older versions kept the
//                same settings there under prefix + name without the underscore.
#pragma once

#include <string>

// Value stored under prefix + "_" + name. The first read moves a legacy value into the file,
// or stores the default when there is none, and returns what it stored. Never fails.
std::string getFromReg(const std::string& prefix, const std::string& name, const std::string& defaultValue);

// Stores value under prefix + "_" + name.
void setToReg(const std::string& prefix, const std::string& name, const std::string& value);

// getFromReg with the decimal text of the default, read as a base-10 integer. An empty
// value, or one that is not a whole decimal number within int range, gives the default.
int getFromRegInt(const std::string& prefix, const std::string& name, int defaultValue);

// Adds one to the integer under prefix + "_" + name (0 when absent or not a number; a legacy
// value moves in first, as with getFromReg) in one locked read-modify-write, so concurrent
// counters lose no increment and keep other edits.
// Returns the stored count.
int incrementRegInt(const std::string& prefix, const std::string& name);

// Writes one entry into the settings file (value first, key second), keeping every other
// entry. Returns false when the file could not be written (a message goes to stderr).
bool updatePlist(const std::string& value, const std::string& key);

// Reads one entry; true when the key exists (value receives its text), false otherwise
// (value untouched). A damaged file reads as empty.
bool getFromPlist(const std::string& key, std::string& value);

// Takes the legacy value prefix + name out of the user defaults; empty when there was none.
std::string deleteOldSettings(const std::string& prefix, const std::string& name);

// The two files in use, after the environment overrides.
std::string settingsFilePath();
std::string userDefaultsFilePath();
