// Running an XSLT 1.0 transform over a document built in memory, over libxml2 and
// libxslt, locked down: a transform reads and writes no file, makes no folder and
// uses no network (libxslt's security preferences forbid all five), it may not import
// or include other stylesheets, and every document is parsed without the network,
// without DTD loading and without substituting entities.
//
// All texts are UTF-8. Texts from outside are made valid UTF-8 holding only the
// characters XML 1.0 allows before they enter a document.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qzxslt {

// The text with every byte that is not part of valid UTF-8, and every character that
// XML 1.0 does not allow, replaced by U+FFFD.
std::string XmlSafeText(std::string_view text);
// True when the text is an XML name (usable as an element or attribute name).
bool IsXmlName(std::string_view text);

// A document being built: elements with attributes, under one root.
class CDocument {
public:
    // An element of the document (null: none).
    using Element = void*;

    CDocument();
    ~CDocument();
    CDocument(const CDocument&) = delete;
    CDocument& operator=(const CDocument&) = delete;

    // False when the document could not be made (no memory).
    bool IsValid() const { return m_doc != nullptr; }
    // Makes the root element; null when the name is not an XML name or memory runs
    // out, or the document has a root already.
    Element CreateRoot(std::string_view name);
    // Appends a new element to the parent; null when the name is not an XML name or
    // memory runs out.
    Element AppendElement(Element parent, std::string_view name);
    // Sets an attribute; the value is made safe first. False when memory runs out or
    // the name is not an XML name.
    bool SetAttribute(Element element, std::string_view name, std::string_view value);

    // The document as XML text (for diagnostics and tests).
    std::string Serialise() const;

    void* Handle() const { return m_doc; }

private:
    void* m_doc = nullptr;
};

// A compiled transform.
class CStylesheet {
public:
    ~CStylesheet();
    CStylesheet(const CStylesheet&) = delete;
    CStylesheet& operator=(const CStylesheet&) = delete;

    // Compiles a transform from its text, or from a file (at most 1 MiB). Null with a
    // reason when it is not well-formed, not a stylesheet, or imports or includes
    // another.
    static std::unique_ptr<CStylesheet> FromText(const std::string& text, std::string& error);
    static std::unique_ptr<CStylesheet> FromFile(const std::string& path, std::string& error);

    // Applies the transform; result is the result document serialised as XML. False
    // with a reason when the transform fails (a forbidden access among them).
    bool Apply(const CDocument& input, std::string& result, std::string& error) const;

private:
    explicit CStylesheet(void* style) : m_style(style) {}
    void* m_style;
};

// A document parsed from text (a transform's result).
class CResultDocument {
public:
    CResultDocument() = default;
    ~CResultDocument();
    CResultDocument(const CResultDocument&) = delete;
    CResultDocument& operator=(const CResultDocument&) = delete;

    // Parses the text; false with a reason when it is not a well-formed document.
    bool Parse(const std::string& text, std::string& error);
    // The texts of the elements named `name` whose parent element is named `parent`,
    // in document order.
    std::vector<std::string> ChildTexts(std::string_view parent, std::string_view name) const;

private:
    void* m_doc = nullptr;
};

}  // namespace qzxslt
