// Paper sizes: the built-in table and its lookups, margins, the JSON form.
#include <gtest/gtest.h>

#include "data/data_test_support.h"
#include "data/json_util.h"
#include "data/media.h"

using pressbridge::model::margins;
using pressbridge::model::media;
using pressbridge::model::media_list;
using pressbridge::model::media_ptr;
using pbtest::parse;
using pbtest::write;

namespace {

// Checks the paper sizes in three layers: the built-in table with its shared entries, the default
// list made of copies that carry margins, and the JSON form of a single size. Lookups return the
// shared entries themselves, so the tests copy an entry before changing it. The table is built on
// first use, and the first test relies on reaching it through a lookup before anything else has.
TEST(Media, TheBuiltInTableHoldsElevenSizesBuiltOnce)
{
    // Looked up before anything built it: the lookup builds it.
    media_ptr letter = media::mediaBySize(21590, 27940);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->name, "na_letter_8.5x11in");
    EXPECT_EQ(media::count(), 11);
    // Asked twice, because a table filled again on the second call would hold 22.
    EXPECT_EQ(media::count(), 11);

    // Width and height are in hundredths of a millimetre, with fractions cut off: 4.125 inches *
    // 25.4 is 104.775 mm, which gives 10477. The position in the table is also the type.
    struct {
        const char* name;
        const char* displayName;
        int klass, width, height;
    } expected[] = {
        {"iso_a4_210x297mm", "A4", 0, 21000, 29700},
        {"iso_a5_148x210mm", "A5", 1, 14800, 21000},
        {"iso_a6_105x148mm", "A6", 1, 10500, 14800},
        {"iso_dl_110x220mm", "DL", 2, 11000, 22000},
        {"na_legal_8.5x14in", "Legal", 0, 21590, 35560},
        {"na_letter_8.5x11in", "Letter", 0, 21590, 27940},
        {"na_number-10_4.125x9.5in", "#10 (Envelope)", 2, 10477, 24130},
        {"na_index-3x5_3x5in", "3x5 (Photo)", 1, 7620, 12700},
        {"oe_photo-l_3.5x5in", "L (Photo)", 1, 8890, 12700},
        {"na_index-4x6_4x6in", "4x6 (Photo)", 1, 10160, 15240},
        {"na_5x7_5x7in", "5x7 (Photo)", 1, 12700, 17780},
    };
    for (int i = 0; i < 11; ++i) {
        media_ptr m = media::mediaAt(i);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->type, i);
        EXPECT_EQ(m->name, expected[i].name);
        EXPECT_EQ(m->displayName, expected[i].displayName);
        EXPECT_EQ(m->klass, expected[i].klass) << m->name;
        EXPECT_EQ(m->width, expected[i].width) << m->name;
        EXPECT_EQ(m->height, expected[i].height) << m->name;
        EXPECT_TRUE(m->margins.empty());
        EXPECT_TRUE(m->enabled);
        // Lookups give the shared entries themselves.
        EXPECT_TRUE(media::mediaByType(i) == m);
    }
    // An index outside 0 to 10 gives a null pointer.
    EXPECT_FALSE(media::mediaAt(11));
    EXPECT_FALSE(media::mediaAt(-1));
}

TEST(Media, LookupsMatchExactly)
{
    // There is no tolerance and no turning of the page. 10478, the rounded width of the #10
    // envelope, finds nothing because the table holds the cut value 10477.
    struct {
        int width, height;
        const char* name;   // null: no match
    } bySize[] = {
        {21590, 27940, "na_letter_8.5x11in"},
        {21590, 27900, nullptr},
        {27940, 21590, nullptr},   // landscape is another size
        {10477, 24130, "na_number-10_4.125x9.5in"},
        {10478, 24130, nullptr},
        {0, 0, nullptr},
    };
    for (const auto& c : bySize) {
        media_ptr m = media::mediaBySize(c.width, c.height);
        if (c.name) {
            ASSERT_TRUE(m) << c.width << "x" << c.height;
            EXPECT_EQ(m->name, c.name);
        } else {
            EXPECT_FALSE(m) << c.width << "x" << c.height;
        }
    }
    EXPECT_FALSE(media::mediaByType(11));
    EXPECT_FALSE(media::mediaByType(-1));

    media_list empty;
    EXPECT_FALSE(media::findBySize(empty, 21000, 29700));
    EXPECT_FALSE(media::findByType(empty, 0));

    // Over a list of its own: the first entry that matches.
    media_ptr one(new media("one", "One", 0, 3, 100, 200));
    media_ptr two(new media("two", "Two", 0, 3, 100, 200));
    // Both entries share size and type, so only their order decides which one is found.
    media_list list{one, two};
    EXPECT_TRUE(media::findBySize(list, 100, 200) == one);
    EXPECT_TRUE(media::findByType(list, 3) == one);
    // The search compares the type member and not the position: an entry stands at index 0, but
    // its type is 3.
    EXPECT_FALSE(media::findByType(list, 0));
}

TEST(Media, ACopyIsEnabledAndKeepsEverythingElse)
{
    media source("x", "X", 2, 7, 123, 456);
    source.margins.push_back({"m", 1, 2, 3, 4});
    // The one member that is not carried over: a copy of a disabled size comes out enabled.
    source.enabled = false;
    media copy(source);
    EXPECT_TRUE(copy.enabled);
    EXPECT_EQ(copy.name, "x");
    EXPECT_EQ(copy.displayName, "X");
    EXPECT_EQ(copy.klass, 2);
    EXPECT_EQ(copy.type, 7);
    EXPECT_EQ(copy.width, 123);
    EXPECT_EQ(copy.height, 456);
    ASSERT_EQ(copy.margins.size(), 1u);
    EXPECT_EQ(copy.margins[0].name, "m");
    EXPECT_EQ(copy.margins[0].bottom, 4);
    // A copy is a new object of its own.
    EXPECT_EQ(copy.refCount, 0);
}

TEST(Media, MarginsLookups)
{
    media m("x", "X", 0, 0, 1, 1);
    m.margins.push_back({"first", 1, 2, 3, 4});
    m.margins.push_back({"second", 5, 6, 7, 8});
    // The same edges as the second entry, so the lookup has to stop at the first match.
    m.margins.push_back({"third", 5, 6, 7, 8});

    margins out{"untouched", 9, 9, 9, 9};
    EXPECT_TRUE(media::findMargins(m, 5, 6, 7, 8, out));
    EXPECT_EQ(out.name, "second");
    EXPECT_EQ(out.left, 5);
    EXPECT_EQ(out.bottom, 8);

    margins none{"untouched", 9, 9, 9, 9};
    EXPECT_FALSE(media::findMargins(m, 5, 6, 7, 9, none));
    // A failed lookup leaves the caller's margins as they were, so the result must be tested
    // before they are used.
    EXPECT_EQ(none.name, "untouched");
    EXPECT_EQ(none.left, 9);
    // A null media counts as one without margins.
    EXPECT_FALSE(media::findMargins(media_ptr(), 1, 2, 3, 4, none));

    // The default is simply the first entry, so the order in which margins are added matters.
    EXPECT_EQ(media::defaultMargins(m).name, "first");
    media bare;
    margins zero = media::defaultMargins(bare);
    EXPECT_EQ(zero.name, "");
    // Without entries, or without a media, the result is unnamed and has zero on all edges.
    EXPECT_EQ(zero.left + zero.top + zero.right + zero.bottom, 0);
    EXPECT_EQ(media::defaultMargins(media_ptr()).name, "");
}

TEST(Media, TheDefaultListHasOneMarginsEntryPerSize)
{
    const media_list& list = media::defaultMedia();
    ASSERT_EQ(list.size(), 11u);
    // The same address and length on later calls: the list is built once and then shared.
    EXPECT_EQ(&media::defaultMedia(), &list);
    EXPECT_EQ(media::defaultMedia().size(), 11u);
    for (size_t i = 0; i < list.size(); ++i) {
        const media_ptr& m = list[i];
        EXPECT_TRUE(m->enabled);
        EXPECT_EQ(m->type, static_cast<int>(i));
        // Copies, not the table's entries.
        EXPECT_FALSE(media::mediaAt(static_cast<int>(i)) == m);
        ASSERT_EQ(m->margins.size(), 1u) << m->name;
        // 635 is 6.35 mm, a quarter of an inch. Type 1, the A5 entry, is the exception with no
        // margins at all.
        int edge = m->type == 1 ? 0 : 635;
        const margins& e = m->margins[0];
        EXPECT_EQ(e.name, "");
        EXPECT_EQ(e.left, edge) << m->name;
        EXPECT_EQ(e.top, edge) << m->name;
        EXPECT_EQ(e.right, edge) << m->name;
        EXPECT_EQ(e.bottom, edge) << m->name;
    }
    // The table itself stays without margins.
    EXPECT_TRUE(media::mediaAt(0)->margins.empty());
}

TEST(Media, JSONForm)
{
    // A margins array counts its elements even when one is empty, so the third case gives 2, while
    // an object in place of the array gives 0. Numbers are cut, 2.9 to 2, and text or an array in
    // place of a number gives 0.
    struct {
        const char* what;
        const char* json;
        std::string name, displayName;
        int klass, type, width, height;
        size_t margins;
        bool enabled;
    } cases[] = {
        {"empty object", "{}", "", "", 0, 0, 0, 0, 0, false},
        {"name only", R"({"name":"iso_a4_210x297mm"})", "iso_a4_210x297mm", "", 0, 0, 0, 0, 0, false},
        {"every member",
         R"({"name":"n","displayName":"d","klass":2,"type":3,"width":10,"height":20,
             "margins":[{"name":"a","left":1,"top":2,"right":3,"bottom":4},{}],"enabled":true})",
         "n", "d", 2, 3, 10, 20, 2, true},
        {"converted types", R"({"name":5,"displayName":true,"klass":2.9,"type":true,"width":"wide",
             "height":[1],"margins":{"name":"x"},"enabled":1})",
         "5", "true", 2, 1, 0, 0, 0, true},
        {"not an object", "[1,2]", "", "", 0, 0, 0, 0, 0, false},
        {"null members", R"({"name":null,"width":null,"enabled":null})", "", "", 0, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Starts with every member filled, so a value that fromJSON fails to reset shows up as a
        // leftover.
        media m("old", "Old", 1, 1, 1, 1);
        m.margins.push_back({"stale", 1, 1, 1, 1});
        m.fromJSON(parse(c.json));
        EXPECT_EQ(m.name, c.name) << c.what;
        EXPECT_EQ(m.displayName, c.displayName) << c.what;
        EXPECT_EQ(m.klass, c.klass) << c.what;
        EXPECT_EQ(m.type, c.type) << c.what;
        EXPECT_EQ(m.width, c.width) << c.what;
        EXPECT_EQ(m.height, c.height) << c.what;
        EXPECT_EQ(m.margins.size(), c.margins) << c.what;
        EXPECT_EQ(m.enabled, c.enabled) << c.what;
    }

    // The written form, keys in byte order, and back.
    media a4(*media::mediaAt(0));
    // Added to a copy; the shared entry has to stay without margins for the other tests.
    a4.margins.push_back({"9", 1, 2, 3, 4});
    std::string text = write(a4);
    EXPECT_EQ(text,
              "{\"displayName\":\"A4\",\"enabled\":true,\"height\":29700,\"klass\":0,"
              "\"margins\":[{\"bottom\":4,\"left\":1,\"name\":\"9\",\"right\":3,\"top\":2}],"
              "\"name\":\"iso_a4_210x297mm\",\"type\":0,\"width\":21000}\n");
    media back;
    back.fromJSON(parse(text));
    // Writing what was read gives the same text again, so no member is lost in either direction.
    EXPECT_EQ(write(back), text);

    // Without margins there is no "margins" key.
    EXPECT_FALSE(media::mediaAt(1)->asJSON().isMember("margins"));
}

} // namespace
