/*
 * Looks up message templates by code and fills in their arguments. AllMessages sorts a copy of the
 * table once, on first use, because FindMessage does a binary search on it. FormatMessageText puts
 * the arguments into the text found, or lists them after the code in hex when the code is unknown.
 */
#include "qzservice/Messages.h"

#include <algorithm>

#include "MessageTable.h"

namespace qz {

const std::vector<MessageInfo>& AllMessages()
{
    static const std::vector<MessageInfo> table = [] {
        std::vector<MessageInfo> t(std::begin(kMessageTable), std::end(kMessageTable));
        std::sort(t.begin(), t.end(), [](const MessageInfo& a, const MessageInfo& b) { return a.code < b.code; });
        return t;
    }();
    return table;
}

const MessageInfo* FindMessage(DWORD code)
{
    const auto& t = AllMessages();
    auto it = std::lower_bound(t.begin(), t.end(), code, [](const MessageInfo& m, DWORD c) { return m.code < c; });
    return it != t.end() && it->code == code ? &*it : nullptr;
}

CString FormatMessageText(DWORD code, const std::vector<CString>& arguments)
{
    const MessageInfo* info = FindMessage(code);
    CString out;
    if (!info) {
        out.Format(u"message 0x%08X", code);
        for (const auto& a : arguments)
            out += u" " + a;
        return out;
    }
    const CString text(info->text);
    for (int i = 0; i < text.GetLength(); ++i) {
        const char16_t c = text[i];
        if (c == u'%' && i + 1 < text.GetLength() && text[i + 1] >= u'1' && text[i + 1] <= u'9') {
            // "%2" gives index 1. A marker with no argument vanishes from the output, and only one
            // digit is read, so "%10" is argument 1 followed by "0".
            const auto n = static_cast<std::size_t>(text[i + 1] - u'1');
            if (n < arguments.size())
                out += arguments[n];
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qz
