// IIpcService and IIpcMsgHandler: the connection to the local agent.
//
//   class MyHandler : public IIpcMsgHandler { ... OnIpcMessage(type, const Value& data) ... };
//   uint64_t id = ipc->AddMsgHandler(&handler);
//   ipc->RegIpcMsg({"my_type"}, {}, false, -1);         // ask the agent for "my_type"
//   ipc->SendIpcMsg("my_reply", R"({"ok":true})", false);
//
// Messages are envelopes {"type":T,"data":D}. Handlers are called on the host's dispatcher
// thread, one at a time, in registration order, until one returns true. A lost connection is
// announced as the type "IPC_DISCONNECT"; registrations are replayed on every reconnect.
// All operations may be called from any thread.
#ifndef ORVANE_IPC_SERVICE_H_
#define ORVANE_IPC_SERVICE_H_

#include <rapidjson/document.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "orvane/service.h"

class IIpcMsgHandler {
 public:
  virtual ~IIpcMsgHandler() = default;
  // The payload as text. Part of the contract; the host's dispatcher does not call it.
  virtual bool OnIpcMessage(const std::string& type, const std::string& data) = 0;
  // The payload as parsed JSON, valid only during the call. Return true to consume the
  // message (later handlers do not see it).
  virtual bool OnIpcMessage(const std::string& type, const rapidjson::Value& data) = 0;
};

class IIpcService : public IService {
 public:
  virtual bool Init(const char* client_name) = 0;
  virtual bool Connect() = 0;
  // Sends {"type":type,"data":<data parsed as JSON>[,"raw_msg":true]}; `data` is left out when
  // it does not parse or is null. True when the transport accepted the message.
  virtual bool SendIpcMsg(const std::string& type, const std::string& data, bool raw_msg) = 0;
  // Sends {"type":type,"data":"<data as a string>"[,"raw_msg":true],<extra as strings>}.
  virtual bool SendIpcMsgEx(const std::string& type, const std::string& data,
                            const std::map<std::string, std::string>& extra, bool raw_msg) = 0;
  // Queues a received message text, as if the agent had sent it.
  virtual void PushRecvData(const char* data, int len) = 0;
  // The handler id (from 1), 0 when none is free. The handler must outlive its registration.
  virtual uint64_t AddMsgHandler(IIpcMsgHandler* handler) = 0;
  virtual bool RemoveMsgHandler(uint64_t id) = 0;
  // Registers message types and client names with the agent; kept and replayed on reconnect.
  // A negative qps is kept but not sent.
  virtual bool RegIpcMsg(const std::list<std::string>& types, const std::list<std::string>& clients,
                         bool is_black, int qps) = 0;
  virtual bool UnRegIpcMsg(const std::list<std::string>& types,
                           const std::list<std::string>& clients, bool is_black) = 0;

 protected:
  ~IIpcService() override = default;
};

#endif  // ORVANE_IPC_SERVICE_H_
