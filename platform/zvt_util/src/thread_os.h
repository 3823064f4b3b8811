// OS primitives behind CThreadUtil (one implementation per platform).
#ifndef ZVT_SRC_THREAD_OS_H_
#define ZVT_SRC_THREAD_OS_H_

#include <cstdint>
#include <string>

namespace zvt {
namespace os {
int64_t CurrentOsThreadId();
uint64_t CurrentNativeThreadHandle();
void SetCurrentThreadOsName(const std::string& name);
}  // namespace os
}  // namespace zvt

#endif  // ZVT_SRC_THREAD_OS_H_
