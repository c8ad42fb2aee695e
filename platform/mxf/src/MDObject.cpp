/*
 * Turns the raw bytes of a metadata value into the text, number, reference or child objects that
 * an MDObject holds, guided by a type from the dictionary. DecodeProperty handles arrays by giving
 * the property one child per item, and passes single values and items on to DecodeValue.
 * DecodeValue reports no failure: a value whose length doesn't suit its fixed-size type is kept as
 * hex text. Child and GetUInt64 read the resulting tree back by key or name.
 */
#include "mxflib/MDObject.h"

#include "mfc/Utf8.h"

#include <cstdio>
#include <cstring>

namespace mxflib {

namespace {

std::array<std::uint8_t, 16> Identifier(const std::uint8_t* data)
{
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), data, id.size());
    return id;
}

// DecodeValue relies on these sizes as its bounds check: its fixed-size cases read set offsets and
// run just when the size matched. A new fixed-size kind must get its size here first, since 0
// means that the length isn't tested.
std::size_t FixedSize(ValueKind kind)
{
    switch (kind) {
    case ValueKind::UInt8:
    case ValueKind::Int8:
    case ValueKind::Boolean:
        return 1;
    case ValueKind::UInt16:
    case ValueKind::Int16:
    case ValueKind::VersionType:
        return 2;
    case ValueKind::UInt32:
    case ValueKind::Int32:
        return 4;
    case ValueKind::UInt64:
    case ValueKind::Int64:
    case ValueKind::Timestamp:
    case ValueKind::Rational:
        return 8;
    case ValueKind::ProductVersion:
        return 10;
    case ValueKind::UUID:
    case ValueKind::UL:
        return 16;
    case ValueKind::UMID:
        return 32;
    default:
        return 0;  // any length
    }
}

// Big-endian UTF-16 up to its first NUL; a lone surrogate becomes U+FFFD.
std::string Utf16Text(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t c = static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
        if (c == 0)
            break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
            const std::uint32_t low = static_cast<std::uint32_t>(data[i + 2] << 8 | data[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins the ten payload bits of each half: d83d de00 gives 10000 + f400 + 200 =
                // 1f600 in hex.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                // i is not moved on here, so the unit after the lone surrogate is decoded on its
                // own.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        mfc::AppendUtf8(out, c);
    }
    return out;
}

std::string Decimal(std::uint64_t value)
{
    return std::to_string(value);
}

// value holds the bytes zero-extended. Shifting the top bit of the short number up to bit 63 and
// back spreads the sign: for the single byte fe the shift is 56 and the result -2. bytes must be 1
// to 8, as 0 would shift by 64.
std::string SignedDecimal(std::uint64_t value, std::size_t bytes)
{
    const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
    const auto signedValue = static_cast<std::int64_t>(value << shift) >> shift;
    return std::to_string(signedValue);
}

}  // namespace

MDObjectPtr MDObject::Child(const UL& key) const
{
    for (const MDObjectPtr& child : m_children)
        if (child->m_key.Matches(key))
            return child;
    return nullptr;
}

MDObjectPtr MDObject::Child(std::string_view name) const
{
    for (const MDObjectPtr& child : m_children)
        if (child->m_name == name)
            return child;
    return nullptr;
}

// Returns 0 for a missing child and for one without a number, such as a value kept as hex, so the
// caller can't tell these from a stored 0.
std::uint64_t MDObject::GetUInt64(const UL& key) const
{
    const MDObjectPtr child = Child(key);
    return child && child->m_number ? *child->m_number : 0;
}

void DecodeValue(MDObject& object, const TypeDef& type, const std::uint8_t* data, std::size_t size)
{
    const std::size_t fixed = FixedSize(type.kind);
    if (type.kind == ValueKind::Raw || (fixed != 0 && size != fixed)) {
        object.SetValue(HexText(data, size));
        return;
    }
    char text[64];
    switch (type.kind) {
    case ValueKind::UInt8:
    case ValueKind::UInt16:
    case ValueKind::UInt32:
    case ValueKind::UInt64: {
        const std::uint64_t value = ReadBigEndian(data, size);
        object.SetNumber(value);
        object.SetValue(Decimal(value));
        return;
    }
    case ValueKind::Int8:
    case ValueKind::Int16:
    case ValueKind::Int32:
    case ValueKind::Int64: {
        const std::uint64_t value = ReadBigEndian(data, size);
        object.SetNumber(value);
        object.SetValue(SignedDecimal(value, size));
        return;
    }
    case ValueKind::Boolean:
        object.SetNumber(data[0] ? 1 : 0);
        object.SetValue(data[0] ? "true" : "false");
        return;
    case ValueKind::UUID:
        object.SetValue(UUIDText(data));
        // Records the target's ID alone; ResolveReferences sets the link later, when all sets are
        // known.
        if (type.ref != RefKind::None)
            object.SetRef(type.ref == RefKind::Strong ? ClassRefStrong : ClassRefWeak, Identifier(data));
        return;
    case ValueKind::UL:
        object.SetValue(UL(data).ToString());
        return;
    case ValueKind::UMID:
        object.SetValue("urn:smpte:umid:" + HexText(data, size));
        return;
    case ValueKind::Timestamp:
        // The last byte counts units of 4 ms, so 25 prints as .100.
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                      static_cast<unsigned>(data[0] << 8 | data[1]), data[2], data[3], data[4], data[5], data[6],
                      data[7] * 4u);
        object.SetValue(text);
        return;
    case ValueKind::UTF16String:
        object.SetValue(Utf16Text(data, size));
        return;
    case ValueKind::ISO7String:
    case ValueKind::UTF8String:
        object.SetValue(std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)));
        return;
    case ValueKind::Rational:
        std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(static_cast<std::int32_t>(ReadBigEndian(data, 4))),
                      static_cast<int>(static_cast<std::int32_t>(ReadBigEndian(data + 4, 4))));
        object.SetValue(text);
        return;
    case ValueKind::VersionType:
        std::snprintf(text, sizeof text, "%u.%u", data[0], data[1]);
        object.SetValue(text);
        return;
    case ValueKind::ProductVersion:
        std::snprintf(text, sizeof text, "%u.%u.%u.%u.%u", static_cast<unsigned>(ReadBigEndian(data, 2)),
                      static_cast<unsigned>(ReadBigEndian(data + 2, 2)), static_cast<unsigned>(ReadBigEndian(data + 4, 2)),
                      static_cast<unsigned>(ReadBigEndian(data + 6, 2)), static_cast<unsigned>(ReadBigEndian(data + 8, 2)));
        object.SetValue(text);
        return;
    case ValueKind::Raw:
        break;
    }
    object.SetValue(HexText(data, size));
}

// An array starts with a four-byte count and a four-byte item size. Three items of 16 bytes thus
// need a size of 56. Each item becomes a child that carries the property's own key.
bool DecodeProperty(MDObject& property, const PropertyDef& def, const std::uint8_t* data, std::size_t size,
                    std::size_t& objects, std::string& error)
{
    if (!def.type.multiple) {
        DecodeValue(property, def.type, data, size);
        return true;
    }
    if (size < 8) {
        error = "the array " + def.name + " has no room for its header";
        return false;
    }
    const std::uint64_t count = ReadBigEndian(data, 4);
    const std::uint64_t itemSize = ReadBigEndian(data + 4, 4);
    // Item size 0 is refused by itself: with size 8 the product test would hold for any count, and
    // the loop would create up to four billion empty items. Both factors are below 2^32, so the
    // product fits 64 bits.
    if (count > 0 && (itemSize == 0 || count * itemSize != size - 8)) {
        error = "the array " + def.name + " claims " + std::to_string(count) + " items of " + std::to_string(itemSize) +
                " bytes in " + std::to_string(size - 8);
        return false;
    }
    TypeDef single = def.type;
    single.multiple = false;
    const std::string itemName = def.item.empty() ? "Item" : def.item;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto item = std::make_shared<MDObject>(itemName, property.GetUL());
        // An item size that differs from the type's fixed size is accepted; DecodeValue then keeps
        // each item as hex.
        DecodeValue(*item, single, data + 8 + i * itemSize, static_cast<std::size_t>(itemSize));
        property.AddChild(std::move(item));
    }
    // The limit is not tested here; ParseSet compares the total with it after adding the property
    // itself.
    objects += static_cast<std::size_t>(count);
    return true;
}

}  // namespace mxflib
