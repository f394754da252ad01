#include "platform/Clock.h"

#include <ctime>

TDateTime SystemTimeToDateTime(std::chrono::system_clock::time_point ATime)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(ATime.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    int milliSeconds = static_cast<int>(sinceEpoch % 1000);
    if (milliSeconds < 0) {
        milliSeconds += 1000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, milliSeconds);
}

std::chrono::system_clock::time_point DateTimeToSystemTime(TDateTime ADateTime)
{
    const TDateTimeParts parts = DecodeDateTime(ADateTime);
    std::tm local{};
    local.tm_year = parts.Year - 1900;
    local.tm_mon = parts.Month - 1;
    local.tm_mday = parts.Day;
    local.tm_hour = parts.Hour;
    local.tm_min = parts.Minute;
    local.tm_sec = parts.Second;
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(seconds) +
           std::chrono::milliseconds(parts.MilliSecond);
}
