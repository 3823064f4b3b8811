// The IPC client library: one process-wide connection to the local agent's IPC server.
//
//   IpcClientConfig config = {};            // fill size, name and the three callbacks
//   InitIpcClient(&config);                 // once
//   ConnectIpcServer("server-name");        // 0 = connected; on_connected follows
//   IpcSendData(text, len);                 // any thread, concurrently
//
// The callbacks run on the library's own receive thread, never on the caller's. The wire
// protocol is described in docs/ipc-protocol.md. All functions are thread-safe.
#ifndef ZVT_IPC_CLIENT_H_
#define ZVT_IPC_CLIENT_H_

#include <cstddef>
#include <cstdint>

using IpcRecvCallback = void (*)(const char* data, int len);
using IpcStateCallback = void (*)();
using IpcLogCallback = void (*)(const char* line);

#pragma pack(push, 1)
// Packed, fields in this order. `size` holds sizeof(IpcClientConfig) on the build's platform
// (26 bytes where pointers are 32-bit, 42 where they are 64-bit). The name is copied by
// InitIpcClient; its storage may go away afterwards.
struct IpcClientConfig {
  uint16_t size;
  uint32_t reserved;
  const char* client_name;
  uint32_t client_name_len;
  IpcRecvCallback on_recv;
  IpcStateCallback on_disconnected;
  IpcStateCallback on_connected;
};
#pragma pack(pop)

static_assert(sizeof(void*) != 4 || sizeof(IpcClientConfig) == 26,
              "IpcClientConfig must be 26 bytes where pointers are 32-bit");
static_assert(offsetof(IpcClientConfig, client_name) == 6, "packed layout");

// Status codes of the functions below (0 = success).
enum IpcStatus : int {
  kIpcOk = 0,
  kIpcNotInitialized = -1,
  kIpcInvalidArgument = -2,
  kIpcNotConnected = -3,
  kIpcConnectFailed = -4,
  kIpcServerNotTrusted = -5,
  kIpcSendFailed = -6,
  kIpcTooLarge = -7,
};

// Receives the library's own log lines (may be null to stop them).
void SetLogCallback(IpcLogCallback callback);
// Copies the configuration; 0 on success. A second call replaces the configuration.
int InitIpcClient(const IpcClientConfig* config);
// Connects to the server listening under `server_name`; 0 when connected (or already
// connected). on_connected is called on the library's thread after the hello was sent.
int ConnectIpcServer(const char* server_name);
// True when there is no live connection (a connect attempt is worth making).
bool IsIpcClientNeedConnect();
// Sends one data frame; 0 when the whole frame was written.
int IpcSendData(const char* data, int len);
// Sends one registration frame; 0 when the whole frame was written.
int IpcRegData(const char* data, int len);
// Closes the connection and stops the library's thread; no callback runs afterwards.
void FreeIpcClient();

#endif  // ZVT_IPC_CLIENT_H_
