// Files that ship beside the program's module in the folder "lumadermix-resources/" (font,
// pictures, icons, network files), found from the location of the module that holds this
// code and never from the working directory. A resource is named by a base name and a type
// (the extension without the dot), e.g. "Quicksand-Regular" + "ttf".
#pragma once

#include <string>
#include <vector>

// Reads the resource into a new array (free it with delete[]) and sets size to its byte
// count. A missing resource leaves data and size untouched.
void loadResource(const char* name, const char* type, unsigned char*& data, unsigned long& size);

// The whole file; empty when the resource is missing or empty.
std::vector<unsigned char> loadResource(const char* name, const char* type);

// Full path of the resource, empty when it is missing.
std::string resourcePath(const char* name, const char* type);

// Folder of the module (shared library, or the program when linked statically) that holds
// this code; empty when the dynamic loader cannot tell.
std::string moduleDirectory();

// The list of the shipped network files' SHA-256 sums, in sha256sum's format, made at build time.
inline const char* kChecksumListName = "networks.sha256";

// False when the resource is in the checksum list beside it and the bytes do not match its
// sum (a damaged or replaced file); true otherwise, also for files the list does not name.
bool resourceMatchesChecksum(const char* name, const char* type, const std::vector<unsigned char>& bytes);
