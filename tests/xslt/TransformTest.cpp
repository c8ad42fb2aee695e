// The naming-transform runner: texts made safe for XML, a transform over a built
// document, the parsed result, and what a transform may not do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "qzxslt/Transform.h"

using namespace qzxslt;

namespace {

// UTF-8 form of U+FFFD, itself a valid XML character; the expected texts below hold one of these
// for each thing replaced.
const std::string kReplacement = "\xEF\xBF\xBD";

// Both arguments are pasted in as markup, unescaped. The extra namespaces land inside the start
// tag, so they must begin with a space.
std::string Stylesheet(const std::string& body, const std::string& extraNamespaces = "")
{
    return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'" + extraNamespaces + ">" +
           body + "</xsl:stylesheet>";
}

// Applies a transform to <Partition><Preface value="..."/></Partition>.
bool Transform(const std::string& transform, const std::string& value, std::string& result, std::string& error)
{
    std::unique_ptr<CStylesheet> style = CStylesheet::FromText(transform, error);
    if (!style)
        return false;
    CDocument document;
    CDocument::Element root = document.CreateRoot("Partition");
    CDocument::Element preface = document.AppendElement(root, "Preface");
    // An EXPECT, because gtest's ASSERT macros need a function returning void. The value goes in
    // as plain text, so a test may pass markup characters.
    EXPECT_TRUE(preface && document.SetAttribute(preface, "value", value));
    return style->Apply(document, result, error);
}

TEST(XmlText, InvalidBytesAndCharactersBecomeTheReplacementCharacter)
{
    // Malformed UTF-8 costs one replacement per byte: the three bytes of the encoded surrogate
    // give three. A well-formed character that XML forbids costs one in all, so the three bytes of
    // U+FFFE give one. The case holding a NUL states its length, since a plain literal would stop
    // there.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
        {std::string("a\0b", 3), "a" + kReplacement + "b"},
        {"\x01\x1F", kReplacement + kReplacement},
        {"\xFF", kReplacement},
        {"\xC0\x80", kReplacement + kReplacement},        // overlong
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
        {"\xEF\xBF\xBE", kReplacement},                   // U+FFFE
        {"\xE2\x82", kReplacement + kReplacement},        // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(XmlSafeText(c.in), c.out);
    }
    EXPECT_TRUE(IsXmlName("Preface"));
    EXPECT_FALSE(IsXmlName("two words"));
    EXPECT_FALSE(IsXmlName("1st"));
    EXPECT_FALSE(IsXmlName(""));
}

TEST(Transforms, TheResultGivesTheTextsOfChildrenOfAttributes)
{
    // The second FileName is a grandchild of Attributes, there to show that the search stops at
    // direct children.
    const std::string transform = Stylesheet(
        "<xsl:template match='/'><Attributes><FileName><xsl:value-of select='/Partition/Preface/@value'/>"
        "</FileName><Other><FileName>not this</FileName></Other></Attributes></xsl:template>");
    std::string result, error;
    ASSERT_TRUE(Transform(transform, "a&b <c> \"d\"", result, error)) << error;
    CResultDocument parsed;
    ASSERT_TRUE(parsed.Parse(result, error)) << error;
    // The markup characters return exactly as given, so the escaping done on the way out is undone
    // by the parse.
    EXPECT_EQ(parsed.ChildTexts("Attributes", "FileName"), std::vector<std::string>{"a&b <c> \"d\""});
    EXPECT_TRUE(parsed.ChildTexts("Attributes", "LastModifiedDate").empty());
}

TEST(Transforms, AResultWithoutOneRootIsNoDocument)
{
    std::string result, error;
    // Nothing, and two roots.
    for (const std::string& body :
         {std::string("<xsl:template match='/'/>"),
          std::string("<xsl:template match='/'><Attributes/><Attributes/></xsl:template>")}) {
        // The transform itself succeeds in both cases; it is the parse that turns the result down.
        ASSERT_TRUE(Transform(Stylesheet(body), "", result, error)) << error;
        CResultDocument parsed;
        EXPECT_FALSE(parsed.Parse(result, error)) << result;
    }
}

TEST(Transforms, ReadingWritingAndImportingAreRefused)
{
    // mkstemp writes the chosen name over the X's, so the path must be a writable array.
    char path[] = "/tmp/qz-xslt-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::write(fd, "<secret>inside</secret>", 23);
    ::close(fd);
    const std::string target = std::string(path) + ".written";
    std::string result, error;

    // document() may not read a file.
    EXPECT_FALSE(Transform(Stylesheet("<xsl:template match='/'><r><xsl:value-of select=\"document('" + std::string(path) +
                                "')\"/></r></xsl:template>"),
                     "", result, error));
    EXPECT_EQ(result.find("inside"), std::string::npos);
    // An extension element may not write one.
    EXPECT_FALSE(Transform(Stylesheet("<xsl:template match='/'><exsl:document href='" + target +
                                    "'><r/></exsl:document></xsl:template>",
                                " xmlns:exsl='http://exslt.org/common' extension-element-prefixes='exsl'"),
                     "", result, error));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    // A transform stands alone.
    EXPECT_FALSE(CStylesheet::FromText(Stylesheet("<xsl:import href='" + std::string(path) + "'/>"), error));
    // The message is checked so that the refusal is known to be about the import, not some other
    // compile error.
    EXPECT_NE(error.find("imports"), std::string::npos);
    EXPECT_FALSE(CStylesheet::FromText("<not-a-stylesheet/>", error));
    EXPECT_FALSE(CStylesheet::FromText("<xsl:stylesheet", error));
    ::unlink(path);
}

TEST(Results, EntitiesAreNeitherLoadedNorSubstituted)
{
    char path[] = "/tmp/qz-xslt-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::write(fd, "inside", 6);
    ::close(fd);
    // The entity names a file that exists and can be read, so its text staying out cannot be put
    // down to a missing file.
    const std::string text = "<!DOCTYPE Attributes [<!ENTITY e SYSTEM 'file://" + std::string(path) +
                             "'>]><Attributes><FileName>&e;</FileName></Attributes>";
    CResultDocument parsed;
    std::string error;
    ASSERT_TRUE(parsed.Parse(text, error)) << error;
    const std::vector<std::string> names = parsed.ChildTexts("Attributes", "FileName");
    // Fatal, since the next line would otherwise index an empty vector. The element is still
    // listed although its entity was not expanded.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].find("inside"), std::string::npos);
    ::unlink(path);
}

}  // namespace
