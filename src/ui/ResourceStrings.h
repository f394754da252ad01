#pragma once

#include <QString>

// The program's resource texts, by their string table numbers. The English text is the key in
// the message catalogs.
enum TResourceStringId : int
{
    SPrintCodeInfo = 65040,
    SPage = 65041,
    SPages = 65042,
    SNoUserInformation = 65071,
};

// The English text of a resource text, translated through the domains registered for resource
// texts (AddDomainForResourceString). Empty for an unknown number.
QString LoadResString(int AId);
