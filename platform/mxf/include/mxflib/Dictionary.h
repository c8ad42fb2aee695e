// The dictionary that names what the readers find: the classes of packs and sets by
// their keys, and the properties of sets by their labels, with the type of each
// property's value. It is read from XML:
//
//   <MXFDictionary>
//     <Class name="PartitionPack"/>
//     <Class name="ClosedCompleteHeader" base="PartitionPack" key="060e2b34.02050101.0d010201.01020400"/>
//     <Class name="Preface" base="InterchangeObject" key="060e2b34.02530101.0d010101.01012f00"/>
//     <Property name="LastModifiedDate" key="060e2b34.01010102.07020110.02040000" type="Timestamp"/>
//     <Property name="Packages" key="060e2b34.01010102.06010104.05010000" type="StrongRefBatch" item="Package"/>
//   </MXFDictionary>
//
// Class and Property elements may stand anywhere below the root. Keys compare without
// bytes 6 and 8 (see UL::Normalised). Value types: UInt8 to UInt64, Int8 to Int64,
// Boolean, UUID, UL, UMID, Timestamp, UTF16String, ISO7String, UTF8String, Rational,
// VersionType, ProductVersion, Raw; "<type>Array" and "<type>Batch" of any of them
// (a count and an item size before the items); StrongRef, WeakRef and their arrays
// and batches (StrongRefArray, StrongRefBatch, WeakRefArray, WeakRefBatch).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mxflib/KLV.h"

namespace mxflib {

enum class ValueKind {
    Raw,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Int8,
    Int16,
    Int32,
    Int64,
    Boolean,
    UUID,
    UL,
    UMID,
    Timestamp,
    UTF16String,
    ISO7String,
    UTF8String,
    Rational,
    VersionType,
    ProductVersion,
};

enum class RefKind { None, Strong, Weak };

struct TypeDef {
    ValueKind kind = ValueKind::Raw;
    RefKind ref = RefKind::None;  // references hold a UUID
    bool multiple = false;        // an array or batch of such values
};

struct ClassDef {
    std::string name;
    std::string base;  // empty: none
};

struct PropertyDef {
    std::string name;
    TypeDef type;
    std::string item;  // the name of each item of an array or batch
};

class Dictionary {
public:
    // Parses the XML text of a dictionary; null with a reason when it is not one.
    static std::shared_ptr<const Dictionary> Parse(const char* text, std::size_t size, std::string& error);

    const ClassDef* FindClass(const UL& key) const;
    const PropertyDef* FindProperty(const UL& key) const;
    // True when the class is the named one or derives from it.
    bool DerivesFrom(const ClassDef& cls, std::string_view name) const;
    // Shortcut: the class of the key derives from the named one.
    bool KeyDerivesFrom(const UL& key, std::string_view name) const;
    // The name of a label: its property's or its class's, else "Unknown-" and its hex.
    std::string NameOf(const UL& key) const;

    std::size_t ClassCount() const { return m_classes.size(); }
    std::size_t PropertyCount() const { return m_properties.size(); }

private:
    friend class DictionaryBuilder;

    std::map<UL, ClassDef> m_classes;          // by normalised key
    std::map<std::string, ClassDef> m_named;   // every class by name (keyed or not)
    std::map<UL, PropertyDef> m_properties;    // by normalised key
};

// Parses a type name of the dictionary form; false for a name it does not know.
bool ParseTypeName(std::string_view text, TypeDef& type);

// The process's dictionary: what the last successful load gave (null before). The
// loads answer 0 on success; on failure the dictionary in force stays and error
// (when given) tells why.
int LoadDictionary(const std::string& fileName, std::string* error = nullptr);
int LoadDictionaryText(const std::string& text, std::string* error = nullptr);
std::shared_ptr<const Dictionary> GetDictionary();

// The name an item gets when nothing names it: "Unknown-" and the label's hex.
std::string UnknownName(const UL& key);

}  // namespace mxflib
