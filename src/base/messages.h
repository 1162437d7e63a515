#pragma once
// The core's progress lines (standard output) and warnings (standard error),
// and where they go: printed by default, or handed to an installed sink (the
// Python binding installs one that routes them to a Python callable).

#include <string>

namespace base {

enum class MessageStream { Out, Err };

// Receives one line, without its newline. Called on the thread that emits the
// line, possibly with HDF5's lock held: a sink must not call back into the
// store or the engine, and must be safe to call from any thread.
using MessageSink = void (*)(MessageStream stream, const std::string& line);

// Installs the receiver of every line the core emits; nullptr (the default)
// prints each line to std::cout or std::cerr and flushes it.
void setMessageSink(MessageSink sink);

// Emits one line to the installed sink, or prints it.
void emitLine(MessageStream stream, const std::string& line);

// Prints one line to std::cout or std::cerr and flushes it.
void printLine(MessageStream stream, const std::string& line);

}  // namespace base
