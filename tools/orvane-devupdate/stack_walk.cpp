/*
 * Turns the pipe-separated lines of minidump_stackwalk's -m output into the JSON text described in
 * stack_walk.h, and builds Breakpad symbol-store paths. StackJsonFromMachineOutput reads every
 * line first. It collects the crash line, a map from module to symbol file, and frames grouped by
 * thread index. It then asks `file_exists` which symbol files are absent for frames left without a
 * function name, and only after that writes the JSON, so each frame sees the full module list
 * whatever the line order. StackErrorJson writes the failure form with the same writer type.
 */
#include "stack_walk.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace orvane {
namespace devupdate {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Splits at every '|' with no quoting and always returns at least one field: "" gives {""} and
// "a||b" gives {"a","","b"}, so callers can read f[0] without a size check.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    fields.push_back(
        line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

// Only unsigned decimal digits pass: "12" does, while "-1", " 3" and "" do not, so the atoi calls
// below never see a sign or leading text.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Either separator counts, so a Windows path like "C:\\b\\app.pdb" and a POSIX path both give
// their last component.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes the length explicitly, so text with embedded NUL bytes is written whole.
void String(Writer& writer, const char* key, const std::string& text) {
  writer.Key(key);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// One frame's JSON members; missing_symbols stays empty unless the module's symbol file was looked
// for and not found.
struct Frame {
  std::string module;
  std::string function;
  std::string file;
  int line = 0;
  std::string offset;
  std::string missing_symbols;
};

}  // namespace

std::string SymbolFileFor(const std::string& debug_file, const std::string& debug_id) {
  const std::string name = BaseName(debug_file);
  std::string stem = name;
  static constexpr char kPdb[] = ".pdb";
  constexpr size_t kPdbLength = sizeof(kPdb) - 1;
  // Strips a trailing ".pdb" only when something is left before it. "C:\\b\\app.pdb" with id
  // "AB12" gives "app.pdb/AB12/app.sym", "libx.so" gives "libx.so/AB12/libx.so.sym", and a bare
  // ".pdb" is kept whole. The comparison is case-sensitive.
  if (stem.size() > kPdbLength && stem.compare(stem.size() - kPdbLength, kPdbLength, kPdb) == 0) {
    stem.erase(stem.size() - kPdbLength);
  }
  return name + "/" + debug_id + "/" + stem + ".sym";
}

std::string StackJsonFromMachineOutput(const std::string& output, const std::string& symbols_dir,
                                       const std::function<bool(const std::string&)>& file_exists) {
  std::string reason;
  std::string address;
  // Stays -1 when no Crash line carries a numeric thread, and then no thread is marked crashed.
  int crashed = -1;
  // Module name (as frames name it) -> its symbol file in the store's layout.
  std::map<std::string, std::string> symbol_files;
  std::map<int, std::vector<Frame>> threads;
  size_t start = 0;
  // The last line needs no '\n'; a trailing '\n' ends the loop because start then equals the size.
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = SplitFields(line);
    // Each f.size() check guards the indexes its branch reads; short or unknown lines are skipped.
    // "Crash|SIGSEGV|0x0|2" sets the reason, the address and crashed thread 2.
    if (f[0] == "Crash" && f.size() >= 4) {
      reason = f[1];
      address = f[2];
      if (IsNumber(f[3])) crashed = std::atoi(f[3].c_str());
    } else if (f[0] == "Module" && f.size() >= 5) {
      // Fields 3 and 4 are the debug file and debug id; when a module name repeats, its last line
      // wins.
      symbol_files[f[1]] = SymbolFileFor(f[3], f[4]);
    } else if (f.size() >= 7 && IsNumber(f[0]) && IsNumber(f[1])) {
      Frame frame;
      frame.module = f[2];
      frame.function = f[3];
      // Debug information names a file as the compiler saw it, often through the build folder
      // ("./build/dev/../../plugins/probe/x.cpp"); the folded form reads better.
      frame.file = f[4].empty() ? f[4] : std::filesystem::path(f[4]).lexically_normal().string();
      frame.line = IsNumber(f[5]) ? std::atoi(f[5].c_str()) : 0;
      frame.offset = f[6];
      threads[std::atoi(f[0].c_str())].push_back(std::move(frame));
    }
  }

  // Which symbol files were looked for and not found: only for modules with frames that
  // stayed without a function name.
  std::set<std::string> missing;
  for (auto& thread : threads) {
    for (Frame& frame : thread.second) {
      // Frames with a function name or without a module need no symbol file; modules never named
      // by a Module line are skipped too.
      if (!frame.function.empty() || frame.module.empty()) continue;
      const auto known = symbol_files.find(frame.module);
      if (known == symbol_files.end()) continue;
      // The set drops duplicates and sorts, so a module with many unresolved frames is listed once
      // in the top-level array.
      if (!file_exists(symbols_dir + "/" + known->second)) {
        frame.missing_symbols = known->second;
        missing.insert(known->second);
      }
    }
  }

  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("crash");
  writer.StartObject();
  String(writer, "reason", reason);
  String(writer, "address", address);
  writer.Key("thread");
  writer.Int(crashed);
  writer.EndObject();
  writer.Key("threads");
  writer.StartArray();
  for (const auto& thread : threads) {
    writer.StartObject();
    writer.Key("index");
    writer.Int(thread.first);
    writer.Key("crashed");
    // Threads are written in ascending index order because the map is ordered.
    writer.Bool(thread.first == crashed);
    writer.Key("frames");
    writer.StartArray();
    for (const Frame& frame : thread.second) {
      writer.StartObject();
      String(writer, "module", frame.module);
      String(writer, "function", frame.function);
      String(writer, "file", frame.file);
      writer.Key("line");
      writer.Int(frame.line);
      String(writer, "offset", frame.offset);
      if (!frame.missing_symbols.empty()) String(writer, "missing_symbols", frame.missing_symbols);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("missing_symbols");
  writer.StartArray();
  for (const std::string& file : missing) {
    writer.String(file.data(), static_cast<rapidjson::SizeType>(file.size()));
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string StackErrorJson(const std::string& error) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  String(writer, "error", error);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace devupdate
}  // namespace orvane
