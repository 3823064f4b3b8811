// Bytes to the process's standard output and error, exactly as given.
//
//   zvt::WriteStandardOutputBytes(text, length);
//
// The C runtime on Windows opens both streams in text mode and turns every "\n" into "\r\n";
// texts whose bytes are part of the program's interface (the usage text) go through these
// calls instead, so every system sees the same bytes. Each call writes the whole text or
// gives up on the first error (a closed pipe); partial writes and interruptions are resumed.
#ifndef ZVT_CONSOLE_OUTPUT_H_
#define ZVT_CONSOLE_OUTPUT_H_

#include <cstddef>

namespace zvt {

// True when every byte was written.
bool WriteStandardOutputBytes(const char* data, size_t length);
bool WriteStandardErrorBytes(const char* data, size_t length);

}  // namespace zvt

#endif  // ZVT_CONSOLE_OUTPUT_H_
