// IConfig and IConfigService: named, immutable configuration snapshots with change listeners.
//
//   RefPtr<IConfig> cmdline = config_service->GetConfig("cmdline");
//   std::string mode = cmdline ? cmdline->GetString("t", "orvane") : "orvane";
//
// An IConfig never changes after it was published; a new object replaces it whole, so a
// holder of RefPtr<IConfig> keeps a consistent snapshot. All operations are thread-safe.
#ifndef ORVANE_CONFIG_SERVICE_H_
#define ORVANE_CONFIG_SERVICE_H_

#include <cstdint>
#include <string>

#include "orvane/ref_counted.h"
#include "orvane/service.h"

// A typed, read-only view of string key/value pairs. Keys compare exactly (case-sensitive).
class IConfig : public zvt::RefCounted {
 public:
  virtual bool HasKey(const char* key) = 0;
  virtual std::string GetString(const char* key, const std::string& defaultValue) = 0;
  // A present key yields true exactly when its value is "1".
  virtual bool GetBool(const char* key, bool defaultValue) = 0;
  // Present keys convert like atoi/atoll/atof (a non-numeric value gives 0, not the default).
  virtual int32_t GetInt(const char* key, int32_t defaultValue) = 0;
  virtual int64_t GetInt64(const char* key, int64_t defaultValue) = 0;
  virtual double GetDouble(const char* key, double defaultValue) = 0;

 protected:
  ~IConfig() override = default;
};

// Called on the publishing thread, with no lock held, for every SetConfig of `name`.
// `oldConfig` is null on the first publication of the name.
using ConfigChangeCallback = void (*)(const char* name, int32_t listenerId,
                                      const RefPtr<IConfig>& oldConfig,
                                      const RefPtr<IConfig>& newConfig, void* context);

class IConfigService : public IService {
 public:
  // Returns the listener id (101 for the first listener of a name). The listener is not
  // called for the current object.
  virtual int32_t AddListener(const std::string& name, ConfigChangeCallback callback,
                              void* context) = 0;
  // False when the id is unknown, or when the listener stayed inside a running notification
  // for about 20 s (it then stays registered). Blocks while that listener is being notified.
  virtual bool RemoveListener(const std::string& name, int32_t listenerId) = 0;
  // The current object, or null when nothing was published under `name`.
  virtual RefPtr<IConfig> GetConfig(const char* name) = 0;
  // Publishes `config` and notifies the listeners in ascending id order. Always true.
  virtual bool SetConfig(const char* name, const RefPtr<IConfig>& config) = 0;

 protected:
  ~IConfigService() override = default;
};

#endif  // ORVANE_CONFIG_SERVICE_H_
