// Readers shared by the engines' SetSettingsFromJson: numbers of any JSON type, limited to the
// target type's range. A value that is not a number throws nlohmann::json::type_error.
#pragma once

#include <nlohmann/json.hpp>

namespace json_settings {
float readFloat(const nlohmann::json& value);
int readInt(const nlohmann::json& value);
// "Alpha1" when it is a number, otherwise "alpha1" when that is, otherwise current.
float readAlpha1(const nlohmann::json& settings, float current);
}  // namespace json_settings
