/*
 * Keeps one table of paper sizes, built on demand, and answers lookups by number, by exact
 * dimensions or by position. The table lookups go through count(), which fills the table when it
 * is empty, and they hand out the table's own shared objects. Separate searches do the same work
 * on lists held elsewhere, such as a printer's. defaultMedia() clones the table, so margins added
 * to a clone leave the built-in entries alone. The JSON methods turn one size and its margins into
 * the stored form and back.
 */
#include "data/media.h"

#include "data/json_util.h"

namespace pressbridge {
namespace model {

media::media(const std::string& name, const std::string& displayName, int32_t klass, int32_t type,
             int32_t width, int32_t height)
    : name(name), displayName(displayName), klass(klass), type(type), width(width), height(height)
{
}

media::media(const media& other)
    : object(),
      name(other.name),
      displayName(other.displayName),
      klass(other.klass),
      type(other.type),
      width(other.width),
      height(other.height),
      margins(other.margins),
      enabled(true)
{
}

media::~media() = default;

// Expects a fresh value: margins are appended, so a value already holding some would end up with
// both sets. With no margins the key is left out, which reads back as an empty list.
void media::toJSON(Json::Value& json)
{
    json["name"] = name;
    json["displayName"] = displayName;
    json["klass"] = klass;
    json["type"] = type;
    json["width"] = width;
    json["height"] = height;
    for (const auto& m : margins) {
        Json::Value entry;
        entry["name"] = m.name;
        entry["left"] = m.left;
        entry["top"] = m.top;
        entry["right"] = m.right;
        entry["bottom"] = m.bottom;
        json["margins"].append(entry);
    }
    json["enabled"] = enabled;
}

void media::fromJSON(const Json::Value& json)
{
    // The parameter json does not hide the namespace here, since C++ ignores variables when it
    // looks up a name before "::".
    name = json::text(json, "name");
    displayName = json::text(json, "displayName");
    klass = json::integer(json, "klass");
    type = json::integer(json, "type");
    width = json::integer(json, "width");
    height = json::integer(json, "height");
    // Clearing first makes a second read replace the margins instead of adding to them.
    margins.clear();
    const Json::Value* list = json::member(json, "margins");
    if (list && list->isArray()) {
        for (const auto& entry : *list) {
            ::pressbridge::model::margins m;
            m.name = json::text(entry, "name");
            m.left = json::integer(entry, "left");
            m.top = json::integer(entry, "top");
            m.right = json::integer(entry, "right");
            m.bottom = json::integer(entry, "bottom");
            margins.push_back(m);
        }
    }
    // An absent key gives false, although a new media is enabled.
    enabled = json::boolean(json, "enabled", false);
}

media_list& media::table()
{
    static media_list sizes;
    return sizes;
}

// Appends without checking, so a second run would double the table; count() calls it just while
// the table is empty.
void media::buildMediaTable()
{
    struct size {
        const char* name;
        const char* displayName;
        int32_t klass;
        int32_t width;
        int32_t height;
    };
    static const size sizes[] = {
        {"iso_a4_210x297mm", "A4", 0, 21000, 29700},
        {"iso_a5_148x210mm", "A5", 1, 14800, 21000},
        {"iso_a6_105x148mm", "A6", 1, 10500, 14800},
        {"iso_dl_110x220mm", "DL", 2, 11000, 22000},
        {"na_legal_8.5x14in", "Legal", 0, 21590, 35560},
        {"na_letter_8.5x11in", "Letter", 0, 21590, 27940},
        // 104.775 mm cut to whole hundredths
        {"na_number-10_4.125x9.5in", "#10 (Envelope)", 2, 10477, 24130},
        {"na_index-3x5_3x5in", "3x5 (Photo)", 1, 7620, 12700},
        {"oe_photo-l_3.5x5in", "L (Photo)", 1, 8890, 12700},
        {"na_index-4x6_4x6in", "4x6 (Photo)", 1, 10160, 15240},
        {"na_5x7_5x7in", "5x7 (Photo)", 1, 12700, 17780},
    };
    // The number is the row's position: A4 gets 0, A5 gets 1 and 5x7 gets 10. It goes into stored
    // JSON, and defaultMedia() tests for 1, so a new size belongs at the end.
    int32_t type = 0;
    for (const auto& s : sizes)
        table().push_back(media_ptr(new media(s.name, s.displayName, s.klass, type++, s.width, s.height)));
}

int media::count()
{
    if (table().empty())
        buildMediaTable();
    return static_cast<int>(table().size());
}

media_ptr media::mediaByType(int type)
{
    // Called for its effect, not its result: it makes sure the table is filled before the search.
    count();
    return findByType(table(), type);
}

media_ptr media::mediaBySize(int width, int height)
{
    count();
    return findBySize(table(), width, height);
}

media_ptr media::mediaAt(int index)
{
    if (index < 0 || index >= count())
        return media_ptr();
    return table()[static_cast<size_t>(index)];
}

media_ptr media::findByType(const media_list& list, int type)
{
    for (const auto& m : list)
        if (m && m->type == type)
            return m;
    return media_ptr();
}

// Both sides must match exactly, with no tolerance and no rotation: 21000 by 29700 finds A4 in the
// built-in table, while 29700 by 21000 gives null.
media_ptr media::findBySize(const media_list& list, int width, int height)
{
    for (const auto& m : list)
        if (m && m->width == width && m->height == height)
            return m;
    return media_ptr();
}

bool media::findMargins(const media& m, int left, int top, int right, int bottom,
                        ::pressbridge::model::margins& out)
{
    // The name plays no part in the match, but comes back in out with the rest of the entry.
    for (const auto& entry : m.margins) {
        if (entry.left == left && entry.top == top && entry.right == right && entry.bottom == bottom) {
            out = entry;
            return true;
        }
    }
    return false;
}

bool media::findMargins(const media_ptr& m, int left, int top, int right, int bottom,
                        ::pressbridge::model::margins& out)
{
    return m && findMargins(*m, left, top, right, bottom, out);
}

::pressbridge::model::margins media::defaultMargins(const media& m)
{
    if (m.margins.empty())
        return ::pressbridge::model::margins();
    return m.margins.front();
}

::pressbridge::model::margins media::defaultMargins(const media_ptr& m)
{
    if (!m)
        return ::pressbridge::model::margins();
    return defaultMargins(*m);
}

const media_list& media::defaultMedia()
{
    static media_list list;
    if (list.empty()) {
        count();
        for (const auto& entry : table()) {
            // Margins go on a copy because the table's object is shared with callers of the
            // lookups.
            media_ptr copy(new media(*entry));
            // Type 1 (A5) prints to the edge; every other size keeps 6.35 mm.
            int32_t edge = copy->type == 1 ? 0 : 635;
            ::pressbridge::model::margins m;
            m.left = m.top = m.right = m.bottom = edge;
            copy->margins.push_back(m);
            list.push_back(copy);
        }
    }
    return list;
}

} // namespace model
} // namespace pressbridge
