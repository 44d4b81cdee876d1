// Property-list files behind the settings store: parsing a dictionary, reading one from a
// file, and editing one under a lock with an atomic replacement of the file.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace plistfile {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Dict = std::unique_ptr<void, PlistFree>;

// The root dictionary of an XML property list, or null when the bytes are not one.
Dict parseDictionary(const char* bytes, size_t size);

enum class State { Missing, Damaged, Read };

struct FileContent {
  State state = State::Missing;
  Dict dict;  // set when state is Read
};

// Reads the file without locking: writers replace it by rename, so a reader sees either the
// old or the new file, never a partial one.
FileContent readDictionaryFile(const std::string& path);

// Text of a value node: strings as they are, integers in decimal, booleans as "1" / "0",
// reals in shortest form; other node types give "".
std::string nodeText(plist_t node);

// Called with the current dictionary (empty when the file is missing or damaged); returns
// true when the dictionary was changed and must be written.
using Editor = std::function<bool(plist_t dict)>;

enum class Folder { Create, MustExist };

// One read-modify-write cycle of the file, holding the process-wide mutex and an advisory
// lock on "<path>.lock" so that concurrent writers of different keys never drop each
// other's entries. A damaged file is moved aside to "<path>.damaged" before it is replaced;
// when it cannot be moved, nothing is written. The lock is waited for a few seconds at most
// without the file changing (less once a wait ran out in this process); then nothing is
// written and the locked file is named on stderr.
// Returns false when a needed write failed; the reason goes to stderr once per process.
bool editDictionaryFile(const std::string& path, Folder folder, const Editor& edit);

// Prints a problem of the settings store on stderr, each distinct text once per process.
void reportProblem(const std::string& text);

}  // namespace plistfile
