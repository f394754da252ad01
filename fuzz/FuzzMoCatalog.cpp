// The message catalog reader on arbitrary files. Properties: a file is either refused with
// EMoCatalogError or read; a read catalog answers every look-up from inside its own data, and a
// translation it returns is never empty and holds no NUL.

#include "FuzzSupport.h"
#include "ui/MoCatalog.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    FuzzedDataProvider input(AData, ASize);
    // The ids looked up come first, so the catalog bytes keep their offsets when the fuzzer
    // grows or shrinks the ids.
    const std::string probe = input.ConsumeRandomLengthString(64);
    const std::string file = input.ConsumeRemainingBytesAsString();

    try {
        const TMoCatalog catalog(file);
        const std::string_view data(file);
        for (const std::string_view id :
             {std::string_view(probe), std::string_view(), std::string_view("Cancel"),
              std::string_view("Print code"), data.substr(0, 8)}) {
            const auto text = catalog.Lookup(id);
            if (!text)
                continue;
            FUZZ_CHECK(!text->empty(), "an empty translation was returned");
            FUZZ_CHECK(text->find('\0') == std::string_view::npos, "a translation holds a NUL");
        }
        (void)catalog.Header();
        FUZZ_CHECK(catalog.Count() <= file.size() / 8, "more entries than the file can hold");
    } catch (const EMoCatalogError&) {
    }
    return 0;
}
