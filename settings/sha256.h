// SHA-256 of a byte string, as lower-case hex (the form sha256sum prints).
#pragma once

#include <cstddef>
#include <string>

std::string sha256Hex(const unsigned char* data, size_t size);
