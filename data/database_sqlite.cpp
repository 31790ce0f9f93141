#include "data/database_sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <sqlite3.h>

#include "core/log.h"

namespace pressbridge {
namespace database {

statement::~statement() = default;

manager& manager::instance()
{
    manager_impl& m = manager_impl::instance;
    if (m.needsInitialization)
        m.applicationWillInitialize();
    return m;
}

std::string quote(const std::string& text)
{
    std::string quoted;
    quoted.reserve(text.size() + 8);
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted;
}

std::string quote(ustring& text)
{
    return quote(std::string(text.utf8()));
}

std::string likeLiteral(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string likeCondition(const std::string& column, const std::string& text)
{
    return " WHERE " + column + " LIKE '" + quote(likeLiteral(text)) + "' ESCAPE '\\';";
}

void object::remove()
{
    if (oid == 0)
        return;
    manager::instance().exec("DELETE FROM " + tableName() + " WHERE oid = " + std::to_string(oid) + ";");
}

// --- statement_impl

statement_impl::statement_impl(sqlite3_stmt* handle, manager_impl* owner) : handle(handle), owner(owner) {}

statement_impl::~statement_impl()
{
    if (handle)
        sqlite3_finalize(handle);
}

bool statement_impl::step()
{
    // SQLite would start the statement over after its end: once ended, a
    // cursor stays at the end.
    if (!handle || finished)
        return false;
    int result = sqlite3_step(handle);
    finished = result != SQLITE_ROW;
    // A statement that changed rows reports them like exec does.
    if (owner)
        owner->deliverChanges();
    return result == SQLITE_ROW;
}

bool statement_impl::columnBool(int column)
{
    return handle ? sqlite3_column_int(handle, column) != 0 : false;
}

int statement_impl::columnInt(int column)
{
    return handle ? sqlite3_column_int(handle, column) : 0;
}

int64_t statement_impl::columnInt64(int column)
{
    return handle ? sqlite3_column_int64(handle, column) : 0;
}

std::string statement_impl::columnText(int column)
{
    if (!handle)
        return std::string();
    const unsigned char* text = sqlite3_column_text(handle, column);
    if (!text)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(handle, column)));
}

// --- manager_impl

manager_impl& manager_impl::instance = *new manager_impl;
thread_local std::vector<manager_impl::change> manager_impl::pending;

manager_impl::manager_impl() = default;

manager_impl::~manager_impl() = default;

std::string manager_impl::databasePath()
{
    workspace& folders = workspace::instance();
    if (folders.needsInitialization)
        folders.applicationWillInitialize();
    ustring directory = folders.dataDirectory();
    std::string path = directory.utf8();
    // Without a data folder there is no place of ours for the file.
    if (path.empty())
        return path;
    if (path.back() != '/')
        path += '/';
    return path + "pressbridge.db";
}

namespace {

const char* const initializeName = "pressbridge::database::manager_impl::applicationWillInitialize";

// Checks the file at path before SQLite opens it by name, and makes it when
// it is missing. Refuses (with a log line) what another account could have
// put there: a link, a file it owns, anything in a folder it may write to.
// The service runs as root, so the mode bits would not stop it.
bool checkFile(const std::string& path)
{
    std::string folder = path.substr(0, path.rfind('/') + 1);
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & S_IWOTH)) {
        PB_LOG(log::error, initializeName, "%s is in a folder that other accounts may write to, not opened",
               path.c_str());
        return false;
    }

    // O_NONBLOCK: a FIFO or a device in its place must not hold us here.
    // A second round when something appeared between the two opens.
    int fd = -1;
    for (int round = 0; round < 2 && fd < 0; ++round) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (errno == ELOOP)
            PB_LOG(log::error, initializeName, "%s is a symbolic link, not opened", path.c_str());
        return false;
    }
    bool usable = false;
    if (::fstat(fd, &info) != 0) {
        // Nothing known about it: leave it.
    } else if (!S_ISREG(info.st_mode)) {
        PB_LOG(log::error, initializeName, "%s is not a regular file, not opened", path.c_str());
    } else if (info.st_uid != ::geteuid()) {
        PB_LOG(log::error, initializeName, "%s is owned by another account (%u), not opened", path.c_str(),
               static_cast<unsigned>(info.st_uid));
    } else {
        // Jobs name users and devices: the file is for the owner alone, also
        // when an older installation left it wider. SQLite gives its journals
        // the database file's mode.
        if (info.st_mode & 07177)
            ::fchmod(fd, 0600);
        usable = true;
    }
    ::close(fd);
    return usable;
}

} // namespace

int manager_impl::applicationWillInitialize()
{
    if (!needsInitialization)
        return 0;
    std::string path = databasePath();
    if (path.empty() || !checkFile(path))
        return needsInitialization;

    // The file was just checked and made: SQLite neither follows a link put
    // in its place nor makes another.
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (result == SQLITE_OK) {
        // The service and its tools write the same file: a statement waits
        // for the other's lock instead of failing with SQLITE_BUSY.
        sqlite3_busy_timeout(handle, busyTimeoutMilliseconds);
        connection = handle;
        needsInitialization = 0;
    } else if (handle) {
        // SQLite hands back a handle even when opening failed.
        sqlite3_close(handle);
    }
    return needsInitialization;
}

int manager_impl::applicationDidInitialize()
{
    if (needsInitialization)
        return needsInitialization;
    for (const auto& entry : observers) {
        smart_ptr<statement> rows = select("SELECT oid from " + entry.first);
        while (rows->step())
            notify(SQLITE_INSERT, entry.first, rows->columnInt64(0));
    }
    if (connection && !hookInstalled) {
        sqlite3_update_hook(connection, &manager_impl::updateHook, this);
        hookInstalled = true;
    }
    return needsInitialization;
}

void manager_impl::applicationWillTerminate() {}

void manager_impl::addObserver(const std::string& table, observer* o)
{
    observers[table].push_back(o);
}

void manager_impl::removeObserver(const std::string& table, observer* o)
{
    auto found = observers.find(table);
    if (found == observers.end())
        return;
    auto& list = found->second;
    list.erase(std::remove(list.begin(), list.end(), o), list.end());
}

bool manager_impl::ensureOpen()
{
    if (needsInitialization)
        applicationWillInitialize();
    return connection != nullptr;
}

int manager_impl::exec(const std::string& sql)
{
    ensureOpen();
    PB_LOG(log::verbose, "pressbridge::database::manager_impl::exec", "exec: %s", sql.c_str());
    int result;
    char* message = nullptr;
    if (connection) {
        result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
    } else {
        result = SQLITE_MISUSE;
    }
    if (result != SQLITE_OK)
        PB_LOG(log::error, "pressbridge::database::manager_impl::exec", "sqlite3_exec() failed: %d, %s", result,
               message ? message : sqlite3_errstr(result));
    if (message)
        sqlite3_free(message);

    if (!pending.empty() && connection) {
        // Observers may insert rows of their own: the caller still gets the
        // rowid of its own insertion.
        sqlite3_int64 rowid = sqlite3_last_insert_rowid(connection);
        deliverChanges();
        sqlite3_set_last_insert_rowid(connection, rowid);
    }
    return result;
}

smart_ptr<statement> manager_impl::select(const std::string& sql)
{
    ensureOpen();
    PB_LOG(log::verbose, "pressbridge::database::manager_impl::select", "select: %s\n", sql.c_str());
    sqlite3_stmt* handle = nullptr;
    if (connection && sqlite3_prepare_v2(connection, sql.c_str(), -1, &handle, nullptr) != SQLITE_OK) {
        sqlite3_finalize(handle);
        handle = nullptr;
    }
    return smart_ptr<statement>(new statement_impl(handle, this));
}

int64_t manager_impl::lastInsertRowID()
{
    ensureOpen();
    return connection ? sqlite3_last_insert_rowid(connection) : 0;
}

bool manager_impl::close()
{
    if (!connection)
        return false;
    if (sqlite3_close(connection) != SQLITE_OK)
        return false;
    connection = nullptr;
    hookInstalled = false;
    return true;
}

void manager_impl::updateHook(void* context, int operation, const char* database, const char* table,
                              long long rowid)
{
    auto* self = static_cast<manager_impl*>(context);
    if (!table || self->observers.find(table) == self->observers.end())
        return;
    pending.push_back(change{operation, table, rowid});
}

void manager_impl::deliverChanges()
{
    if (pending.empty())
        return;
    // Changes made by the observers themselves are delivered by their own
    // exec, inside the callback that made them.
    std::vector<change> batch;
    batch.swap(pending);
    for (const auto& c : batch)
        notify(c.operation, c.table, c.rowid);
}

void manager_impl::notify(int operation, const std::string& table, int64_t rowid)
{
    auto found = observers.find(table);
    if (found == observers.end())
        return;
    // A copy: an observer may add or remove observers while being told.
    std::vector<observer*> list = found->second;
    for (observer* o : list) {
        if (operation == SQLITE_INSERT || operation == SQLITE_UPDATE)
            o->objectWasUpdated(table, rowid);
        else if (operation == SQLITE_DELETE)
            o->objectWasRemoved(table, rowid);
    }
}

} // namespace database
} // namespace pressbridge
