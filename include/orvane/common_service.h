// ICommonService: the host's identity (UUID, addresses), the agent root directory, and the
// logical name and plugin version deposited for others to read. UUID, root and address
// operations may run on any thread; the two setters are not guarded against concurrent reads.
#ifndef ORVANE_COMMON_SERVICE_H_
#define ORVANE_COMMON_SERVICE_H_

#include <string>

#include "orvane/service.h"

class ICommonService : public IService {
 public:
  // Empty when no UUID can be found.
  virtual std::string GetUuid() = 0;
  virtual std::string GetAgentRootDir() = 0;
  virtual std::string GetLogicalName() = 0;
  virtual std::string GetPluginVersion() = 0;
  // A private IPv4 address of the host, or empty.
  virtual std::string GetClientIp() = 0;
  // The first address that is not 127.0.0.1, or "127.0.0.1".
  virtual std::string GetIdentityIp() = 0;
  virtual bool SetLogicalName(const std::string& name) = 0;
  virtual bool SetPluginVersion(const std::string& version) = 0;

 protected:
  ~ICommonService() override = default;
};

#endif  // ORVANE_COMMON_SERVICE_H_
