// The database interface: the manager component, statement cursors over
// result rows, change observers, the persistence base of stored objects.
#pragma once

#include <cstdint>
#include <string>

#include "core/object.h"
#include "core/ustring.h"

namespace pressbridge {
namespace database {

// Receives the row changes of the tables it observes. Observers are not owned
// by the manager and remove themselves before they go away.
class observer {
public:
    virtual void objectWasUpdated(const std::string& table, int64_t rowid) = 0;
    virtual void objectWasRemoved(const std::string& table, int64_t rowid) = 0;

protected:
    ~observer() = default;
};

// Forward cursor over the rows of one prepared statement.
class statement : public ref_counted_object {
public:
    ~statement() override = 0;
    // True while positioned on a row; false at the end, on error, or when the
    // statement could not be prepared.
    virtual bool step() = 0;
    virtual bool columnBool(int column) = 0;
    virtual int columnInt(int column) = 0;
    virtual int64_t columnInt64(int column) = 0;
    // A copy of the column's UTF-8 text; empty for SQL NULL.
    virtual std::string columnText(int column) = 0;
};

class manager : public component {
public:
    ~manager() override = default;
    virtual void addObserver(const std::string& table, observer* o) = 0;
    virtual void removeObserver(const std::string& table, observer* o) = 0;
    // Runs every statement of the text; returns the SQLite result code.
    // Row changes reach the observers before it returns.
    virtual int exec(const std::string& sql) = 0;
    // Prepares the first statement of the text; never null.
    virtual smart_ptr<statement> select(const std::string& sql) = 0;
    virtual int64_t lastInsertRowID() = 0;
    virtual bool close() = 0;

    // The program's manager, opened first while it is still pending.
    static manager& instance();
};

// Doubles every single quote, for use between single quotes in SQL text.
std::string quote(const std::string& text);
std::string quote(ustring& text);

// Escapes the LIKE wildcards "%" and "_" (and the escape character "\")
// so that the text matches only itself in "LIKE '...' ESCAPE '\'".
std::string likeLiteral(const std::string& text);

// Persistence base of the stored model classes.
class object {
public:
    int64_t oid = 0;        // rowid; 0 while never stored
    std::string uuid;
    bool modified = false;  // set by setters, cleared by a successful save

    virtual ~object() = default;
    virtual const std::string& tableName() const = 0;
    // True when no change is left unsaved.
    virtual bool save() = 0;
    // Deletes the row by oid; oid and modified are kept, so a later save of
    // a changed object writes the row back under the same oid.
    void remove();
};

// Forward cursor of model objects over a query's rows. A cursor returned by
// a query already stands on the first row (or is exhausted):
//     auto c = printer::all();
//     for (smart_ptr<printer> p = c.current(); p; p = c.next()) ...
template <class T>
class cursor {
public:
    // Declared before the statement, so that the statement is released first.
    smart_ptr<T> currentObject;
    smart_ptr<::pressbridge::database::statement> statement;

    cursor() = default;
    explicit cursor(const smart_ptr<::pressbridge::database::statement>& s) : statement(s) {}

    smart_ptr<T> current() const { return currentObject; }

    smart_ptr<T> step()
    {
        if (statement && statement->step())
            currentObject = smart_ptr<T>(new T(statement));
        else
            currentObject = smart_ptr<T>();
        return currentObject;
    }

    smart_ptr<T> next() { return step(); }
};

// A cursor over the rows of the text, standing on the first row.
template <class T>
cursor<T> query(const std::string& sql)
{
    cursor<T> rows(manager::instance().select(sql));
    rows.step();
    return rows;
}

// The object of the first row of the text, or null; later rows are not read.
template <class T>
smart_ptr<T> first(const std::string& sql)
{
    smart_ptr<::pressbridge::database::statement> rows = manager::instance().select(sql);
    if (!rows->step())
        return smart_ptr<T>();
    return smart_ptr<T>(new T(rows));
}

// The queries of a stored class T over its table T::table(). A column name
// is a fixed name of the caller, never outside input.
template <class T>
cursor<T> all()
{
    return query<T>("SELECT * FROM " + T::table() + ";");
}

template <class T>
smart_ptr<T> findByOID(int64_t oid)
{
    return first<T>("SELECT * FROM " + T::table() + " WHERE oid = " + std::to_string(oid) + ";");
}

template <class T>
cursor<T> allWhere(const std::string& column, int value)
{
    return query<T>("SELECT * FROM " + T::table() + " WHERE " + column + "=" + std::to_string(value) + ";");
}

// " WHERE column LIKE ...;" matching the text itself, ignoring ASCII letter case.
std::string likeCondition(const std::string& column, const std::string& text);

template <class T>
cursor<T> allLike(const std::string& column, const std::string& text)
{
    return query<T>("SELECT * FROM " + T::table() + likeCondition(column, text));
}

template <class T>
smart_ptr<T> firstLike(const std::string& column, const std::string& text)
{
    return first<T>("SELECT * FROM " + T::table() + likeCondition(column, text));
}

} // namespace database
} // namespace pressbridge
