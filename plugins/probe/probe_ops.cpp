#include "probe_ops.h"

#include "orvane/config_service.h"
#include "orvane/path_service.h"

namespace probe {

namespace {

rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// {"paths": {name: path, ...}} for every published name.
bool PathsOp(ServiceProvider* provider, const rapidjson::Value& /*request*/,
             rapidjson::Document& reply, std::string& error) {
  auto& allocator = reply.GetAllocator();
  rapidjson::Value paths(rapidjson::kObjectType);
  for (const char* name : kPathNames) {
    std::string path;
    if (PathOf(provider, name, path)) {
      paths.AddMember(rapidjson::StringRef(name), Text(path, allocator), allocator);
    }
  }
  if (paths.MemberCount() == 0) {
    error = "no path service or no paths";
    return false;
  }
  reply.AddMember("paths", paths, allocator);
  return true;
}

// {"key": K, "value": V} for the request's "key" in the "cmdline" configuration.
bool ConfigOp(ServiceProvider* provider, const rapidjson::Value& request,
              rapidjson::Document& reply, std::string& error) {
  auto key = request.FindMember("key");
  if (key == request.MemberEnd() || !key->value.IsString()) {
    error = "missing \"key\"";
    return false;
  }
  RefPtr<IConfigService> configs =
      orvane::GetServiceAs<IConfigService>(provider, orvane::kConfigServiceName);
  RefPtr<IConfig> cmdline = configs ? configs->GetConfig("cmdline") : nullptr;
  if (!cmdline) {
    error = "no \"cmdline\" configuration";
    return false;
  }
  const char* name = key->value.GetString();
  auto& allocator = reply.GetAllocator();
  reply.AddMember("key", Text(name, allocator), allocator);
  if (cmdline->HasKey(name)) {
    reply.AddMember("value", Text(cmdline->GetString(name, std::string()), allocator), allocator);
  } else {
    reply.AddMember("value", rapidjson::Value(), allocator);
  }
  return true;
}

}  // namespace

std::string CmdlineValue(ServiceProvider* provider, const char* key, const std::string& fallback) {
  RefPtr<IConfigService> configs =
      orvane::GetServiceAs<IConfigService>(provider, orvane::kConfigServiceName);
  RefPtr<IConfig> cmdline = configs ? configs->GetConfig("cmdline") : nullptr;
  return cmdline ? cmdline->GetString(key, fallback) : fallback;
}

bool PathOf(ServiceProvider* provider, const std::string& name, std::string& path) {
  RefPtr<IPathService> paths =
      orvane::GetServiceAs<IPathService>(provider, orvane::kPathServiceName);
  return paths && paths->GetPath(name, path);
}

ProbeOps::ProbeOps(ServiceProvider* provider) : provider_(provider) {
  Add("paths", PathsOp);
  Add("config", ConfigOp);
}

void ProbeOps::Add(const std::string& op, Handler handler) { handlers_[op] = handler; }

bool ProbeOps::Dispatch(const rapidjson::Value& request, rapidjson::Document& reply) const {
  const rapidjson::Value* op_value = nullptr;
  if (request.IsObject()) {
    auto member = request.FindMember("op");
    if (member != request.MemberEnd() && member->value.IsString()) op_value = &member->value;
  }
  const std::string op = op_value ? op_value->GetString() : std::string();

  reply.SetObject();
  auto& allocator = reply.GetAllocator();
  reply.AddMember("op", Text(op, allocator), allocator);
  std::string error;
  bool ok = false;
  auto handler = handlers_.find(op);
  if (op_value == nullptr) {
    error = "missing \"op\"";
  } else if (handler == handlers_.end()) {
    error = "unknown op";
  } else {
    ok = handler->second(provider_, request, reply, error);
  }
  reply.AddMember("ok", ok, allocator);
  if (!ok) reply.AddMember("error", Text(error, allocator), allocator);
  return ok;
}

}  // namespace probe
