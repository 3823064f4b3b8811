// The report key: the text reports are sealed under (docs/reports.md). A setting: the caller's
// own key when given, else the environment variable ORVANE_REPORT_KEY when set and not empty,
// else the built-in default. The update server must unseal with the same text, so the
// development update server takes its default from here too.
#ifndef ORVANE_SRC_REPORT_REPORT_KEY_H_
#define ORVANE_SRC_REPORT_REPORT_KEY_H_

#include <string>

namespace orvane {

inline constexpr const char kReportKeyEnvironmentVariable[] = "ORVANE_REPORT_KEY";

// The built-in key (8 ASCII characters), assembled at each call from a scrambled form, so it
// never stands in the binary as one plain string.
std::string BuiltInReportKey();

// `configured` when not empty, else ORVANE_REPORT_KEY when set and not empty, else the
// built-in key.
std::string ChooseReportKey(const std::string& configured);

}  // namespace orvane

#endif  // ORVANE_SRC_REPORT_REPORT_KEY_H_
