// Test support: every test program gets its own data folders, so that the
// database file is a fresh real file and nothing touches /var/lib or $HOME.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/database.h"
#include "data/database_sqlite.h"
#include "data/json_util.h"
#include "data/model.h"

namespace pbtest {

struct folders {
    std::filesystem::path root;
    std::filesystem::path common;   // the machine-wide application data
    std::filesystem::path data;     // the service's data folder inside it
    std::filesystem::path database; // pressbridge.db
};

// Makes the folders and points the known-folder variables at them. Call
// before the first use of the database manager.
inline const folders& useTemporaryFolders()
{
    static folders f = [] {
        folders made;
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-data-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        made.root = mkdtemp(buffer.data());
        made.common = made.root / "common";
        made.data = made.common / "PressbridgeService";
        made.database = made.data / "pressbridge.db";
        std::filesystem::create_directories(made.common);
        std::filesystem::create_directories(made.root / "local");
        std::filesystem::create_directories(made.root / "tmp");
        setenv("PB_COMMON_APPDATA", made.common.c_str(), 1);
        setenv("PB_LOCAL_APPDATA", (made.root / "local").c_str(), 1);
        setenv("TMPDIR", (made.root / "tmp").c_str(), 1);
        return made;
    }();
    // Registered once f is complete, so that it runs before f goes away.
    static const bool cleanup = [] {
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(f.root, ignored);
        });
        return true;
    }();
    (void)cleanup;
    return f;
}

// Takes the manager back to pending without a connection, as at program
// start, so that a test does not depend on the ones before it. Release
// every statement first.
inline void reopenLater()
{
    pressbridge::database::manager_impl& m = pressbridge::database::manager_impl::instance;
    m.close();
    m.needsInitialization = 1;
}

// Records the reports of a table in order.
class recorder : public pressbridge::database::observer {
public:
    struct call {
        char kind;   // 'u' updated, 'r' removed
        std::string table;
        int64_t rowid;
        int tag;
        bool operator==(const call&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const call& c)
        {
            return out << c.kind << ' ' << c.table << ' ' << c.rowid << " #" << c.tag;
        }
    };

    explicit recorder(std::vector<call>& log, int tag = 0) : log(log), tag(tag) {}

    void objectWasUpdated(const std::string& table, int64_t rowid) override
    {
        log.push_back({'u', table, rowid, tag});
    }
    void objectWasRemoved(const std::string& table, int64_t rowid) override
    {
        log.push_back({'r', table, rowid, tag});
    }

    std::vector<call>& log;
    int tag;
};

// One column of every row of a query, as text.
inline std::vector<std::string> column(const std::string& sql, int index = 0)
{
    std::vector<std::string> values;
    auto rows = pressbridge::database::manager::instance().select(sql);
    while (rows->step())
        values.push_back(rows->columnText(index));
    return values;
}

// The JSON value of the text, which must be JSON.
inline Json::Value parse(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(pressbridge::model::json::parse(text, value)) << text;
    return value;
}

// The stored JSON text of the object.
inline std::string write(pressbridge::model::object& o) { return pressbridge::model::json::write(o.asJSON()); }

} // namespace pbtest
