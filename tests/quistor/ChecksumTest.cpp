// The checksums a restore computes, against the published test vectors (the FIPS
// 180 and RFC 1321 messages), given whole and in uneven pieces; and the recorded
// values the reader accepts.
#include <gtest/gtest.h>

#include <string>

#include "AXFChecksum.h"

using namespace axf;

namespace {

// Feeds the message to the checksum in consecutive pieces and returns the digest as hex text. The
// last piece is cut to what remains: 1,000,000 bytes in pieces of 63 make 15,873 full updates and
// one of a single byte. An empty message makes no update at all, so its digest is that of a fresh
// sum. The piece size must not be 0, or the loop would never advance.
std::string Hex(ChecksumMethod method, const std::string& message, std::size_t piece)
{
    CChecksum sum(method);
    const auto* bytes = reinterpret_cast<const BYTE*>(message.data());
    for (std::size_t at = 0; at < message.size(); at += piece)
        sum.Update(bytes + at, std::min(piece, message.size() - at));
    // Hex digits are ASCII, so copying the text character by character into a std::string loses
    // nothing.
    const CString text = ChecksumText(sum.Digest());
    return std::string(text.view().begin(), text.view().end());
}

TEST(AXFChecksum, MatchesThePublishedVectors)
{
    const struct {
        std::string message;
        const char* md5;
        const char* sha1;
        const char* sha256;
        const char* crc32;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "00000000"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "352441c2"},
        // 56 bytes: the length no longer fits in the message's last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "171a3f5f"},
        {"123456789", "25f9e794323b453885f5181f1b624d0b", "f7c3bc1d808e04732adf679965ccc34ca7ae3441",
         "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225", "cbf43926"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", "dc25bfbc"},
    };
    for (const auto& row : rows) {
        // MD5, SHA-1 and SHA-256 work on 64-byte blocks: pieces of 63 leave the first block one
        // byte short, pieces of 65 carry one byte into the next. Only the longest message is split
        // by these two sizes; the others fit in one piece of either.
        for (std::size_t piece : {std::size_t{1000000}, std::size_t{1}, std::size_t{63}, std::size_t{65}}) {
            SCOPED_TRACE(std::to_string(row.message.size()) + " bytes in pieces of " + std::to_string(piece));
            EXPECT_EQ(Hex(ChecksumMethod::Md5, row.message, piece), row.md5);
            EXPECT_EQ(Hex(ChecksumMethod::Sha1, row.message, piece), row.sha1);
            EXPECT_EQ(Hex(ChecksumMethod::Sha256, row.message, piece), row.sha256);
            EXPECT_EQ(Hex(ChecksumMethod::Crc32, row.message, piece), row.crc32);
        }
    }
}

TEST(AXFChecksum, ReadsTheMethodsAndValuesAsWritten)
{
    // Case, hyphens and underscores do not matter in a method's name; a name not supported, or
    // none, gives Unknown rather than a near match.
    EXPECT_EQ(ChecksumMethodOf(u"md5"), ChecksumMethod::Md5);
    EXPECT_EQ(ChecksumMethodOf(u"SHA-1"), ChecksumMethod::Sha1);
    EXPECT_EQ(ChecksumMethodOf(u"sha_256"), ChecksumMethod::Sha256);
    EXPECT_EQ(ChecksumMethodOf(u"CRC-32"), ChecksumMethod::Crc32);
    EXPECT_EQ(ChecksumMethodOf(u"SHA-512"), ChecksumMethod::Unknown);
    EXPECT_EQ(ChecksumMethodOf(u""), ChecksumMethod::Unknown);

    // A value must fit its method: 31 digits or a "g" are refused for MD5, and 32 digits for
    // SHA-1, which needs 40. CRC-32 may lack leading zeros, so "1a3f5f" reads as 001a3f5f, but
    // nine digits exceed its 32 bits.
    const struct {
        ChecksumMethod method;
        const char16_t* text;
        const char* digest;  // nullptr: refused
    } rows[] = {
        {ChecksumMethod::Md5, u" 900150983CD24FB0D6963F7D28E17F72\n", "900150983cd24fb0d6963f7d28e17f72"},
        {ChecksumMethod::Md5, u"kAFQmDzST7DWlj99KOF/cg==", "900150983cd24fb0d6963f7d28e17f72"},
        {ChecksumMethod::Md5, u"900150983cd24fb0d6963f7d28e17f7", nullptr},
        {ChecksumMethod::Md5, u"900150983cd24fb0d6963f7d28e17f7g", nullptr},
        {ChecksumMethod::Sha1, u"900150983cd24fb0d6963f7d28e17f72", nullptr},
        {ChecksumMethod::Crc32, u"0x352441C2", "352441c2"},
        {ChecksumMethod::Crc32, u"1a3f5f", "001a3f5f"},
        {ChecksumMethod::Crc32, u"123456789", nullptr},
        {ChecksumMethod::Crc32, u"", nullptr},
    };
    for (const auto& row : rows) {
        // A new vector for each row, so that no bytes of an earlier value can pass for this one's.
        std::vector<BYTE> digest;
        const bool read = ReadChecksumValue(row.method, CString(row.text), digest);
        EXPECT_EQ(read, row.digest != nullptr) << CString(row.text).view().size();
        // A refused row has no digest text to compare with, and a null pointer must not reach the
        // string comparison; a value wrongly accepted has already failed the check above.
        if (read && row.digest) {
            const CString text = ChecksumText(digest);
            EXPECT_EQ(std::string(text.view().begin(), text.view().end()), row.digest);
        }
    }
}

}  // namespace
