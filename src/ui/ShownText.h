#pragma once

#include <QString>
#include <QTextDocument>

// A tool tip that shows AText as it stands. The toolkit renders a tool tip whose first line looks
// like markup as markup (a "<font color>" from the server would be drawn green): such a text is
// escaped and kept on its lines; any other text is left as it is, and shown as plain text.
inline QString PlainToolTip(const QString& AText)
{
    if (!Qt::mightBeRichText(AText))
        return AText;
    return QStringLiteral("<p style='white-space:pre'>") + AText.toHtmlEscaped() +
           QStringLiteral("</p>");
}
