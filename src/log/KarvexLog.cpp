#include "log/KarvexLog.h"

#include "log/LogManager.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

constinit std::atomic<TLogManager*> GLogManager{nullptr};
constinit std::atomic<bool> GLogManagerFreed{false};
constinit std::once_flag GLogManagerOnce;

// Frees the manager at exit when the program did not. It is made just before the manager, so
// singletons made later (the settings, the action manager) are gone before the log manager.
struct TLogManagerReaper
{
    ~TLogManagerReaper() { FreeLogManager(); }
};

void CreateLogManager()
{
    std::call_once(GLogManagerOnce, [] {
        static TLogManagerReaper reaper;
        GLogManager = new TLogManager();
    });
}

// Null once the manager has been freed: a late call is dropped, it never fails.
TLogManager* ActiveLogManager()
{
    if (GLogManagerFreed.load())
        return nullptr;
    CreateLogManager();
    return GLogManager.load();
}

std::u16string ReplaceLineBreaks(const std::u16string& AText)
{
    std::u16string result;
    result.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == u'\r' && i + 1 < AText.size() && AText[i + 1] == u'\n') {
            result += u", ";
            ++i;
        } else {
            result += AText[i];
        }
    }
    return result;
}

} // namespace

TLogManager& LogManager()
{
    CreateLogManager();
    TLogManager* manager = GLogManager.load();
    if (manager == nullptr)
        throw std::logic_error("the log manager has already been freed");
    return *manager;
}

void FreeLogManager()
{
    GLogManagerFreed = true;
    delete GLogManager.exchange(nullptr);
}

void LogError(std::int32_t ALogCode, const std::u16string& ALogMessage)
{
    if (TLogManager* manager = ActiveLogManager())
        manager->LogLine(llError, ReplaceLineBreaks(ALogMessage), ALogCode, {}, {});
}

void LogMessage(const std::u16string& ALogMessage)
{
    if (TLogManager* manager = ActiveLogManager())
        manager->LogLine(llMessage, ALogMessage, 0, {}, {});
}

void LogDebug(const std::u16string& ALogMessage)
{
    if (TLogManager* manager = ActiveLogManager(); manager && manager->DebugLogEnabled())
        manager->LogLine(llDebug, ALogMessage, 0, {}, {});
}
