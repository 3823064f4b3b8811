// EventWriter: the server's standard output, one JSON object per line.
//
//   EventWriter events(stdout);
//   events.Write(event);  // a rapidjson object; written compactly, '\n', flushed
//
// Lines from several threads never interleave: Write holds a lock for the whole line.
#ifndef ORVANE_TOOLS_DEVUPDATE_EVENT_WRITER_H_
#define ORVANE_TOOLS_DEVUPDATE_EVENT_WRITER_H_

#include <rapidjson/document.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace orvane {
namespace devupdate {

class EventWriter {
 public:
  // `out` is not owned and must outlive the writer.
  explicit EventWriter(FILE* out) : out_(out) {}

  void Write(const rapidjson::Value& event);
  // {"event":NAME,"reason":TEXT} and {"event":"error","error":TEXT}.
  void WriteReason(const char* name, const std::string& reason);
  void WriteError(const std::string& error);

 private:
  std::mutex mutex_;
  FILE* const out_;  // written under mutex_
};

}  // namespace devupdate
}  // namespace orvane

#endif  // ORVANE_TOOLS_DEVUPDATE_EVENT_WRITER_H_
