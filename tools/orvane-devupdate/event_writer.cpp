/*
 * Turns rapidjson values into single output lines. Write serializes the value before taking the
 * lock, so the lock covers only the write, the newline and the flush; the two helpers build small
 * event objects and hand them to Write.
 */
#include "event_writer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace orvane {
namespace devupdate {

void EventWriter::Write(const rapidjson::Value& event) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  event.Accept(writer);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(buffer.GetString(), 1, buffer.GetSize(), out_);
  std::fputc('\n', out_);
  // Flushing after each line lets whoever reads the stream see each event as soon as it is
  // written.
  std::fflush(out_);
}

void EventWriter::WriteReason(const char* name, const std::string& reason) {
  rapidjson::Document event(rapidjson::kObjectType);
  auto& allocator = event.GetAllocator();
  // StringRef does not copy `name`, which works because the document is written and dropped before
  // this call returns.
  event.AddMember("event", rapidjson::StringRef(name), allocator);
  event.AddMember(
      "reason",
      rapidjson::Value(reason.c_str(), static_cast<rapidjson::SizeType>(reason.size()), allocator),
      allocator);
  Write(event);
}

void EventWriter::WriteError(const std::string& error) {
  rapidjson::Document event(rapidjson::kObjectType);
  auto& allocator = event.GetAllocator();
  event.AddMember("event", "error", allocator);
  event.AddMember(
      "error",
      rapidjson::Value(error.c_str(), static_cast<rapidjson::SizeType>(error.size()), allocator),
      allocator);
  Write(event);
}

}  // namespace devupdate
}  // namespace orvane
