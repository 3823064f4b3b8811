// Readers of probe request arguments, shared by the operation files.
//
//   std::string key;
//   if (!StringArg(request, "key", key, error)) return false;  // error: missing "key"
//
// Each reader sets `error` and returns false when the member is present with the wrong type;
// a missing member is an error unless the reader takes a default (the Optional* readers and
// the list and map readers, for which missing means empty). Pure functions.
#ifndef ORVANE_PLUGINS_PROBE_PROBE_ARGS_H_
#define ORVANE_PLUGINS_PROBE_PROBE_ARGS_H_

#include <rapidjson/document.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "orvane/service_provider.h"
#include "probe_ops.h"

namespace probe {

rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator);
// The member `name` of the object `request`, null when absent.
const rapidjson::Value* Member(const rapidjson::Value& request, const char* name);
bool StringArg(const rapidjson::Value& request, const char* name, std::string& out,
               std::string& error);
bool OptionalStringArg(const rapidjson::Value& request, const char* name, std::string& out,
                       std::string& error);
bool OptionalBoolArg(const rapidjson::Value& request, const char* name, bool& out,
                     std::string& error);
// A whole number in [min, max]; 200.0 counts, 200.5 does not.
bool IntegerArg(const rapidjson::Value& request, const char* name, int64_t min, int64_t max,
                int64_t& out, std::string& error);
// An array of non-empty strings; missing means empty. The IPC service aborts the process on
// an empty name, so one is refused here.
bool NameListArg(const rapidjson::Value& request, const char* name, std::list<std::string>& out,
                 std::string& error);
// An object whose members are all strings; missing means empty.
bool StringMapArg(const rapidjson::Value& request, const char* name,
                  std::map<std::string, std::string>& out, std::string& error);

// The registered service `name`; false with error "no <name>" when it is not registered.
template <class T>
bool FetchService(const OpContext& context, const char* name, RefPtr<T>& service,
                  std::string& error) {
  service = orvane::GetServiceAs<T>(context.provider, name);
  if (!service) error = std::string("no ") + name;
  return static_cast<bool>(service);
}

}  // namespace probe

#endif  // ORVANE_PLUGINS_PROBE_PROBE_ARGS_H_
