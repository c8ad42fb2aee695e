// The readable texts of the service's message numbers and error codes.
//
// Plug-ins pass only codes and arguments; the texts live in one table here. A text
// names its arguments %1 to %4 (the wide texts of an error or a message, in order);
// for a file-system error %1 is the volume ID and the error's own texts follow as %2
// to %5. A message sent to the message sink takes one argument, a number or a text,
// as its table entry says.
#pragma once

#include <vector>

#include "mfc/CString.h"
#include "mfc/WinTypes.h"

namespace qz {

enum class MessageArgument { None, Number, Text };

struct MessageInfo {
    DWORD code;
    const char* text;  // UTF-8, with %1 to %5 for the arguments
    MessageArgument argument = MessageArgument::None;  // for messages to the sink
};

// The entry of a code, or null when the table has none.
const MessageInfo* FindMessage(DWORD code);
// The whole table, ordered by code.
const std::vector<MessageInfo>& AllMessages();
// The text of a code with its arguments put in; an unknown code reads as
// "message 0xXXXXXXXX" followed by its arguments.
CString FormatMessageText(DWORD code, const std::vector<CString>& arguments);

}  // namespace qz
