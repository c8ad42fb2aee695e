/*
 * Checks fixed byte positions of an 80-byte tape label, comparing raw bytes without changing them.
 */
#include "ANSIHeader.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kImplementation = 24;
constexpr std::size_t kImplementationLength = 13;

bool IsWhiteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

bool CANSIHeader::IsVolumeLabel() const
{
    return std::memcmp(m_label, "VOL1", 4) == 0;
}

bool CANSIHeader::IsAccessible() const
{
    return m_label[10] == ' ';
}

bool CANSIHeader::IsVersion4() const
{
    return m_label[79] == '4';
}

bool CANSIHeader::IsImplementation(const char* identifier) const
{
    // The field has a fixed length and need not hold a zero byte: find then gives npos and substr
    // keeps all 13 bytes. A blank field shrinks to empty.
    std::string_view field(reinterpret_cast<const char*>(m_label + kImplementation), kImplementationLength);
    field = field.substr(0, field.find('\0'));
    while (!field.empty() && IsWhiteSpace(field.front()))
        field.remove_prefix(1);
    while (!field.empty() && IsWhiteSpace(field.back()))
        field.remove_suffix(1);
    return field == identifier;
}
