// Fuzzes the settings file reader: any bytes must either parse into a dictionary whose
// entries can be read as text, or be rejected as damaged, without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plist_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plistfile::Dict dict = plistfile::parseDictionary(reinterpret_cast<const char*>(data), size);
  if (!dict) return 0;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(dict.get(), it, &key, &node);
    if (!node) break;
    (void)plistfile::nodeText(node);
    std::free(key);
  }
  std::free(it);
  return 0;
}
