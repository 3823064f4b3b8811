#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config_service_impl.h"
#include "exit_status.h"
#include "host_facts.h"
#include "map_config.h"
#include "zvt/console_output.h"
#include "zvt/service_registry.h"
#include "zvt/tool_util.h"

namespace orvane {

namespace {

// A short option is "-x..."; a dash alone and "--..." are not.
bool IsShortOption(const char* element) {
  return element[0] == '-' && element[1] != '\0' && element[1] != '-';
}

// error_text = message " -- '" option "'", cut so that it always fits its 64 characters.
int Fail(OptionParser& parser, const char* message, char option) {
  constexpr size_t kCopyLimit = 62;
  char* out = parser.error_text;
  size_t length = 0;
  auto append = [&](char c) {
    if (length < kCopyLimit) out[length++] = c;
  };
  for (const char* c = message; *c != '\0'; ++c) append(*c);
  for (const char* c = " -- '"; *c != '\0'; ++c) append(*c);
  append(option);
  out[length++] = '\'';
  out[length] = '\0';
  return '?';
}

// Parses the option element at next_index (never a non-option).
int ParseOptionElement(OptionParser& parser, const char* option_string) {
  char* element = parser.argv[parser.next_index];
  if (std::strcmp(element, "--") == 0) {
    ++parser.next_index;
    return -1;
  }
  const int pos = parser.group_pos + 1;
  const char option = element[pos];
  parser.current_option = static_cast<unsigned char>(option);
  const char* letter = option == ':' ? nullptr : std::strchr(option_string, option);
  if (letter == nullptr || option == '\0') {
    ++parser.next_index;
    // A group position left over would index past the next element.
    parser.group_pos = 0;
    return Fail(parser, "invalid option", option);
  }
  const bool takes_argument = letter[1] == ':';
  const bool optional_argument = takes_argument && letter[2] == ':';
  const bool more_in_element = element[pos + 1] != '\0';

  if (!takes_argument) {
    if (more_in_element) {
      ++parser.group_pos;
    } else {
      parser.group_pos = 0;
      ++parser.next_index;
    }
    return static_cast<unsigned char>(option);
  }

  parser.group_pos = 0;
  ++parser.next_index;
  if (more_in_element) {
    parser.argument = element + pos + 1;  // -tcheck
  } else if (!optional_argument) {
    char* next = parser.argv[parser.next_index];
    if (next == nullptr) {
      parser.argument = nullptr;
      return Fail(parser, "option requires an argument", option);
    }
    parser.argument = next;  // -t check (taken even when it begins with a dash)
    ++parser.next_index;
  }
  return static_cast<unsigned char>(option);
}

}  // namespace

void InitOptionParser(OptionParser& parser, char** argv) {
  parser.argv = argv;
  parser.reorder = 1;
  parser.next_index = (argv != nullptr && argv[0] != nullptr) ? 1 : 0;
  parser.current_option = 0;
  parser.argument = nullptr;
  parser.error_text[0] = '\0';
  parser.group_pos = 0;
}

int NextOption(OptionParser& parser, const char* option_string) {
  parser.error_text[0] = '\0';
  parser.current_option = 0;
  parser.argument = nullptr;
  if (parser.argv == nullptr) return -1;

  char** argv = parser.argv;
  const int run_start = parser.next_index;
  if (argv[run_start] == nullptr) return -1;
  if (IsShortOption(argv[run_start]) || std::strcmp(argv[run_start], "--") == 0) {
    return ParseOptionElement(parser, option_string);
  }
  if (parser.reorder != 1) return -1;  // without reordering a non-option ends the options

  // A run of non-options: parse the option after it, then move the run behind what that
  // option consumed, so non-options end up after all options. (Done with one rotation rather
  // than one recursion per element, so a long run cannot exhaust the stack.)
  int run_end = run_start;
  while (argv[run_end] != nullptr && !IsShortOption(argv[run_end]) &&
         std::strcmp(argv[run_end], "--") != 0) {
    ++run_end;
  }
  if (argv[run_end] == nullptr) return -1;  // only non-options are left
  parser.next_index = run_end;
  const int result = ParseOptionElement(parser, option_string);
  const int consumed_end = parser.next_index;
  std::rotate(argv + run_start, argv + run_end, argv + consumed_end);
  parser.next_index = consumed_end - (run_end - run_start);
  return result;
}

bool ParseOptions(int argc, char** argv, std::map<std::string, std::string>& options) {
  OptionParser parser;
  InitOptionParser(parser, argv);
  for (;;) {
    const int c = NextOption(parser, orvane::kOptionString);
    if (c == -1) break;
    if (c == '?') {
      const std::string line =
          std::string(argv[0] ? argv[0] : "") + ": " + parser.error_text + "\n";
      std::fflush(stderr);
      zvt::WriteStandardErrorBytes(line.data(), line.size());
      return false;
    }
    options[std::string(1, static_cast<char>(c))] = parser.argument ? parser.argument : "";
  }
  std::string raw;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    raw += argv[i];
    raw += ' ';
  }
  options["raw"] = raw;
  return true;
}

namespace {
[[noreturn]] void UsageAndEnd() {
  std::fflush(stdout);
  zvt::WriteStandardOutputBytes(orvane::kUsageText, std::strlen(orvane::kUsageText));
  // The process did not run: a supervisor must not take this for an orderly end.
  zvt::CToolUtil::Terminate(orvane::kUsageExitCode);
}
}  // namespace

bool ParseCommandLine(int argc, char** argv, ServiceProvider* registry) {
  if (argc == 1) UsageAndEnd();
  std::map<std::string, std::string> options;
  if (argc == 2 && argv[1] != nullptr && std::strncmp(argv[1], "Zazo", 4) == 0) {
    options["old"] = argv[1];
    options["raw"] = argv[1];
    options["t"] = kPythonLoaderModeName;
  } else if (!ParseOptions(argc, argv, options)) {
    UsageAndEnd();
  }
  RefPtr<IConfig> config(new MapConfig(options));
  RefPtr<IConfigService> service =
      orvane::GetServiceAs<IConfigService>(registry, orvane::kConfigServiceName);
  if (service) service->SetConfig(orvane::kCmdlineConfigName, config);
  return true;
}

bool RunModeOfArguments(const std::vector<std::string>& args, std::string& mode) {
  mode.clear();
  if (args.size() < 2) return false;
  if (args.size() == 2 && args[1].compare(0, 4, "Zazo") == 0) {
    mode = kPythonLoaderModeName;
    return true;
  }
  // The parser reorders an array of writable texts: it gets copies.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& arg : copies) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  OptionParser parser;
  InitOptionParser(parser, argv.data());
  for (;;) {
    const int c = NextOption(parser, orvane::kOptionString);
    if (c == -1) return true;
    if (c == '?') {
      mode.clear();
      return false;
    }
    if (c == 't') mode = parser.argument != nullptr ? parser.argument : "";
  }
}

bool IsSafeRunMode(const std::string& mode) {
  if (mode == "." || mode == "..") return false;
  return mode.find_first_of("/\\") == std::string::npos;
}

}  // namespace orvane
