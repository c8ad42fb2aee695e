// The metadata model: packs, sets and their properties as named objects with value
// texts, ordered children and the references between them.
//
// Value texts: integers in decimal, booleans "true"/"false", identifiers (UUIDs and
// references) as lower-case 8-4-4-4-12, labels as "urn:smpte:ul:...", time stamps as
// "YYYY-MM-DD HH:MM:SS.mmm", strings as UTF-8, rationals "n/d", anything else (and a
// value whose length does not suit its type) as hex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mxflib/Dictionary.h"
#include "mxflib/KLV.h"

namespace mxflib {

class MDObject;
using MDObjectPtr = std::shared_ptr<MDObject>;

// The kind of reference a property holds.
enum ClassRef { ClassRefNone = 0, ClassRefStrong = 1, ClassRefWeak = 2 };

class MDObject {
public:
    MDObject(std::string name, const UL& key) : m_name(std::move(name)), m_key(key) {}

    const std::string& Name() const { return m_name; }
    const UL& GetUL() const { return m_key; }

    bool HasValue() const { return m_hasValue; }
    // The value text, or the default when the object has no value.
    std::string GetString(const std::string& defaultText = std::string()) const
    {
        return m_hasValue ? m_value : defaultText;
    }
    // The value as a number, when it is an integer.
    std::optional<std::uint64_t> GetNumber() const { return m_number; }

    const std::vector<MDObjectPtr>& Children() const { return m_children; }
    // The first child of that label (compared without the bytes that do not tell
    // labels apart), or of that name.
    MDObjectPtr Child(const UL& key) const;
    MDObjectPtr Child(std::string_view name) const;
    // The child's value as a number; 0 when the child is missing or not a number.
    std::uint64_t GetUInt64(const UL& key) const;

    ClassRef GetRefType() const { return m_ref; }
    // The object a reference leads to, once resolved; null otherwise.
    MDObjectPtr GetLink() const { return m_link.lock(); }

    // A set's InstanceUID, when it has one.
    const std::optional<std::array<std::uint8_t, 16>>& GetInstanceUID() const { return m_instance; }

    // Building.
    void SetValue(std::string text)
    {
        m_value = std::move(text);
        m_hasValue = true;
    }
    void SetNumber(std::uint64_t n) { m_number = n; }
    void AddChild(MDObjectPtr child) { m_children.push_back(std::move(child)); }
    void SetRef(ClassRef ref, const std::array<std::uint8_t, 16>& target)
    {
        m_ref = ref;
        m_target = target;
    }
    const std::array<std::uint8_t, 16>& RefTarget() const { return m_target; }
    void SetLink(const MDObjectPtr& link) { m_link = link; }
    void SetInstanceUID(const std::array<std::uint8_t, 16>& id) { m_instance = id; }

private:
    std::string m_name;
    UL m_key;
    bool m_hasValue = false;
    std::string m_value;
    std::optional<std::uint64_t> m_number;
    std::vector<MDObjectPtr> m_children;
    ClassRef m_ref = ClassRefNone;
    std::array<std::uint8_t, 16> m_target{};
    // Links never own: references may form loops.
    std::weak_ptr<MDObject> m_link;
    std::optional<std::array<std::uint8_t, 16>> m_instance;
};

// Decodes one value of a type into the object (value text, number, reference). A
// value whose length does not suit the type is kept as hex text.
void DecodeValue(MDObject& object, const TypeDef& type, const std::uint8_t* data, std::size_t size);

// Decodes a property value: a single value, or an array or batch (a count and an item
// size before the items) whose items become children named itemName. Counts the
// objects made in objects; false with a reason when an array's header does not fit
// its bytes.
bool DecodeProperty(MDObject& property, const PropertyDef& def, const std::uint8_t* data, std::size_t size,
                    std::size_t& objects, std::string& error);

}  // namespace mxflib
