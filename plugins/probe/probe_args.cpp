/*
 * Reads typed arguments out of a probe request object for the operation handlers. Each reader
 * finds the member through Member and, on a wrong type or value, writes a message naming the
 * member into `error` and returns false. The readers with a default leave `out` untouched when the
 * member is absent, so callers preset it; the list and map readers append to what `out` already
 * holds.
 */
#include "probe_args.h"

namespace probe {

using rapidjson::Value;

// Uses the allocator-taking constructor, so the value holds its own copy of the characters and
// outlives `text`.
Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
  return Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

const Value* Member(const Value& request, const char* name) {
  auto member = request.FindMember(name);
  return member == request.MemberEnd() ? nullptr : &member->value;
}

bool StringArg(const Value& request, const char* name, std::string& out, std::string& error) {
  const Value* value = Member(request, name);
  if (value == nullptr || !value->IsString()) {
    // A missing "key" gives `missing "key"`; a number gives `not a string: "key"`.
    error = std::string(value == nullptr ? "missing \"" : "not a string: \"") + name + "\"";
    return false;
  }
  // Copies by length, so a string with an embedded NUL is kept whole.
  out.assign(value->GetString(), value->GetStringLength());
  return true;
}

bool OptionalStringArg(const Value& request, const char* name, std::string& out,
                       std::string& error) {
  // Only absence passes here; a present member of the wrong type still fails in StringArg.
  if (Member(request, name) == nullptr) return true;
  return StringArg(request, name, out, error);
}

bool OptionalBoolArg(const Value& request, const char* name, bool& out, std::string& error) {
  const Value* value = Member(request, name);
  if (value == nullptr) return true;
  if (!value->IsBool()) {
    error = std::string("not a boolean: \"") + name + "\"";
    return false;
  }
  out = value->GetBool();
  return true;
}

// A whole number in [min, max]; 200.0 counts, 200.5 does not.
bool IntegerArg(const Value& request, const char* name, int64_t min, int64_t max, int64_t& out,
                std::string& error) {
  const Value* value = Member(request, name);
  if (value == nullptr) {
    error = std::string("missing \"") + name + "\"";
    return false;
  }
  if (!value->IsInt64()) {
    error = std::string("not an integer: \"") + name + "\"";
    return false;
  }
  out = value->GetInt64();
  // `out` is already overwritten when the range check fails. With min 1, max 10 and 12: `out of
  // range: "n" must lie in 1..10`.
  if (out < min || out > max) {
    error = std::string("out of range: \"") + name + "\" must lie in " + std::to_string(min) +
            ".." + std::to_string(max);
    return false;
  }
  return true;
}

// An array of non-empty strings; missing means empty. The IPC service aborts the process on
// an empty name, so one is refused here.
bool NameListArg(const Value& request, const char* name, std::list<std::string>& out,
                 std::string& error) {
  const Value* value = Member(request, name);
  if (value == nullptr) return true;
  if (!value->IsArray()) {
    error = std::string("not an array: \"") + name + "\"";
    return false;
  }
  for (const Value& item : value->GetArray()) {
    // For ["a", ""], "a" is appended before the empty item fails, so `out` keeps a partial list on
    // error.
    if (!item.IsString() || item.GetStringLength() == 0) {
      error = std::string("\"") + name + "\" must hold non-empty strings";
      return false;
    }
    out.emplace_back(item.GetString(), item.GetStringLength());
  }
  return true;
}

// An object whose members are all strings; missing means empty.
bool StringMapArg(const Value& request, const char* name, std::map<std::string, std::string>& out,
                  std::string& error) {
  const Value* value = Member(request, name);
  if (value == nullptr) return true;
  if (!value->IsObject()) {
    error = std::string("not an object: \"") + name + "\"";
    return false;
  }
  for (const auto& member : value->GetObject()) {
    if (!member.value.IsString()) {
      error = std::string("\"") + name + "\" must hold strings only";
      return false;
    }
    // If a key repeats, the later value overwrites the earlier one.
    out[std::string(member.name.GetString(), member.name.GetStringLength())] =
        std::string(member.value.GetString(), member.value.GetStringLength());
  }
  return true;
}

}  // namespace probe
