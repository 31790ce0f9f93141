// The printer model: its JSON form, setters and merge, and how it saves
// itself into a real database file.
#include <gtest/gtest.h>

#include "core/log.h"
#include "data/data_test_support.h"
#include "data/database_sqlite.h"
#include "data/json_util.h"
#include "data/printer.h"

using pressbridge::smart_ptr;
using pressbridge::ustring;
using pressbridge::database::manager;
using pressbridge::model::media;
using pressbridge::model::media_ptr;
using pressbridge::model::printer;
using pressbridge::model::printer_ptr;
using call = pbtest::recorder::call;
using pbtest::parse;
using pbtest::write;

namespace {

// The tests below first run the printer model in memory: its JSON form, setters, accessors and
// merge. The PrinterStore tests then send printers through save, remove and release into a real
// database, and read them back with findByOID. There a recorder writes down what the database
// manager reports, so an empty log means that no write was reported. This reference is set up with
// the other statics, and the call is made for its effect, as nothing below reads the variable.
const pbtest::folders& folders = pbtest::useTemporaryFolders();

// The two overloads turn a deque or a list into a vector, so that either can be compared with a
// literal. Order and duplicates are kept and therefore count in the comparison.
std::vector<std::string> list(const std::deque<std::string>& d) { return {d.begin(), d.end()}; }
std::vector<std::string> list(const std::list<std::string>& l) { return {l.begin(), l.end()}; }

// A printer with every member away from its default.
printer_ptr fullPrinter()
{
    // The printer comes back with modified set, because the setters mark it. The members assigned
    // directly do not mark anything. A test that looks at modified has to clear it first.
    printer_ptr p(new printer());
    p->uuid = "8c0e5a7e-1c1f-4a55-9d43-0a0b0c0d0e0f";
    p->setName(ustring(L"HP O'Brien \u00e9"));
    p->setDisplayName("\xee\x85\x8eHP @ host");
    p->setLocation(ustring(L"Room 1"));
    p->setMake(ustring(L"HP"));
    p->setModel(ustring(L"LaserJet"));
    // 9 is 8 + 1, so bit 0 is set along with a higher bit, while duplex below is 8 and has bit 0
    // clear. UpdateMergesTheOtherPrinter depends on telling bit 0 from the rest.
    p->color = 9;
    p->landscape = 1;
    p->duplex = 8;
    p->copy = 1;
    p->formats = {"application/pdf", "image/urf", "image/pwg-raster"};
    // The printer gets its own copies of the entries. The margin added below, and the enabled
    // flags that DefaultPaper clears, would otherwise change the entries that mediaAt hands to
    // other tests.
    p->media.push_back(media_ptr(new media(*media::mediaAt(0))));
    p->media.push_back(media_ptr(new media(*media::mediaAt(5))));
    p->media[1]->margins.push_back({"1", 10, 20, 30, 40});
    p->setDirectory(ustring(L"/srv/in"));
    p->state = 5;
    p->reasons = 0x42;
    p->action = 2;
    p->setActionParam(ustring(L"HP O'Brien \u00e9"));
    p->enabled = false;
    p->acl = {"alice", "bob"};
    p->autoCreated = true;
    p->setOwner(ustring(L"desk"));
    p->exists = false;
    // This names the second paper, not the first, so that DefaultPaper can tell the named default
    // from the fallback to the first one.
    p->defaultMedia = "na_letter_8.5x11in";
    return p;
}

// Two printers count as the same when their JSON text is the same. What the JSON leaves out, such
// as oid and modified, is not compared.
void expectSame(printer& a, printer& b)
{
    EXPECT_EQ(write(a), write(b));
}

TEST(PrinterJSON, ANewPrinterHasTheMemberDefaults)
{
    printer p;
    EXPECT_EQ(p.oid, 0);
    EXPECT_EQ(p.uuid, "");
    EXPECT_FALSE(p.modified);
    EXPECT_TRUE(p.enabled);
    EXPECT_TRUE(p.exists);
    EXPECT_FALSE(p.autoCreated);
    // The constructor's defaults are not those of fromJSON: a new printer has state 3 and is
    // enabled, while one read from "{}" has state 0 and is disabled.
    EXPECT_EQ(p.state, 3);
    EXPECT_TRUE(p.formats.empty());
    Json::Value json = p.asJSON();
    // Empty lists are left out and not written as []. This matters for formats: an empty array
    // read back gains two formats, a missing one gains none.
    EXPECT_FALSE(json.isMember("formats"));
    EXPECT_FALSE(json.isMember("media"));
    EXPECT_FALSE(json.isMember("acl"));
    // Comparing the whole text also catches a member that is added or renamed. An empty
    // defaultMedia is left out like the empty lists, and oid and modified are not part of the
    // JSON.
    EXPECT_EQ(pressbridge::model::json::write(json),
              "{\"action\":0,\"actionParam\":\"\",\"autoCreated\":false,\"color\":0,\"copy\":0,"
              "\"directory\":\"\",\"displayName\":\"\",\"duplex\":0,\"enabled\":true,\"exists\":true,"
              "\"landscape\":0,\"location\":\"\",\"make\":\"\",\"model\":\"\",\"name\":\"\",\"owner\":\"\","
              "\"reasons\":0,\"state\":3,\"uuid\":\"\"}\n");
}

TEST(PrinterJSON, EveryMemberRoundTrips)
{
    printer_ptr p = fullPrinter();
    Json::Value json = p->asJSON();
    EXPECT_EQ(json["name"].asString(), "HP O'Brien \xc3\xa9");
    EXPECT_EQ(json["color"].asInt(), 9);
    EXPECT_EQ(json["media"].size(), 2u);
    EXPECT_EQ(json["acl"][1].asString(), "bob");
    EXPECT_EQ(json["defaultMedia"].asString(), "na_letter_8.5x11in");

    printer back;
    // The value goes through text and the parser, not straight from asJSON to fromJSON, so
    // escaping and number forms are tested too.
    back.fromJSON(parse(pressbridge::model::json::write(json)));
    expectSame(*p, back);
    EXPECT_EQ(back.name.wide, L"HP O'Brien \u00e9");
    EXPECT_EQ(list(back.formats), (std::vector<std::string>{"application/pdf", "image/urf", "image/pwg-raster"}));
    ASSERT_EQ(back.media.size(), 2u);
    EXPECT_EQ(back.media[1]->margins[0].bottom, 40);
    // Reading is not a change. If fromJSON set modified, a printer loaded from its row would be
    // written again on release.
    EXPECT_FALSE(back.modified);
}

TEST(PrinterJSON, MissingAndMistypedMembers)
{
    // The columns after json are the expected members. When formats is an array, image/pwg-raster
    // and image/urf are appended unless already there: ["image/urf", "application/pdf",
    // "application/pdf"] gains only image/pwg-raster, at the end. Booleans take any nonzero number
    // as true, so 0.5 gives true; 4.8 is cut to 4; 9999999999 does not fit an int and gives 0.
    // Without a usable value, exists falls back to true but enabled to false.
    struct {
        const char* what;
        const char* json;
        std::vector<std::string> formats;
        bool enabled, exists, autoCreated;
        int color, state;
        std::string name;
        std::vector<std::string> acl;
    } cases[] = {
        {"empty object", "{}", {}, false, true, false, 0, 0, "", {}},
        {"empty formats", R"({"formats":[]})", {"image/pwg-raster", "image/urf"}, false, true, false, 0, 0, "", {}},
        {"formats keep order and duplicates",
         R"({"formats":["image/urf","application/pdf","application/pdf"]})",
         {"image/urf", "application/pdf", "application/pdf", "image/pwg-raster"}, false, true, false, 0, 0, "", {}},
        {"formats not an array", R"({"formats":"image/urf"})", {}, false, true, false, 0, 0, "", {}},
        {"format entries converted or skipped", R"({"formats":[7,{"x":1},"a"]})",
         {"7", "a", "image/pwg-raster", "image/urf"}, false, true, false, 0, 0, "", {}},
        {"booleans from numbers", R"({"enabled":2,"exists":0,"autoCreated":0.5})", {}, true, false, true, 0, 0, "", {}},
        {"integers from booleans and reals", R"({"color":true,"state":4.8})", {}, false, true, false, 1, 4, "", {}},
        {"refused conversions keep the defaults",
         R"({"enabled":"yes","exists":[],"color":"9","state":{},"name":{"a":1},"acl":"alice"})", {}, false, true,
         false, 0, 0, "", {}},
        {"numbers as text", R"({"name":12,"acl":["a",3,true]})", {}, false, true, false, 0, 0, "12",
         {"a", "3", "true"}},
        {"integer out of range", R"({"state":9999999999})", {}, false, true, false, 0, 0, "", {}},
        {"not an object", "[1]", {}, false, true, false, 0, 0, "", {}},
    };
    for (const auto& c : cases) {
        printer p;
        // The old entries must be gone after the read, even when the JSON has no such member:
        // fromJSON replaces the lists and does not add to them.
        p.acl = {"stale"};
        p.formats = {"stale"};
        p.fromJSON(parse(c.json));
        EXPECT_EQ(list(p.formats), c.formats) << c.what;
        EXPECT_EQ(p.enabled, c.enabled) << c.what;
        EXPECT_EQ(p.exists, c.exists) << c.what;
        EXPECT_EQ(p.autoCreated, c.autoCreated) << c.what;
        EXPECT_EQ(p.color, c.color) << c.what;
        EXPECT_EQ(p.state, c.state) << c.what;
        EXPECT_EQ(p.name.utf8(), c.name) << c.what;
        EXPECT_EQ(list(p.acl), c.acl) << c.what;
        EXPECT_TRUE(p.media.empty()) << c.what;
        EXPECT_FALSE(p.modified) << c.what;
    }

    // A printer without formats writes none, so it reads back without any.
    printer none;
    printer back;
    back.fromJSON(none.asJSON());
    EXPECT_TRUE(back.formats.empty());

    // The same acl read twice is held once.
    printer twice;
    Json::Value acl = parse(R"({"acl":["a"]})");
    twice.fromJSON(acl);
    twice.fromJSON(acl);
    EXPECT_EQ(list(twice.acl), std::vector<std::string>{"a"});
    twice.fromJSON(parse("{}"));
    EXPECT_TRUE(twice.acl.empty());
}

TEST(Printer, SettersMarkOnlyChanges)
{
    printer p;
    p.setName(ustring(L"Office"));
    EXPECT_TRUE(p.modified);
    p.modified = false;
    // The same text built from a narrow string is no change, so setters compare content and not
    // where it came from. The next call shows that the comparison is case-sensitive.
    p.setName(ustring("Office"));
    EXPECT_FALSE(p.modified);
    p.setName(ustring(L"office"));
    EXPECT_TRUE(p.modified);
    EXPECT_EQ(p.name.utf8(), std::string("office"));

    using setter = void (printer::*)(const ustring&);
    for (setter s : {&printer::setOwner, &printer::setLocation, &printer::setMake, &printer::setModel,
                     &printer::setActionParam, &printer::setDirectory}) {
        // A new printer for each setter makes sure that modified comes from the setter under test.
        // Empty text equals the initial value, so the first call must leave it unmarked.
        printer q;
        (q.*s)(ustring(L""));
        EXPECT_FALSE(q.modified);
        (q.*s)(ustring(L"x"));
        EXPECT_TRUE(q.modified);
        q.modified = false;
        (q.*s)(ustring(L"x"));
        EXPECT_FALSE(q.modified);
    }
    printer d;
    d.setDisplayName("");
    EXPECT_FALSE(d.modified);
    d.setDisplayName("A");
    EXPECT_TRUE(d.modified);
}

TEST(Printer, FormatsAndMediaAccessors)
{
    printer_ptr p = fullPrinter();
    EXPECT_TRUE(p->hasFormat("image/urf"));
    EXPECT_FALSE(p->hasFormat("IMAGE/URF"));
    EXPECT_FALSE(p->hasFormat("image/jpeg"));
    EXPECT_EQ(p->formatAt(1), "image/urf");
    EXPECT_TRUE(p->mediaAt(1) == p->media[1]);
    // Sizes are in hundredths of a millimetre, so 210 x 297 mm is 21000 x 29700. The match is
    // exact: 21001 finds nothing and gives a null pointer.
    EXPECT_TRUE(p->mediaBySize(21000, 29700) == p->media[0]);
    EXPECT_FALSE(p->mediaBySize(21001, 29700));

    EXPECT_EQ(list(printer::defaultFormats()),
              (std::vector<std::string>{"application/octet-stream", "application/pdf", "image/jpeg", "image/png",
                                        "image/pwg-raster", "image/urf"}));
    // Both calls give the same object, not a fresh list per call.
    EXPECT_EQ(&printer::defaultFormats(), &printer::defaultFormats());
}

// The paper of a job without media: the named default while it is offered,
// else the first offered paper; a row stored before the default was kept
// has none.
TEST(Printer, DefaultPaper)
{
    printer_ptr p = fullPrinter();  // A4, then Letter
    EXPECT_EQ(p->defaultPaper()->name, "na_letter_8.5x11in");
    // Once the named default is disabled it is passed over, and the first enabled paper is taken.
    // With both disabled, the first entry is returned all the same, so a printer with media still
    // gets a paper; the null result at the end comes from a printer with no media.
    p->media[1]->enabled = false;
    EXPECT_EQ(p->defaultPaper()->name, "iso_a4_210x297mm");
    p->media[0]->enabled = false;
    EXPECT_EQ(p->defaultPaper()->name, "iso_a4_210x297mm") << "none offered: the first";

    Json::Value old = fullPrinter()->asJSON();
    // Dropping the member gives the JSON of an older row. Both papers are enabled in it, so the
    // first one, A4, is chosen although the printer it came from named Letter.
    old.removeMember("defaultMedia");
    printer back;
    back.fromJSON(old);
    EXPECT_EQ(back.defaultMedia, "");
    EXPECT_EQ(back.defaultPaper()->name, "iso_a4_210x297mm");
    EXPECT_FALSE(printer().defaultPaper());
}

TEST(Printer, UpdateMergesTheOtherPrinter)
{
    // With an identical printer it still marks the printer modified.
    printer_ptr a = fullPrinter(), b = fullPrinter();
    // fullPrinter leaves modified set, so without this line the check after update would pass
    // whatever update does.
    a->modified = false;
    a->update(*b);
    EXPECT_TRUE(a->modified);
    expectSame(*a, *b);

    // Everything comes over; of the capability fields only bit 0.
    printer mine;
    // The merge keeps the higher bits of the target and takes bit 0 from the other printer. Color
    // 8 merged with 9 gives 8 + 1 = 9; duplex 9 merged with 0 loses bit 0 and gives 8. At the end
    // of the test, color 0 merged with 9 gives 1, because the other printer's 8 is not taken over.
    mine.color = 8;
    mine.duplex = 9;
    // This entry must disappear: the acl is replaced, not joined with the other one.
    mine.acl = {"x"};
    printer_ptr other = fullPrinter();
    other->color = 9;
    other->duplex = 0;
    mine.update(*other);
    EXPECT_EQ(mine.uuid, other->uuid);
    EXPECT_EQ(mine.name.wide, other->name.wide);
    EXPECT_EQ(mine.displayName, other->displayName);
    EXPECT_EQ(mine.owner.wide, L"desk");
    EXPECT_EQ(mine.color, 9);
    EXPECT_EQ(mine.duplex, 8);
    EXPECT_EQ(mine.landscape, 1);
    EXPECT_EQ(mine.copy, 1);
    EXPECT_EQ(list(mine.formats), list(other->formats));
    ASSERT_EQ(mine.media.size(), 2u);
    // A later change to this entry through either printer therefore shows in both.
    EXPECT_TRUE(mine.media[0] == other->media[0]);   // shared, not copied
    EXPECT_EQ(mine.directory.wide, L"/srv/in");
    EXPECT_EQ(mine.state, 5);
    EXPECT_EQ(mine.reasons, 0x42);
    EXPECT_EQ(mine.action, 2);
    EXPECT_EQ(mine.actionParam.wide, other->actionParam.wide);
    EXPECT_FALSE(mine.enabled);
    EXPECT_EQ(list(mine.acl), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_FALSE(mine.exists);
    EXPECT_TRUE(mine.autoCreated);

    printer zero;
    printer nine;
    nine.color = 9;
    zero.update(nine);
    EXPECT_EQ(zero.color, 1);
}

// Persistence against the real file.
class PrinterStore : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pressbridge::model::manager::instance();
        // Observers hear of changes only once this call has installed the hook. Without it the log
        // would stay empty, and the tests that expect a notification would fail.
        pressbridge::database::manager_impl::instance.applicationDidInitialize();
    }

    void SetUp() override
    {
        // The tests share one table, so each starts by emptying it. The observer is added
        // afterwards, which keeps these deletions out of its log.
        ASSERT_EQ(db.exec("DELETE FROM printer;"), 0);
        db.addObserver("printer", &observer);
    }
    // The manager outlives the fixture, so the observer must be taken off before it is destroyed
    // with the fixture's members.
    void TearDown() override { db.removeObserver("printer", &observer); }

    std::vector<std::string> jsonColumn() { return pbtest::column("SELECT json FROM printer ORDER BY oid;"); }

    manager& db = manager::instance();
    // The log must be declared before the observer, which is constructed with it and fills it. The
    // 1 given to the observer comes back as the last value of each recorded call.
    std::vector<call> log;
    pbtest::recorder observer{log, 1};
};

TEST_F(PrinterStore, ANewPrinterIsSavedAtOnceAndThenOnlyWhenChanged)
{
    printer_ptr p(new printer());
    p->uuid = "u1";
    // An oid of 0 marks a printer that has no row yet. That alone makes save write it, even with
    // nothing modified.
    EXPECT_FALSE(p->modified);
    EXPECT_TRUE(p->save());
    EXPECT_GT(p->oid, 0);
    EXPECT_FALSE(p->modified);
    // A new row is reported as an update too; there is no separate notification for an insert.
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", p->oid, 1}}));

    // Stored and unchanged: nothing is written.
    log.clear();
    // True means that nothing is left to save, not that something was written.
    EXPECT_TRUE(p->save());
    EXPECT_TRUE(log.empty());

    p->setName(ustring(L"changed"));
    EXPECT_TRUE(p->save());
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", p->oid, 1}}));
    EXPECT_EQ(pbtest::column("SELECT name FROM printer;"), std::vector<std::string>{"changed"});
}

TEST_F(PrinterStore, TheRowHoldsTheQueryColumnsAndTheCompactJSON)
{
    printer_ptr p = fullPrinter();
    ASSERT_TRUE(p->save());
    auto rows = db.select("SELECT oid, uuid, name, owner, action, json FROM printer;");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->columnInt64(0), p->oid);
    EXPECT_EQ(rows->columnText(1), p->uuid);
    EXPECT_EQ(rows->columnText(2), "HP O'Brien \xc3\xa9");
    EXPECT_EQ(rows->columnText(3), "desk");
    EXPECT_EQ(rows->columnInt(4), 2);
    std::string json = rows->columnText(5);
    EXPECT_EQ(json, write(*p));
    // Calling back() on an empty string is undefined, so the test has to stop here if the column
    // is empty.
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), '\n');
    // The first newline is also the last character, so the JSON is a single line with its newline
    // at the end.
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    EXPECT_FALSE(rows->step());
}

TEST_F(PrinterStore, ANameWithAQuoteIsStoredAndReadBack)
{
    // At level 10 the SQL text goes to stderr, where the check below looks for the doubled quote.
    // The level is put back before the results are checked.
    pressbridge::log::setLevel(10);
    testing::internal::CaptureStderr();
    printer_ptr p(new printer());
    p->setName(ustring(L"Bob's printer"));
    ASSERT_TRUE(p->save());
    std::string output = testing::internal::GetCapturedStderr();
    pressbridge::log::setLevel(3);
    // The SQL text carries it doubled.
    EXPECT_NE(output.find(",'Bob''s printer',"), std::string::npos) << output;

    printer_ptr back = printer::findByOID(p->oid);
    ASSERT_TRUE(back);
    // The doubling exists only in the SQL text; the row and the printer read from it hold a single
    // quote.
    EXPECT_EQ(back->name.wide, L"Bob's printer");
    EXPECT_EQ(pbtest::column("SELECT name FROM printer;"), std::vector<std::string>{"Bob's printer"});
}

TEST_F(PrinterStore, RemoveThenChangeThenReleaseBringsTheRowBack)
{
    printer_ptr p(new printer());
    p->uuid = "back";
    ASSERT_TRUE(p->save());
    // The oid is copied because p is empty by the time the later checks need it.
    int64_t oid = p->oid;

    log.clear();
    p->remove();
    EXPECT_EQ(log, (std::vector<call>{{'r', "printer", oid, 1}}));
    // The object keeps its oid after remove. Hence a later change, followed by save or the last
    // release, writes the row again under the same oid. Code that removes a printer must not
    // change it afterwards if the row is to stay away.
    EXPECT_EQ(p->oid, oid);
    EXPECT_FALSE(printer::findByOID(oid));

    log.clear();
    p->setLocation(ustring(L"elsewhere"));
    p = printer_ptr();   // the last reference saves it
    EXPECT_EQ(log, (std::vector<call>{{'u', "printer", oid, 1}}));
    printer_ptr back = printer::findByOID(oid);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid, "back");
    EXPECT_EQ(back->location.wide, L"elsewhere");

    // remove of a printer never stored does nothing.
    log.clear();
    printer_ptr fresh(new printer());
    fresh->remove();
    EXPECT_TRUE(log.empty());
}

TEST_F(PrinterStore, ReleasingAStoredUnchangedPrinterWritesNothing)
{
    printer_ptr p(new printer());
    ASSERT_TRUE(p->save());
    log.clear();
    // Release saves a printer that has an oid and is modified. This one has an oid but no change;
    // the next one has a change but its oid is 0. Neither is written, so the count at the end is
    // 1, for the first printer's row.
    p = printer_ptr();
    EXPECT_TRUE(log.empty());

    // A new printer that was never saved is not written by its release.
    printer_ptr q(new printer());
    q->setName(ustring(L"never"));
    q = printer_ptr();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(pbtest::column("SELECT COUNT(*) FROM printer;"), std::vector<std::string>{"1"});
}

TEST_F(PrinterStore, AnObserverOfANewRowFindsItWhileTheOidIsStillZero)
{
    struct watcher : pressbridge::database::observer {
        // A plain pointer does not count as a reference, so the watcher has no part in when the
        // printer is released.
        printer* saving = nullptr;
        // Starting from -1 lets the test tell a watcher that was not called from one that saw the
        // oid 0.
        int64_t oidSeen = -1;
        std::string uuidFound;
        void objectWasUpdated(const std::string& table, int64_t rowid) override
        {
            // This runs inside save: the row can already be found by its rowid, but the printer
            // being saved has not received its oid yet. An observer must use the rowid it is
            // given. The printer found here is unchanged, so releasing it causes no further write.
            oidSeen = saving->oid;
            printer_ptr found = printer::findByOID(rowid);
            uuidFound = found ? found->uuid : "<none>";
        }
        void objectWasRemoved(const std::string&, int64_t) override {}
    } w;
    printer_ptr p(new printer());
    p->uuid = "observed";
    w.saving = p.get();
    db.addObserver("printer", &w);
    EXPECT_TRUE(p->save());
    // The watcher is a local object and must be off the manager's list before it goes out of
    // scope.
    db.removeObserver("printer", &w);
    EXPECT_EQ(w.oidSeen, 0);
    EXPECT_EQ(w.uuidFound, "observed");
    EXPECT_GT(p->oid, 0);
}

TEST_F(PrinterStore, AFailedSaveKeepsTheChangeForTheNextTry)
{
    printer_ptr p(new printer());
    p->setName(ustring(L"pending"));
    // With the table renamed, the save fails in SQLite itself with result 1. The suite shares the
    // table, so it has to get its name back further down.
    ASSERT_EQ(db.exec("ALTER TABLE printer RENAME TO printer_away;"), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p->save());
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("sqlite3_exec() failed: 1, no such table: printer"), std::string::npos) << output;
    EXPECT_EQ(p->oid, 0);
    // Because the oid stays 0 and modified stays set, the same object can simply be saved again,
    // as happens once the table is back.
    EXPECT_TRUE(p->modified);

    // A new printer without changes has nothing modified, but the failure
    // is still no success.
    printer_ptr unchanged(new printer());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(unchanged->save());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(unchanged->oid, 0);

    ASSERT_EQ(db.exec("ALTER TABLE printer_away RENAME TO printer;"), 0);
    EXPECT_TRUE(p->save());
    EXPECT_FALSE(p->modified);
    EXPECT_GT(p->oid, 0);
}

TEST_F(PrinterStore, RowsReadBackFromOidUuidAndJSONOnly)
{
    // The other columns are never read back; the JSON's uuid wins.
    ASSERT_EQ(db.exec("INSERT INTO printer VALUES(70, 'column', 'N', 'O', 1, "
                      "'{\"uuid\":\"json\",\"name\":\"from json\",\"action\":0,\"enabled\":true}\n');"),
              0);
    // The row and its JSON disagree on purpose: uuid 'column' against "json", name 'N' against
    // "from json", action 1 against 0. The checks below show the JSON's value coming out.
    printer_ptr p = printer::findByOID(70);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->oid, 70);
    EXPECT_EQ(p->uuid, "json");
    EXPECT_EQ(p->name.wide, L"from json");
    EXPECT_EQ(p->action, 0);
    EXPECT_TRUE(p->enabled);
    EXPECT_FALSE(p->modified);

    // JSON that does not parse: oid and uuid from the row, everything else
    // the JSON form's defaults. JSON that parses gives its own uuid, none
    // when it is no object. Mistyped members never throw.
    struct {
        std::string json;
        // The column holds 'U' in every row, so "U" here means that the JSON did not parse and the
        // column's value stayed. An empty uuid means that the JSON parsed but had none to give.
        std::string uuid;
        // Array entries that are no objects still make a media each, so [5,"x"] gives 2.
        size_t media;
    } rows[] = {
        {"not json at all", "U", 0},
        {"", "U", 0},
        {"[1,2,3]", "", 0},
        {"{\"name\":{\"x\":1},\"enabled\":\"yes\",\"media\":[5,\"x\"],\"formats\":[[]]}", "", 2},
        // deeper than the JSON reader goes
        {"{\"acl\":" + std::string(5000, '[') + std::string(5000, ']') + "}", "U", 0},
    };
    // The oids start past 70, which is still in the table, and go up by one per row, since nothing
    // is deleted between rows.
    int64_t oid = 80;
    for (const auto& r : rows) {
        ASSERT_EQ(db.exec("INSERT INTO printer VALUES(" + std::to_string(oid) + ", 'U', '', '', 2, '" +
                          pressbridge::database::quote(r.json) + "');"),
                  0);
        printer_ptr q = printer::findByOID(oid++);
        // The deepest JSON is over 10000 characters long, so messages show just the first 40.
        std::string what = r.json.substr(0, 40);
        ASSERT_TRUE(q) << what;
        EXPECT_EQ(q->uuid, r.uuid) << what;
        EXPECT_EQ(q->name.wide, L"") << what;
        EXPECT_FALSE(q->enabled) << what;
        EXPECT_TRUE(q->exists) << what;
        // State 0 and disabled are the defaults of fromJSON, not the constructor's 3 and enabled,
        // and they hold even for text that does not parse. Action is 0 although the column says 2.
        EXPECT_EQ(q->state, 0) << what;
        EXPECT_EQ(q->action, 0) << what;
        EXPECT_EQ(q->media.size(), r.media) << what;
        EXPECT_FALSE(q->modified);
    }
}

} // namespace
