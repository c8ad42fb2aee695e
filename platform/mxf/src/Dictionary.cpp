/*
 * Turns an XML dictionary of classes and properties into lookup tables keyed by label, and holds
 * the one in use for the whole process. Loading reads a file into memory, lets expat drive a
 * builder that fills the maps, then checks the links between base classes before the result is
 * published. Lookups work on a const object and take no lock; the mutex guards just the shared
 * pointer. GetDictionary returns null until a load has succeeded, and a failed load leaves the
 * earlier dictionary in place.
 */
#include "mxflib/Dictionary.h"

#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace mxflib {

namespace {

// A dictionary is configuration, not tape data, but it is still bounded.
constexpr std::size_t kMaxDictionaryBytes = 16u << 20;

struct KindName {
    const char* name;
    ValueKind kind;
};

// The spellings are case-sensitive and carry no Array or Batch suffix, which ParseTypeName strips
// first. A kind with no entry here makes ParseTypeName refuse the type, and that fails the whole
// dictionary.
constexpr KindName kKinds[] = {
    {"Raw", ValueKind::Raw},
    {"UInt8", ValueKind::UInt8},
    {"UInt16", ValueKind::UInt16},
    {"UInt32", ValueKind::UInt32},
    {"UInt64", ValueKind::UInt64},
    {"Int8", ValueKind::Int8},
    {"Int16", ValueKind::Int16},
    {"Int32", ValueKind::Int32},
    {"Int64", ValueKind::Int64},
    {"Boolean", ValueKind::Boolean},
    {"UUID", ValueKind::UUID},
    {"UL", ValueKind::UL},
    {"UMID", ValueKind::UMID},
    {"Timestamp", ValueKind::Timestamp},
    {"UTF16String", ValueKind::UTF16String},
    {"ISO7String", ValueKind::ISO7String},
    {"UTF8String", ValueKind::UTF8String},
    {"Rational", ValueKind::Rational},
    {"VersionType", ValueKind::VersionType},
    {"ProductVersion", ValueKind::ProductVersion},
};

bool EndsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::mutex g_mutex;
std::shared_ptr<const Dictionary> g_dictionary;

}  // namespace

// Works on a local copy, so type is untouched when the text is refused. For example StrongRefArray
// loses its last five letters, sets multiple, and then matches StrongRef, giving kind UUID with a
// strong reference. The bare word Array leaves an empty text, which matches nothing.
bool ParseTypeName(std::string_view text, TypeDef& type)
{
    TypeDef parsed;
    if (EndsWith(text, "Array") || EndsWith(text, "Batch")) {
        parsed.multiple = true;
        text.remove_suffix(5);
    }
    if (text == "StrongRef" || text == "WeakRef") {
        parsed.kind = ValueKind::UUID;
        parsed.ref = text == "StrongRef" ? RefKind::Strong : RefKind::Weak;
        type = parsed;
        return true;
    }
    for (const KindName& k : kKinds) {
        if (text == k.name) {
            parsed.kind = k.kind;
            type = parsed;
            return true;
        }
    }
    return false;
}

std::string UnknownName(const UL& key)
{
    return "Unknown-" + key.ToHex();
}

// Collects the entries while expat reads the text.
class DictionaryBuilder {
public:
    explicit DictionaryBuilder(std::shared_ptr<Dictionary> dictionary) : m_dictionary(std::move(dictionary)) {}

    static void OnStart(void* self, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<DictionaryBuilder*>(self)->Start(name, attributes);
    }
    static void OnEnd(void* self, const XML_Char*) { --static_cast<DictionaryBuilder*>(self)->m_depth; }

    // Call this after the whole text has been parsed: a base may be defined further down than the
    // class that names it, so the links can't be checked while elements arrive.
    bool Finish(std::string& error)
    {
        if (!m_error.empty()) {
            error = m_error;
            return false;
        }
        if (!m_sawRoot) {
            error = "the root element is not MXFDictionary";
            return false;
        }
        // Every base must name a class, and no chain of bases may loop.
        for (const auto& [name, cls] : m_dictionary->m_named) {
            // The set starts with the class itself, so a class that is its own base is caught at
            // the first step. With A based on B and B on A, the walk from A inserts B, then fails
            // to insert A and reports the loop.
            std::set<std::string> met{name};
            for (std::string base = cls.base; !base.empty();) {
                const auto it = m_dictionary->m_named.find(base);
                if (it == m_dictionary->m_named.end()) {
                    error = "class " + name + " derives from " + base + ", which is not defined";
                    return false;
                }
                if (!met.insert(base).second) {
                    error = "the bases of class " + name + " form a loop";
                    return false;
                }
                base = it->second.base;
            }
        }
        return true;
    }

    std::string m_error;

private:
    static const char* Attribute(const XML_Char** attributes, const char* name)
    {
        for (std::size_t i = 0; attributes[i]; i += 2)
            if (std::strcmp(attributes[i], name) == 0)
                return attributes[i + 1];
        return nullptr;
    }

    // Keeps the first reason and drops later ones. Parsing is not stopped; Finish reports the
    // stored reason at the end.
    void Fail(const std::string& reason)
    {
        if (m_error.empty())
            m_error = reason;
    }

    void Start(const XML_Char* name, const XML_Char** attributes)
    {
        ++m_depth;
        if (m_depth == 1) {
            if (std::strcmp(name, "MXFDictionary") != 0)
                Fail(std::string("the root element is ") + name + ", not MXFDictionary");
            m_sawRoot = true;
            return;
        }
        const bool isClass = std::strcmp(name, "Class") == 0;
        const bool isProperty = std::strcmp(name, "Property") == 0;
        if (!isClass && !isProperty)
            return;  // other elements group entries or annotate them
        const char* entryName = Attribute(attributes, "name");
        const char* keyText = Attribute(attributes, "key");
        if (!entryName || !*entryName) {
            Fail(std::string(name) + " without a name");
            return;
        }
        UL key;
        if (keyText && !UL::Parse(keyText, key)) {
            Fail(std::string("the key of ") + entryName + " is not 16 bytes of hex");
            return;
        }
        if (isClass) {
            ClassDef cls;
            cls.name = entryName;
            if (const char* base = Attribute(attributes, "base"))
                cls.base = base;
            // A class without a key goes into m_named alone, so it can serve as a base but is not
            // found by a label.
            if (!m_dictionary->m_named.emplace(cls.name, cls).second) {
                Fail("class " + cls.name + " is defined twice");
                return;
            }
            if (keyText && !m_dictionary->m_classes.emplace(key.Normalised(), cls).second)
                Fail("two classes have the key of " + cls.name);
            return;
        }
        PropertyDef property;
        property.name = entryName;
        const char* typeText = Attribute(attributes, "type");
        if (!keyText) {
            Fail("property " + property.name + " has no key");
            return;
        }
        if (!typeText || !ParseTypeName(typeText, property.type)) {
            Fail("property " + property.name + " has no type this reader knows");
            return;
        }
        if (const char* item = Attribute(attributes, "item"))
            property.item = item;
        if (!m_dictionary->m_properties.emplace(key.Normalised(), property).second)
            Fail("two properties have the key of " + property.name);
    }

    std::shared_ptr<Dictionary> m_dictionary;
    int m_depth = 0;
    bool m_sawRoot = false;
};

// Returns null and sets error on failure. Malformed XML is reported ahead of anything the builder
// noted, because Finish runs after expat has accepted the text.
std::shared_ptr<const Dictionary> Dictionary::Parse(const char* text, std::size_t size, std::string& error)
{
    // The limit also keeps size within int, the length type XML_Parse takes.
    if (size > kMaxDictionaryBytes) {
        error = "the dictionary is larger than 16 MiB";
        return nullptr;
    }
    auto dictionary = std::make_shared<Dictionary>();
    DictionaryBuilder builder(dictionary);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        error = "out of memory";
        return nullptr;
    }
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, &DictionaryBuilder::OnStart, &DictionaryBuilder::OnEnd);
    // No external entities or DTDs are ever read.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks this as the last piece, so a text that stops in mid-element is an error.
    const XML_Status status = XML_Parse(parser, text, static_cast<int>(size), XML_TRUE);
    if (status != XML_STATUS_OK) {
        char where[64];
        std::snprintf(where, sizeof where, " at line %lu",
                      static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
        error = std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser)) + where;
        XML_ParserFree(parser);
        return nullptr;
    }
    XML_ParserFree(parser);
    if (!builder.Finish(error))
        return nullptr;
    return dictionary;
}

// The pointer leads into this dictionary, so the caller must keep its shared_ptr for as long as
// the result is in use.
const ClassDef* Dictionary::FindClass(const UL& key) const
{
    const auto it = m_classes.find(key.Normalised());
    return it == m_classes.end() ? nullptr : &it->second;
}

const PropertyDef* Dictionary::FindProperty(const UL& key) const
{
    const auto it = m_properties.find(key.Normalised());
    return it == m_properties.end() ? nullptr : &it->second;
}

// A class counts as derived from itself. The walk goes by name through m_named, so it can pass
// through classes that have no key.
bool Dictionary::DerivesFrom(const ClassDef& cls, std::string_view name) const
{
    // The loader refused loops, so the chain ends.
    for (const ClassDef* at = &cls; at;) {
        if (at->name == name)
            return true;
        if (at->base.empty())
            return false;
        const auto it = m_named.find(at->base);
        at = it == m_named.end() ? nullptr : &it->second;
    }
    return false;
}

bool Dictionary::KeyDerivesFrom(const UL& key, std::string_view name) const
{
    const ClassDef* cls = FindClass(key);
    return cls && DerivesFrom(*cls, name);
}

// Properties are tried before classes, so a label present in both maps yields the property's name.
std::string Dictionary::NameOf(const UL& key) const
{
    if (const PropertyDef* property = FindProperty(key))
        return property->name;
    if (const ClassDef* cls = FindClass(key))
        return cls->name;
    return UnknownName(key);
}

int LoadDictionaryText(const std::string& text, std::string* error)
{
    std::string reason;
    std::shared_ptr<const Dictionary> dictionary = Dictionary::Parse(text.data(), text.size(), reason);
    if (!dictionary) {
        if (error)
            *error = reason;
        return -1;
    }
    // Parsing is finished by now, so the lock is held for the swap alone. Readers that took the
    // old pointer keep the old dictionary alive.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dictionary = std::move(dictionary);
    return 0;
}

int LoadDictionary(const std::string& fileName, std::string* error)
{
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) {
        if (error)
            *error = "cannot open " + fileName + ": " + std::strerror(errno);
        return -1;
    }
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    // Stops after the first block that takes the text past 16 MiB. That block is kept, so Parse
    // sees the excess and refuses it instead of getting a text cut to the limit.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= kMaxDictionaryBytes)
        text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        if (error)
            *error = "cannot read " + fileName;
        return -1;
    }
    return LoadDictionaryText(text, error);
}

// Returns a counted copy, so a caller that keeps it works with one dictionary throughout, even if
// another is loaded meanwhile.
std::shared_ptr<const Dictionary> GetDictionary()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dictionary;
}

}  // namespace mxflib
