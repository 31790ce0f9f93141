// The SQLite implementation of the database manager.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pressbridge {
namespace database {

class statement_impl : public statement {
public:
    // Takes ownership of the prepared handle (null when preparing failed).
    statement_impl(sqlite3_stmt* handle, class manager_impl* owner);
    ~statement_impl() override;

    bool step() override;
    bool columnBool(int column) override;
    int columnInt(int column) override;
    int64_t columnInt64(int column) override;
    std::string columnText(int column) override;

private:
    sqlite3_stmt* handle;
    class manager_impl* owner;
    bool finished = false;
};

class manager_impl : public manager {
public:
    manager_impl();
    ~manager_impl() override;

    int applicationWillInitialize() override;
    int applicationDidInitialize() override;
    void applicationWillTerminate() override;

    void addObserver(const std::string& table, observer* o) override;
    void removeObserver(const std::string& table, observer* o) override;
    int exec(const std::string& sql) override;
    smart_ptr<statement> select(const std::string& sql) override;
    int64_t lastInsertRowID() override;
    bool close() override;

    // How long a statement waits for another connection's lock on the file.
    static constexpr int busyTimeoutMilliseconds = 5000;

    // The file opened by the next successful start-up.
    std::string databasePath();

    // SQLite's update hook: records the change for deliverChanges.
    static void updateHook(void* context, int operation, const char* database, const char* table,
                           long long rowid);

    // Hands the changes recorded by the hook on this thread to the observers.
    void deliverChanges();

    // Never destroyed: objects released during the program's exit may still
    // save themselves through it.
    static manager_impl& instance;

private:
    struct change {
        int operation;
        std::string table;
        int64_t rowid;
    };

    void notify(int operation, const std::string& table, int64_t rowid);
    bool ensureOpen();

    std::map<std::string, std::vector<observer*>> observers;
    sqlite3* connection = nullptr;
    bool hookInstalled = false;

    // The hook only records: SQLite forbids using the connection inside it,
    // and observers run queries. Kept per thread so that a change is
    // delivered on the thread whose statement made it.
    static thread_local std::vector<change> pending;
};

} // namespace database
} // namespace pressbridge
