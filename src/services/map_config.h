// MapConfig: the IConfig over an ordered string map; immutable after construction, so any
// thread may read it.
#ifndef ORVANE_SRC_SERVICES_MAP_CONFIG_H_
#define ORVANE_SRC_SERVICES_MAP_CONFIG_H_

#include <map>
#include <string>

#include "orvane/config_service.h"

namespace orvane {

class MapConfig final : public IConfig {
 public:
  // Takes the contents of `values`, leaving the caller's map empty.
  explicit MapConfig(std::map<std::string, std::string>& values) { values_.swap(values); }

  bool HasKey(const char* key) override;
  std::string GetString(const char* key, const std::string& defaultValue) override;
  bool GetBool(const char* key, bool defaultValue) override;
  int32_t GetInt(const char* key, int32_t defaultValue) override;
  int64_t GetInt64(const char* key, int64_t defaultValue) override;
  double GetDouble(const char* key, double defaultValue) override;

 private:
  ~MapConfig() override = default;
  // Null when the key is absent.
  const std::string* Find(const char* key) const;

  std::map<std::string, std::string> values_;
};

}  // namespace orvane

#endif  // ORVANE_SRC_SERVICES_MAP_CONFIG_H_
