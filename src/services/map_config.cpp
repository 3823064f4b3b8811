/*
 * Answers IConfig lookups from the map taken over at construction. Each getter goes through Find
 * and returns its default only when the key is null or absent, so a present but malformed value is
 * still converted.
 */
#include "map_config.h"

#include <cstdlib>

namespace orvane {

const std::string* MapConfig::Find(const char* key) const {
  if (key == nullptr) return nullptr;
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

bool MapConfig::HasKey(const char* key) { return Find(key) != nullptr; }

std::string MapConfig::GetString(const char* key, const std::string& defaultValue) {
  const std::string* value = Find(key);
  return value ? *value : defaultValue;
}

bool MapConfig::GetBool(const char* key, bool defaultValue) {
  const std::string* value = Find(key);
  // Only the exact text "1" is true; "true" or "yes" read as false.
  return value ? *value == "1" : defaultValue;
}

int32_t MapConfig::GetInt(const char* key, int32_t defaultValue) {
  const std::string* value = Find(key);
  // atoi yields 0 for text that does not start with a number: "abc" gives 0, not the default.
  return value ? std::atoi(value->c_str()) : defaultValue;
}

int64_t MapConfig::GetInt64(const char* key, int64_t defaultValue) {
  const std::string* value = Find(key);
  return value ? std::atoll(value->c_str()) : defaultValue;
}

double MapConfig::GetDouble(const char* key, double defaultValue) {
  const std::string* value = Find(key);
  return value ? std::atof(value->c_str()) : defaultValue;
}

}  // namespace orvane
