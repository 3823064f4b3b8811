// The report key the server unseals with when neither --key nor ORVANE_REPORT_KEY names one.
#ifndef ORVANE_TOOLS_DEVUPDATE_DEFAULT_REPORT_KEY_H_
#define ORVANE_TOOLS_DEVUPDATE_DEFAULT_REPORT_KEY_H_

#include <string>

namespace orvane {
namespace devupdate {

// The environment variable that overrides the built-in report key, on both sides.
inline constexpr char kReportKeyEnvironmentVariable[] = "ORVANE_REPORT_KEY";

// The host's built-in report key (8 ASCII characters). It must equal the default the host
// seals its reports with: a server with another key refuses every report of a default host
// as "does not unseal". Assembled at run time, never stored as one plain string.
std::string DefaultReportKey();

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_DEFAULT_REPORT_KEY_H_
