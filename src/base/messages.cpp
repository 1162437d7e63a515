// Where the core's lines go: the installed sink, or standard output and error.

#include "base/messages.h"

#include <atomic>
#include <iostream>

namespace base {

namespace {
std::atomic<MessageSink> messageSink{nullptr};
}

void setMessageSink(MessageSink sink) { messageSink.store(sink); }

void emitLine(MessageStream stream, const std::string& line) {
    if (const MessageSink sink = messageSink.load()) {
        sink(stream, line);
        return;
    }
    printLine(stream, line);
}

void printLine(MessageStream stream, const std::string& line) {
    (stream == MessageStream::Out ? std::cout : std::cerr) << line << std::endl;
}

}  // namespace base
