// The command-line matcher on arbitrary parameter lists. The input is the switch name, then the
// parameters, each ended by a NUL byte, as UTF-8. Properties: the product's switches and the
// fuzzed name are matched without failing; a match comes from a parameter that begins with "-"
// or "/" followed by the name (ASCII letters in any case), and its value is either the rest of
// that parameter (one leading ':' dropped) or the next parameter, which then is no switch.

#include "FuzzSupport.h"
#include "platform/TextConv.h"
#include "settings/CommandLine.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

namespace {

char16_t Fold(char16_t AChar)
{
    return AChar >= u'A' && AChar <= u'Z' ? static_cast<char16_t>(AChar + 32) : AChar;
}

bool IsSwitch(const std::u16string& AParam)
{
    return !AParam.empty() && (AParam[0] == u'-' || AParam[0] == u'/');
}

bool Names(const std::u16string& AParam, std::u16string_view AName)
{
    if (!IsSwitch(AParam) || AParam.size() - 1 < AName.size())
        return false;
    for (std::size_t i = 0; i < AName.size(); ++i)
        if (Fold(AParam[1 + i]) != Fold(AName[i]))
            return false;
    return true;
}

void Check(const std::vector<std::u16string>& AParams, std::u16string_view AName)
{
    const auto value = FindCommandLineSwitch(AParams, AName);
    std::size_t first = 0;
    while (first < AParams.size() && !Names(AParams[first], AName))
        ++first;
    FUZZ_CHECK(value.has_value() == (first < AParams.size()),
               "a switch was found where none is, or missed");
    if (!value)
        return;
    std::u16string_view rest = std::u16string_view(AParams[first]).substr(1 + AName.size());
    if (!rest.empty()) {
        if (rest.front() == u':')
            rest.remove_prefix(1);
        FUZZ_CHECK(*value == rest, "the value is not the rest of the switch");
        return;
    }
    const bool next = first + 1 < AParams.size() && !IsSwitch(AParams[first + 1]);
    FUZZ_CHECK(*value == (next ? AParams[first + 1] : std::u16string()),
               "the value is not the next parameter");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    FuzzedDataProvider input(AData, ASize);
    const std::u16string name = Utf8ToUtf16(input.ConsumeRandomLengthString(32));
    const std::string rest = input.ConsumeRemainingBytesAsString();
    std::vector<std::u16string> params;
    std::size_t start = 0;
    while (start < rest.size()) {
        auto end = rest.find('\0', start);
        if (end == std::string::npos)
            end = rest.size();
        params.push_back(Utf8ToUtf16(std::string_view(rest).substr(start, end - start)));
        start = end + 1;
    }
    for (const std::u16string_view product :
         {u"?", u"help", u"language", u"allowdetailsstorage", u"server"})
        Check(params, product);
    Check(params, name);
    return 0;
}
