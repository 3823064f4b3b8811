// DevUpdateServer: the development update server's HTTP side (README.md in this folder).
//
//   DevUpdateServer server(&tree, options, &events);
//   int port = server.Bind(0);          // 127.0.0.1, a free port
//   std::thread serving([&] { server.Serve(); });
//   server.WaitUntilServing();
//   ...
//   server.Stop(); serving.join();
//
// Routes: POST /update (reports), POST /file_policy/zazo_files (the redirect lookup), GET of
// any file below the tree (with computed ".md5" digests), everything else 404. Faults set
// with SetFaults change the answer of every request that starts afterwards. With a
// ReportStore, also the console: the page at "/" and its parts below "/_console/"
// (console_page.h), which faults leave alone.
//
// Threads: Serve runs the listener on the calling thread and answers requests on the HTTP
// library's worker threads; SetFaults, faults and Stop may be called from any thread.
#ifndef ORVANE_TOOLS_DEVUPDATE_DEV_UPDATE_SERVER_H_
#define ORVANE_TOOLS_DEVUPDATE_DEV_UPDATE_SERVER_H_

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "event_writer.h"
#include "report_store.h"
#include "report_unseal.h"
#include "symbolizer.h"
#include "update_tree.h"

namespace orvane {
namespace devupdate {

// Injected misbehaviour; all off by default.
struct Faults {
  int delay_ms = 0;             // wait this long before answering (then answer as usual)
  int status = 0;               // answer with this status instead of handling the request
  bool garbage = false;         // answer with a body that is not JSON instead
  bool close_mid_body = false;  // declare a longer body than is sent, then close
};

class DevUpdateServer {
 public:
  struct Options {
    std::string key;  // the report key; must not be empty
    size_t max_body_bytes = kMaxReportBodyBytes;
    Faults faults;
    // The console's reports; the console is off without it. Not owned.
    ReportStore* store = nullptr;
    // Walks the stacks of received dumps; none are walked without it. Not owned.
    Symbolizer* symbolizer = nullptr;
    // How long an idle event stream waits before a keep-alive comment.
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  };

  // `tree` and `events` (and the store and symbolizer in `options`) are not owned and must
  // outlive the server.
  DevUpdateServer(const UpdateTree* tree, Options options, EventWriter* events);

  // Binds 127.0.0.1:`port`, a free port when `port` is 0. The bound port, or -1.
  int Bind(int port);
  // Serves until Stop. False when the listener failed.
  bool Serve();
  // Returns once Serve is listening. A Stop before that point would be lost (the library
  // stops only a running listener), so whoever may stop the server waits here first.
  void WaitUntilServing() const;
  // Ends the console's event streams, then the listener.
  void Stop();

  void SetFaults(const Faults& faults);
  Faults faults() const;

 private:
  // True when a fault answered the request in place of its handler.
  bool ApplyFaults(const httplib::Request& request, httplib::Response& response);
  void HandleReport(const httplib::Request& request, httplib::Response& response);
  void HandleRedirect(const httplib::Request& request, httplib::Response& response);
  void HandleGet(const httplib::Request& request, httplib::Response& response);
  void ServeFile(const httplib::Request& request, const std::string& path,
                 httplib::Response& response);
  void ServeComputedMd5(const httplib::Request& request, const std::string& path,
                        httplib::Response& response);
  void AddConsoleRoutes();
  void HandleEvents(httplib::Response& response);
  void HandleFiles(httplib::Response& response);
  // Writes the bad_report event and the 400 answer.
  void RefuseReport(const std::string& reason, httplib::Response& response);

  // Constant after construction
  const UpdateTree* const tree_;
  const std::string key_;
  const size_t max_body_bytes_;
  EventWriter* const events_;
  ReportStore* const store_;
  Symbolizer* const symbolizer_;
  const std::chrono::milliseconds keep_alive_;

  httplib::Server server_;

  mutable std::mutex faults_mutex_;
  Faults faults_;  // guarded by faults_mutex_
};

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_DEV_UPDATE_SERVER_H_
