// The console page of the development update server: plain HTML, its style sheet and its
// script, served from memory (nothing is fetched from elsewhere). The script builds every
// element with textContent, never from markup, so report texts show as text.
#ifndef ORVANE_TOOLS_DEVUPDATE_CONSOLE_PAGE_H_
#define ORVANE_TOOLS_DEVUPDATE_CONSOLE_PAGE_H_

namespace orvane {
namespace devupdate {

// The paths the page and its parts are served under.
inline constexpr char kConsolePagePath[] = "/";
inline constexpr char kConsoleStylePath[] = "/_console/console.css";
inline constexpr char kConsoleScriptPath[] = "/_console/console.js";
inline constexpr char kConsoleReportsPath[] = "/_console/api/reports";
inline constexpr char kConsoleFilesPath[] = "/_console/api/files";
inline constexpr char kConsoleEventsPath[] = "/_console/events";

const char* ConsoleHtml();
const char* ConsoleCss();
const char* ConsoleJs();

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_CONSOLE_PAGE_H_
