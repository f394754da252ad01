// log_writer_child TAG COUNT LENGTH: one client of a log file shared with others. Writes COUNT
// records "TAG <number> xxx..." (LENGTH characters of message) through a log manager of its own
// named "Shared", in the data folder that KarvexDataPath names, spread over many short flushes,
// then ends. Exit code 0 when it got that far.

#include "log/LogManager.h"
#include "platform/TextConv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string tag = argv[1];
    const int count = std::atoi(argv[2]);
    const auto length = static_cast<std::size_t>(std::atoi(argv[3]));
    TLogManagerOptions options;
    // Every line is wanted, and many small batches meet the other client's.
    options.Repeats.LinesPerKind = 0;
    options.Timings.FlushInterval = std::chrono::milliseconds(2);
    options.SystemLog = [](const std::u16string&, const std::u16string&) {};
    {
        TLogManager manager(u"Shared", options);
        for (int i = 0; i < count; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "%06d", i);
            std::string text = tag + " " + number + " ";
            text.resize(length, 'x');
            manager.LogLine(llMessage, Utf8ToUtf16(text), 0, {}, {});
            if (i % 10 == 9)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return 0;
}
