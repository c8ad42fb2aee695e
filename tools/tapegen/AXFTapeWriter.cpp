/*
 * Turns a tape plan into a list of records held in memory, in which an empty record stands for a
 * tape mark, and then writes that list as a SIMH image. Each structure passes through the same
 * steps: its XML is composed as text, Structure wraps it in a container, Frame lays out the bytes
 * and Blocks cuts them into records. BuildTape drives this and notes where headers and files
 * landed, so a reader's results can be compared with the plan. Block positions are counted by hand
 * in several places, so a change to the size of a structure must be matched in the arithmetic that
 * predicts it.
 */
#include "AXFTapeWriter.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "qztape/SimhImageWriter.h"

namespace axftest {

namespace {

constexpr std::size_t kFooterSize = 576;

// Writes the lowest bytes of the value, least significant first: 0x0102 with size 2 gives 02 01.
// Higher bytes are dropped without notice, and size must not exceed 8, because a shift by 64 bits
// is undefined.
void Put(Bytes& out, ULONGLONG value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// Fills a field of fixed width: longer text is cut at size, shorter text is followed by zeros. The
// offsets of all later fields in Frame depend on this width.
void PutText(Bytes& out, const std::string& text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(i < text.size() ? static_cast<BYTE>(text[i]) : 0);
}

void PadToBlocks(Bytes& bytes, ULONGLONG blockSize)
{
    if (blockSize != 0 && bytes.size() % blockSize != 0)
        bytes.resize(bytes.size() + (blockSize - bytes.size() % blockSize), 0);
}

// Apostrophes pass unchanged, so the result suits element text and attribute values in double
// quotes, but not ones in single quotes.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

const char* Name(Layout layout, const char* standard, const char* preStandard)
{
    return layout == Layout::Standard ? standard : preStandard;
}

// A structure of the tape's layout with this document, compressed as asked.
Container Structure(const TapePlan& tape, const char* standardLabel, const char* preLabel, const std::string& xml,
                    Encoding encoding = Encoding::Plain)
{
    Container c;
    c.label = Name(tape.layout, standardLabel, preLabel);
    c.blockSize = tape.blockSize;
    c.payload = encoding == Encoding::Plain ? ToBytes(xml) : Compress(ToBytes(xml), encoding);
    c.preStandard = tape.layout == Layout::PreStandard;
    // The 0 sends Frame into its pre-standard branch. A container marked preStandard with layout
    // word 1 would be framed like a standard one.
    c.layoutWord = c.preStandard ? 0 : 1;
    if (encoding != Encoding::Plain) {
        // Both fields are filled whatever the layout, since Frame writes just the one that belongs
        // to the branch it takes.
        c.encodings = "application/zlib";
        c.compression = "RFC1950";
    }
    return c;
}

// The one block after a header or a file's data: a structure when it fits, else zeros.
Bytes OneBlock(const Container& container)
{
    Bytes framed = Frame(container);
    // BuildTape reserves exactly one block here when it computes file positions, so a structure
    // that needs more may not spill over. The fixed parts of a standard frame take 696 bytes, so
    // with blocks of 512 bytes the result is always zeros.
    if (framed.size() != container.blockSize)
        framed.assign(container.blockSize, 0);
    return framed;
}

// The block after a file's data: its footer as the file asks for it.
Bytes FileFooterBlock(const TapePlan& tape, const FileSpec& f)
{
    const std::string xml = "<FileFooter><FilePath>" + Escape(f.name) + "</FilePath><File name=\"" + Escape(f.name) +
                            "\" size=\"" + std::to_string(f.data.size()) + "\">" + f.footerXml +
                            "</File></FileFooter>";
    Bytes block = OneBlock(Structure(tape, "AXF_FILE_FOOTER", "FileFooter", xml));
    if (f.footer == FooterForm::Zeros) {
        std::fill(block.begin(), block.end(), 0);
    } else if (f.footer == FooterForm::Damaged) {
        // The frame stays; the document's root element is no longer XML.
        static const std::string root = "<FileFooter>";
        // The leading "<" keeps the search from stopping at the pre-standard label "FileFooter" in
        // the frame. The 11 bytes after that "<" are overwritten. A block that OneBlock already
        // zeroed has no match and stays as it is.
        const auto at = std::search(block.begin(), block.end(), root.begin(), root.end());
        if (at != block.end())
            std::fill(at + 1, at + static_cast<std::ptrdiff_t>(root.size()), BYTE{0xFF});
    }
    return block;
}

void Append(std::vector<Bytes>& records, const std::vector<Bytes>& more)
{
    records.insert(records.end(), more.begin(), more.end());
}

}  // namespace

// A 32-bit xorshift generator that gives the low byte of each state. The added 1 gives seed 0 the
// state 1, as a state of 0 would never change; that seed's first state is 0x42021 and its first
// byte 0x21. Changing a constant changes the contents of every file made with it.
Bytes Pattern(std::size_t count, std::uint32_t seed)
{
    Bytes out(count);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x);
    }
    return out;
}

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Compress(const Bytes& data, Encoding encoding)
{
    z_stream stream{};
    // For zlib, 15 is the largest window, and adding 16 asks for a gzip wrapper in place of the
    // zlib one.
    const int bits = encoding == Encoding::Gzip ? 31 : 15;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound covers the worst case for these settings, so a single deflate call with
    // Z_FINISH can take all the input and no output loop is needed. It has to be asked after
    // deflateInit2, whose settings it uses.
    Bytes out(deflateBound(&stream, data.size()) + 64);
    stream.next_in = const_cast<BYTE*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // The stream is released before the result is checked, so a throw does not leak it; total_out
    // has been read by then.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

ULONGLONG StandardPadding(ULONGLONG blockSize, ULONGLONG payload, ULONGLONG n1, ULONGLONG n2)
{
    if (blockSize == 0)
        return 0;
    // The 696 is the 120 fixed header bytes (32 + 4 + 8 + 64 + 2 + 2 + 8) plus the 576 of the
    // footer. A payload of 1000 bytes with n1 and n2 of 0 makes 1696, so a block of 65536 needs
    // 63840 bytes of padding. A change to the fields in Frame must change this sum too.
    const ULONGLONG rest = (payload + n1 + n2 + 696) % blockSize;
    return rest == 0 ? 0 : blockSize - rest;
}

Bytes Frame(const Container& c)
{
    Bytes out;
    // An overriding length goes into the length field and the padding sum, while the payload's
    // real bytes are still written. That is how a container can be made to lie about its payload.
    const ULONGLONG length = c.payloadLength.value_or(c.payload.size());
    PutText(out, c.label, 32);
    Put(out, c.layoutWord, 4);
    Put(out, c.blockSize, 8);
    out.resize(out.size() + 64, 0);
    ULONGLONG padding = 0;
    if (c.preStandard && c.layoutWord != 1) {
        Put(out, c.l, 2);
        out.resize(out.size() + 16, 0);
        PutText(out, c.compression, 8);
        Put(out, length, 8);
        if (c.blockSize != 0) {
            // Here 718 is the 142 header bytes of this branch (108 shared, then 2 + 16 + 8 + 8)
            // plus the 576 of the footer.
            const ULONGLONG rest = (length + c.l + 718) % c.blockSize;
            padding = rest == 0 ? 0 : c.blockSize - rest;
        }
    } else {
        Put(out, c.extension.size(), 2);
        out.insert(out.end(), c.extension.begin(), c.extension.end());
        Put(out, c.encodings.size(), 2);
        PutText(out, c.encodings, c.encodings.size());
        Put(out, length, 8);
        padding = StandardPadding(c.blockSize, length, c.extension.size(), c.encodings.size());
    }
    out.insert(out.end(), c.payload.begin(), c.payload.end());
    out.resize(out.size() + padding, 0);
    for (std::size_t i = 0; i < kFooterSize; ++i)
        out.push_back(static_cast<BYTE>("FOOTER"[i % 6]));
    // Does nothing when the padding already brought the footer to a block's end. It matters when
    // the declared length differs from the payload's, since the padding was then worked out for
    // another size.
    PadToBlocks(out, c.blockSize);
    return out;
}

// Empty input gives no records, so a file without data takes no data block and no record here can
// be mistaken for a tape mark. The block size must not be 0 for other input, or the loop would not
// advance.
std::vector<Bytes> Blocks(const Bytes& bytes, ULONGLONG blockSize)
{
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < bytes.size(); at += blockSize) {
        Bytes block(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + blockSize, bytes.size())));
        block.resize(blockSize, 0);
        out.push_back(std::move(block));
    }
    return out;
}

Bytes MakeVol1(const Vol1& label)
{
    // Starting from spaces leaves short fields space filled. The volume takes bytes 4 to 9 and the
    // identifier 24 to 36; the limits of 6 and 13 cut longer texts before they reach the next
    // field.
    Bytes out(80, ' ');
    std::copy_n("VOL1", 4, out.begin());
    std::copy_n(label.volume.begin(), std::min<std::size_t>(label.volume.size(), 6), out.begin() + 4);
    out[10] = static_cast<BYTE>(label.accessibility);
    std::copy_n(label.identifier.begin(), std::min<std::size_t>(label.identifier.size(), 13), out.begin() + 24);
    out[79] = static_cast<BYTE>(label.version);
    return out;
}

std::string MediumIdentifierXml(const TapePlan& tape)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediumIdentifier>\n";
    xml += "  <UUID>" + Escape(tape.uuid) + "</UUID>\n";
    // The volume and the prepared time go in unescaped, unlike the UUID, so they must already be
    // valid as XML text.
    xml += "  <MediumLabel>" + tape.vol1.volume + "</MediumLabel>\n";
    xml += "  <BlockSize>" + std::to_string(tape.blockSize) + "</BlockSize>\n";
    if (!tape.preparedTime.empty())
        xml += "  <PreparedTime>" + tape.preparedTime + "</PreparedTime>\n";
    xml += "  <MediumPreparer>\n    <EntityName>axf generator</EntityName>\n  </MediumPreparer>\n";
    xml += "  <Application><Name>generator</Name></Application>\n";
    xml += "</MediumIdentifier>\n";
    return xml;
}

// Serves both the object header and the object footer, and its fixed values make the two agree.
// There must be a position for each file. The index attribute is the place in the list passed in,
// so a reversed list is numbered afresh from 0.
std::string ObjectXml(const char* root, const std::vector<FileSpec>& files, const std::vector<ULONGLONG>& positions,
                      const std::string& extra)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) + ">\n";
    xml += "  <UUID>9d1e6c3a-7f20-4b8e-a1c5-0e4f2b7d9a63</UUID>\n";
    xml += "  <CreationTime>2021-06-01T12:00:00Z</CreationTime>\n";
    xml += "  <ObjectName>object</ObjectName>\n";
    xml += "  <ObjectIndexPosition>7</ObjectIndexPosition>\n";
    xml += extra;
    xml += "  <FileTree>\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileSpec& f = files[i];
        xml += "    <File name=\"" + Escape(f.name) + "\" index=\"" + std::to_string(i) + "\" size=\"" +
               std::to_string(f.declaredSize.value_or(f.data.size())) + "\" position=\"" + std::to_string(positions[i]) +
               "\" creation_time=\"2021-05-01T08:00:00Z\" last_modified_time=\"" + f.modified + "\" " +
               f.extraAttributes + (f.objectXml.empty() ? "/>\n" : ">" + f.objectXml + "</File>\n");
    }
    xml += "  </FileTree>\n</" + std::string(root) + ">\n";
    return xml;
}

TapeLayout BuildTape(const TapePlan& tape)
{
    TapeLayout layout;
    auto& records = layout.records;
    const ULONGLONG b = tape.blockSize;
    records.push_back(MakeVol1(tape.vol1));
    if (tape.markAfterLabel)
        records.emplace_back();
    const std::string identifier = tape.identifierXml.empty() ? MediumIdentifierXml(tape) : tape.identifierXml;
    if (tape.layout == Layout::Standard)
        Append(records, Blocks(Frame(Structure(tape, "AXF_MEDIUM_IDENTIFIER", "", identifier)), b));
    else
        Append(records, Blocks(ToBytes(identifier), b));  // bare XML
    if (tape.markAfterIdentifier)
        records.emplace_back();

    for (const ObjectSpec& object : tape.objects) {
        // Counts tape marks as well as blocks. With the default plan the label is 0, the marks are
        // 1 and 3, the identifier is 2 and the first header stands at 4.
        const ULONGLONG h = records.size();
        layout.objectHeaders.push_back(h);
        // The header holds the files' positions, which follow its own length.
        std::vector<ULONGLONG> positions(object.files.size());
        Bytes header;
        // The first guess is one header block plus the payload start block. Each round computes
        // positions from the guess, frames the header and counts its real blocks; a different
        // count means another round, because new positions can change the header's length.
        ULONGLONG headerBlocks = 2;
        for (int round = 0; round < 8; ++round) {
            ULONGLONG at = headerBlocks;
            for (std::size_t i = 0; i < object.files.size(); ++i) {
                positions[i] = at;
                // Data blocks rounded up, plus one for the file footer. With blocks of 65536 and a
                // header of one block, a file of 65537 bytes stands at 2 and the next at 5.
                // Positions are relative to the object's header, and follow the real data rather
                // than any declared size.
                at += (object.files[i].data.size() + b - 1) / b + 1;
            }
            std::vector<FileSpec> headerFiles = object.files;
            if (object.headerSizeFile < headerFiles.size()) {
                FileSpec& wrong = headerFiles[object.headerSizeFile];
                wrong.declaredSize = wrong.data.size() + object.headerSizeDelta;
            }
            Container c = Structure(tape, "AXF_OBJECT_HEADER", "ObjectHeader",
                                    ObjectXml("ObjectHeader", headerFiles, positions, object.headerExtra),
                                    object.headerEncoding);
            // The frame is filled to its own block size first and then to the tape's, because
            // positions and records count in tape blocks.
            c.blockSize = object.headerBlockSize.value_or(b);
            header = Frame(c);
            PadToBlocks(header, b);
            const ULONGLONG blocks = header.size() / b + 1;
            if (blocks == headerBlocks)
                break;
            headerBlocks = blocks;
        }
        Append(records, Blocks(header, b));
        Container start = Structure(tape, "AXF_OBJECT_FILE_PAYLOAD_START", "ObjectFilePayloadStart", "");
        records.push_back(OneBlock(start));

        bool spanned = false;
        for (std::size_t i = 0; i < object.files.size() && !spanned; ++i) {
            const FileSpec& f = object.files[i];
            // Comparing an empty optional with i gives false, so an object without a spanned file
            // goes through the whole list. At the spanned file the loop ends after its first
            // spannedBytes bytes, which must not exceed its data, and no file footer follows.
            spanned = object.spannedFile == i;
            const Bytes data = spanned ? Bytes(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(
                                                                                     object.spannedBytes))
                                       : f.data;
            layout.files.push_back(PlacedFile{f.name, h + positions[i], data});
            Append(records, Blocks(data, b));
            if (!spanned)
                records.push_back(FileFooterBlock(tape, f));
        }
        if (spanned) {
            const FileSpec& f = object.files[*object.spannedFile];
            const std::string xml = "<ObjectFragmentFooter>\n  <FragmentNumber>1</FragmentNumber>\n"
                                    "  <SpannedFileIndex>" +
                                    std::to_string(*object.spannedFile) +
                                    "</SpannedFileIndex>\n  <SpannedFileOffset>" +
                                    std::to_string(object.spannedBytes) + "</SpannedFileOffset>\n  <FilePath>" +
                                    Escape(f.name) +
                                    "</FilePath>\n  <PreviousObjectIndexPosition>3</PreviousObjectIndexPosition>\n"
                                    "</ObjectFragmentFooter>\n";
            Append(records, Blocks(Frame(Structure(tape, "AXF_OBJECT_FRAGMENT_FOOTER", "ObjectFragmentFooter", xml)), b));
            // Leaves the loop over objects: a spanned object gets no object footer, and objects
            // after it in the plan are not written. The end mark below still is.
            break;
        }
        std::vector<FileSpec> footerFiles = object.files;
        std::vector<ULONGLONG> footerPositions = positions;
        if (!footerFiles.empty()) {
            // Set even when the delta is 0, so a declared size given for the first file does not
            // reach the footer.
            footerFiles[0].declaredSize = footerFiles[0].data.size() + static_cast<ULONGLONG>(object.footerSizeDelta);
            footerPositions[0] += object.footerPositionDelta;
        }
        // Both lists are reversed together so that each file keeps its own position. The deltas
        // were applied before, so they stay with the file that was first.
        if (object.reorderFooter) {
            std::reverse(footerFiles.begin(), footerFiles.end());
            std::reverse(footerPositions.begin(), footerPositions.end());
        }
        const Bytes footer = Frame(Structure(tape, "AXF_OBJECT_FOOTER", "ObjectFooter",
                                             ObjectXml("ObjectFooter", footerFiles, footerPositions)));
        // The zeros take as many blocks as the footer would, so the objects that follow stand
        // where they would on an undamaged tape.
        if (object.dropFooter)
            Append(records, Blocks(Bytes(footer.size(), 0), b));
        else
            Append(records, Blocks(footer, b));
    }
    if (tape.markAtEnd)
        records.emplace_back();
    return layout;
}

void WriteSimh(const std::string& path, const std::vector<Bytes>& records, const std::vector<std::size_t>& bad)
{
    CSimhImageWriter writer;
    bool ok = writer.Create(path);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Bytes& record = records[i];
        // Tested before the bad list, so a tape mark stays a mark even if its index is listed.
        // Indexes in that list count the marks too.
        if (record.empty())
            ok = ok && writer.WriteTapeMark();
        else if (std::find(bad.begin(), bad.end(), i) != bad.end())
            ok = ok && writer.WriteBadRecord(record.data(), record.size());
        else
            ok = ok && writer.WriteRecord(record.data(), record.size());
    }
    // Close comes first in the expression so that it runs even after a failed write, and its own
    // failure counts as well.
    ok = writer.Close() && ok;
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}

TapeLayout WriteTape(const std::string& path, const TapePlan& tape)
{
    TapeLayout layout = BuildTape(tape);
    WriteSimh(path, layout.records);
    return layout;
}

}  // namespace axftest
