// Generated AXF and pre-AXF tapes through the real program: catalogue, list and
// restore, every file compared with the generator's source.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "AXFTapeWriter.h"
#include "PallockTestSupport.h"

using namespace pallocktest;
using namespace axftest;

namespace {

class QuistorRoundTrip : public ::testing::Test {
protected:
    std::string Tape(const TapeSpec& spec, const std::string& name = "t.tap")
    {
        m_layout = WriteTape(m_dir.Path(name), spec);
        return m_dir.Path(name);
    }

    // Restores everything and expects each placed file back byte for byte.
    void ExpectRestored(const std::string& tape)
    {
        const Result r = m_qz({"restore", tape, "--to", m_dir.Path("out")});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto restored = RegularFiles(m_dir.Path("out"));
        std::map<std::string, axftest::Bytes> expected;
        for (const PlacedFile& f : m_layout.files)
            expected[f.name] = f.data;
        ASSERT_EQ(restored.size(), expected.size());
        for (const auto& [name, data] : expected) {
            auto it = restored.find(name);
            ASSERT_NE(it, restored.end()) << name;
            EXPECT_TRUE(it->second.bytes == data) << name;
        }
    }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
    TapeLayout m_layout;
};

TEST_F(QuistorRoundTrip, CataloguesAndRestoresAPlainTape)
{
    TapeSpec spec;
    ObjectSpec object;
    object.files = {{"docs/readme.txt", ToBytes("hello AXF\n")},
                    {"media/clip.bin", Pattern(200000, 1)},
                    {"empty", {}},
                    {"aligned.bin", Pattern(131072, 2)}};
    spec.objects = {object};
    const std::string tape = Tape(spec);

    const Result recognised = m_qz({"recognise", tape});
    ASSERT_EQ(recognised.code, 0) << recognised.err;
    EXPECT_EQ(recognised.out.substr(0, 4), "AXF\t") << recognised.out;
    const Result catalogued = m_qz({"catalogue", tape});
    ASSERT_EQ(catalogued.code, 0) << catalogued.err;
    const auto names = ListedNames(m_qz({"list", tape}).out);
    EXPECT_EQ(names, (std::multiset<std::string>{"docs", "docs/readme.txt", "media", "media/clip.bin", "empty",
                                                 "aligned.bin"}));
    ExpectRestored(tape);
}

}  // namespace
