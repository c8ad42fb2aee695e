/*
 * Builds XML trees in memory, compiles XSLT stylesheets, applies them and reads texts back out of
 * the result. Data goes from a CDocument filled from its root down, through CStylesheet::Apply,
 * which gives the result as text, to a CResultDocument that parses such text and is asked for
 * elements by name. Compiling, applying and parsing each hold a CMessageCapture and with it one
 * lock for the process, so these steps run one at a time across threads; building a document takes
 * no lock. Each class owns its library object behind a void pointer and frees it in its
 * destructor.
 */
#include "qzxslt/Transform.h"

#include "mfc/Utf8.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qzxslt {

namespace {

// Documents are never read from the network, never load a DTD and never substitute
// entities; libxml2 reports nothing itself.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// 1u << 20 is 1048576 bytes. A text of exactly that size still passes, as FromText refuses only
// what is larger.
constexpr std::size_t kMaxStylesheetBytes = 1u << 20;
const xmlChar* kXsltNamespace = reinterpret_cast<const xmlChar*>("http://www.w3.org/1999/XSL/Transform");

// The pointer leads into s and is good only while s lives. A call such as X(std::string(name))
// works because the temporary lasts to the end of the full expression; a stored result would
// dangle.
const xmlChar* X(const std::string& s)
{
    return reinterpret_cast<const xmlChar*>(s.c_str());
}

// libxslt reports through one channel for the process (and libxml2 through one a
// thread): captures take turns, so a message reaches only the capture of its call.
std::mutex g_channelLock;

void CollectMessage(void* context, const char* format, ...)
{
    auto* messages = static_cast<std::string*>(context);
    // The limit is tested before appending and a piece is cut to 511 characters, so the text can
    // reach 2047 + 511 = 2558 bytes and then grows no more.
    if (!messages || messages->size() >= 2048)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *messages += text;
}

// What is reported outside a capture is dropped (libxml2 and libxslt would print it).
void DropMessage(void*, const char*, ...) {}

void Initialise()
{
    static std::once_flag once;
    // Threads that arrive during the first run wait for it to end, so none goes on with the
    // libraries half set up.
    std::call_once(once, [] {
        xmlInitParser();
        xsltInit();
        xsltSetGenericErrorFunc(nullptr, DropMessage);
    });
}

// Collects what libxml2 and libxslt report while it lives.
class CMessageCapture {
public:
    // The lock is held for the whole life of the object. std::mutex is not recursive, so a method
    // that holds a capture must not call one that makes another; FromFile makes none before it
    // calls FromText.
    CMessageCapture() : m_lock(g_channelLock)
    {
        // Must come before the handlers are set: its first run installs DropMessage for libxslt
        // and would displace this capture's handler.
        Initialise();
        xmlSetGenericErrorFunc(&m_text, CollectMessage);
        xsltSetGenericErrorFunc(&m_text, CollectMessage);
    }
    // The handlers are put back while m_text still exists and the lock is still held. The members
    // then go in reverse order, the text first and the lock last, so the next capture starts only
    // after this one is fully gone.
    ~CMessageCapture()
    {
        xsltSetGenericErrorFunc(nullptr, DropMessage);
        xmlSetGenericErrorFunc(nullptr, DropMessage);
    }
    CMessageCapture(const CMessageCapture&) = delete;
    CMessageCapture& operator=(const CMessageCapture&) = delete;

    // Where a transform context reports.
    std::string* Sink() { return &m_text; }
    // The messages, or the fallback when there were none.
    std::string Text(const char* fallback) const
    {
        std::string text = m_text;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text.empty() ? fallback : text;
    }

private:
    std::unique_lock<std::mutex> m_lock;  // first: held while the rest lives
    std::string m_text;
};

std::string LastParseError(const char* fallback)
{
    // The parse options keep libxml2 from reporting parse errors, so the reason is taken from the
    // last error it records for the thread. Call this straight after the failed parse, before
    // another library call can change that record.
    const xmlError* error = xmlGetLastError();
    if (!error || !error->message)
        return fallback;
    std::string text = error->message;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text + " (line " + std::to_string(error->line) + ")";
}

bool IsXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

xmlNodePtr Node(CDocument::Element element)
{
    return static_cast<xmlNodePtr>(element);
}

}  // namespace

std::string XmlSafeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        // The length is 0 where no well-formed sequence starts. A character can also be well
        // formed and still be replaced, as byte 0x01 is: length 1, but not an XML character.
        // U+FFFD takes three bytes, so "a", 0x01, "b" grows from three bytes to five.
        const std::size_t length = mfc::Utf8SequenceLength(s + i, text.size() - i, c);
        // A byte outside a well-formed sequence stands for one replacement character.
        mfc::AppendUtf8(out, length > 0 && IsXmlChar(c) ? c : 0xFFFD);
        // Stepping one byte on a malformed sequence keeps the loop moving and lets a good
        // character right behind it be read.
        i += length > 0 ? length : 1;
    }
    return out;
}

bool IsXmlName(std::string_view text)
{
    // The name goes on as a C string, which a NUL would cut short: "a", NUL, "<" would be judged
    // as "a" alone. Text that XmlSafeText would change is refused rather than repaired.
    if (text.empty() || text.find('\0') != std::string_view::npos || XmlSafeText(text) != text)
        return false;
    Initialise();
    // The 0 allows no blanks around the name. A colon is allowed in an XML name, so "a:b" passes.
    return xmlValidateName(X(std::string(text)), 0) == 0;
}

// CDocument

CDocument::CDocument()
{
    Initialise();
    m_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
}

// Frees the whole tree, so every Element handed out by this document ends with it.
CDocument::~CDocument()
{
    if (m_doc)
        xmlFreeDoc(static_cast<xmlDocPtr>(m_doc));
}

CDocument::Element CDocument::CreateRoot(std::string_view name)
{
    auto* doc = static_cast<xmlDocPtr>(m_doc);
    // A second root is refused because xmlDocSetRootElement would unlink the first one, leaving
    // its handles outside the document.
    if (!doc || xmlDocGetRootElement(doc) || !IsXmlName(name))
        return nullptr;
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, X(std::string(name)), nullptr);
    if (root)
        xmlDocSetRootElement(doc, root);
    return root;
}

CDocument::Element CDocument::AppendElement(Element parent, std::string_view name)
{
    if (!m_doc || !parent || !IsXmlName(name))
        return nullptr;
    xmlNodePtr child = xmlNewDocNode(static_cast<xmlDocPtr>(m_doc), nullptr, X(std::string(name)), nullptr);
    if (!child)
        return nullptr;
    // Until it is linked in, the child belongs to nobody and has to be freed here; afterwards the
    // document frees it.
    if (!xmlAddChild(Node(parent), child)) {
        xmlFreeNode(child);
        return nullptr;
    }
    return child;
}

// Meant to be called once per name on an element: xmlNewProp adds an attribute without looking for
// one of the same name.
bool CDocument::SetAttribute(Element element, std::string_view name, std::string_view value)
{
    if (!element || !IsXmlName(name))
        return false;
    // xmlNewProp keeps the value as text: an '&' in it is a character, not a reference.
    return xmlNewProp(Node(element), X(std::string(name)), X(XmlSafeText(value))) != nullptr;
}

std::string CDocument::Serialise() const
{
    if (!m_doc)
        return std::string();
    // Stays null when the dump fails, which gives an empty string below.
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(static_cast<xmlDocPtr>(m_doc), &text, &length, "UTF-8");
    std::string out = text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) : "";
    xmlFree(text);
    return out;
}

// CStylesheet

CStylesheet::~CStylesheet()
{
    xsltFreeStylesheet(static_cast<xsltStylesheetPtr>(m_style));
}

std::unique_ptr<CStylesheet> CStylesheet::FromText(const std::string& text, std::string& error)
{
    CMessageCapture capture;
    // Tested before parsing, which also keeps the size within the int that xmlReadMemory takes.
    if (text.size() > kMaxStylesheetBytes) {
        error = "the transform is larger than 1 MiB";
        return nullptr;
    }
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "transform.xsl", nullptr, kParseOptions);
    if (!doc) {
        error = "the transform is not well-formed XML: " + LastParseError("unknown error");
        return nullptr;
    }
    // A transform stands alone: it may not pull in other stylesheets.
    if (xmlNodePtr root = xmlDocGetRootElement(doc)) {
        // XSLT lets import and include stand only as children of the root, so one level is enough.
        // The search has to come before xsltParseStylesheetDoc, which would load what they name.
        for (xmlNodePtr child = root->children; child; child = child->next) {
            // Compares the namespace and not the prefix, so an import is found whatever prefix the
            // stylesheet binds.
            if (child->type == XML_ELEMENT_NODE && child->ns && xmlStrEqual(child->ns->href, kXsltNamespace) &&
                (xmlStrEqual(child->name, reinterpret_cast<const xmlChar*>("import")) ||
                 xmlStrEqual(child->name, reinterpret_cast<const xmlChar*>("include")))) {
                xmlFreeDoc(doc);
                error = "the transform imports or includes another stylesheet";
                return nullptr;
            }
        }
    }
    // On success the stylesheet takes over the document; on null it stays with the caller. A
    // stylesheet can also come back with errors counted, and that is refused as well.
    xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);
    if (!style || style->errors > 0) {
        if (style)
            xsltFreeStylesheet(style);  // frees the document too
        else
            xmlFreeDoc(doc);
        error = "the transform is not an XSLT stylesheet: " + capture.Text("unknown error");
        return nullptr;
    }
    return std::unique_ptr<CStylesheet>(new CStylesheet(style));
}

std::unique_ptr<CStylesheet> CStylesheet::FromFile(const std::string& path, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    // Stops soon after the limit is passed instead of reading a huge file to its end. At most one
    // buffer goes over, 1048576 + 65536 = 1114112 bytes, and FromText then refuses the text for
    // its size.
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= kMaxStylesheetBytes)
        text.append(buffer, got);
    // Has to be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "cannot read " + path;
        return nullptr;
    }
    return FromText(text, error);
}

bool CStylesheet::Apply(const CDocument& input, std::string& result, std::string& error) const
{
    CMessageCapture capture;
    auto* style = static_cast<xsltStylesheetPtr>(m_style);
    auto* doc = static_cast<xmlDocPtr>(input.Handle());
    if (!doc) {
        error = "no input document";
        return false;
    }
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    xsltTransformContextPtr context = prefs ? xsltNewTransformContext(style, doc) : nullptr;
    if (!context) {
        xsltFreeSecurityPrefs(prefs);
        error = "out of memory";
        return false;
    }
    bool ok = true;
    // One preference that cannot be set turns ok false, and the transform is then not run at all
    // rather than run with less forbidden.
    for (xsltSecurityOption option : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                      XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        ok = ok && xsltSetSecurityPrefs(prefs, option, xsltSecurityForbid) == 0;
    // The context only borrows the preferences, so they are freed separately, after the context.
    ok = ok && xsltSetCtxtSecurityPrefs(prefs, context) == 0;
    xsltSetTransformErrorFunc(context, capture.Sink(), CollectMessage);
    xmlDocPtr output = ok ? xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, context) : nullptr;
    // libxslt can return a document although the transform stopped or met an error, so the state
    // counts too. It must be read before the context is freed.
    const bool failed = !ok || !output || context->state != XSLT_STATE_OK;
    xsltFreeTransformContext(context);
    xsltFreeSecurityPrefs(prefs);
    if (failed) {
        if (output)
            xmlFreeDoc(output);
        error = "the transform failed: " + capture.Text("unknown error");
        return false;
    }
    xmlChar* text = nullptr;
    int length = 0;
    // Follows the stylesheet's own output settings. A result document without content is a success
    // with null text and gives an empty string. The caller's result is written only on success.
    const int saved = xsltSaveResultToString(&text, &length, output, style);
    xmlFreeDoc(output);
    if (saved != 0) {
        xmlFree(text);
        error = "the transform's result could not be written out";
        return false;
    }
    result = text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) : "";
    xmlFree(text);
    return true;
}

// CResultDocument

CResultDocument::~CResultDocument()
{
    if (m_doc)
        xmlFreeDoc(static_cast<xmlDocPtr>(m_doc));
}

bool CResultDocument::Parse(const std::string& text, std::string& error)
{
    CMessageCapture capture;
    // The old document goes first, so after a failed parse the object holds none and ChildTexts
    // finds nothing.
    if (m_doc) {
        xmlFreeDoc(static_cast<xmlDocPtr>(m_doc));
        m_doc = nullptr;
    }
    m_doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "result.xml", nullptr, kParseOptions);
    if (!m_doc) {
        error = LastParseError("not a document");
        return false;
    }
    return true;
}

std::vector<std::string> CResultDocument::ChildTexts(std::string_view parent, std::string_view name) const
{
    std::vector<std::string> texts;
    auto* doc = static_cast<xmlDocPtr>(m_doc);
    if (!doc)
        return texts;
    // Compares the local name, without prefix or namespace. The root's parent is the document
    // node, which is no element, so the root itself never matches.
    const auto named = [](xmlNodePtr node, std::string_view wanted) {
        return node && node->type == XML_ELEMENT_NODE &&
               std::string_view(reinterpret_cast<const char*>(node->name)) == wanted;
    };
    // Depth first, in document order, without recursion.
    for (xmlNodePtr node = xmlDocGetRootElement(doc); node;) {
        if (named(node, name) && named(node->parent, parent)) {
            // Joins the text of all descendants: an element holding "a", then a child holding "b",
            // gives "ab". An empty element gives an empty string, so it still counts as found.
            xmlChar* content = xmlNodeGetContent(node);
            texts.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
            xmlFree(content);
        }
        // Only elements are entered. An entity reference node also has children, but they lead to
        // the entity's declaration, outside the tree being walked.
        if (node->children && node->type == XML_ELEMENT_NODE) {
            node = node->children;
            continue;
        }
        // Climbs to the nearest node with a next sibling, stopping at the root's level. With B and
        // C under root A the walk goes A, B, C; from C it climbs to A, which has no sibling, and
        // ends.
        while (node && !node->next && node->parent && node->parent->type != XML_DOCUMENT_NODE)
            node = node->parent;
        node = node ? node->next : nullptr;
    }
    return texts;
}

}  // namespace qzxslt
