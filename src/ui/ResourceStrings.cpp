/*
 * Returns the translated text for a resource string number. The English text is looked up in a
 * small fixed table and then translated through the resource text domains.
 */
#include "ResourceStrings.h"

#include "Translation.h"

namespace {

struct TResourceString
{
    int Id;
    const char* Text;
};

constexpr TResourceString ResourceStrings[] = {
    {SPrintCodeInfo, "This is your Print Code. Enter this code on the Pravona device next to a "
                     "printer to retrieve your print job."},
    {SPage, "page"},
    {SPages, "pages"},
    {SNoUserInformation, "No user information found. Please enter your user credentials."},
};

} // namespace

QString LoadResString(int AId)
{
    // A plain scan: if a number appears more than once, the first entry wins.
    for (const TResourceString& entry : ResourceStrings)
        if (entry.Id == AId)
            return TranslationFacility().TranslateResourceText(QString::fromUtf8(entry.Text));
    return {};
}
