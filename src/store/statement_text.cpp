// The statement texts that need no template, and the static text members of the column store.
#include "store/statement_text.hpp"
#include "store/store_impl.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace qvd::store {

namespace {

// The N of a type "char(N)" or "varchar(N)" (fixed is set for CHAR), 0 for any other type.
std::size_t text_width(const std::string& _type, bool& _fixed) {
    // _fixed is set for any type starting "char(", even when no width follows. open is the index
    // of the '(': 4 for "char(", 7 for "varchar(", 0 for anything else.
    _fixed = _type.compare(0, 5, "char(") == 0;
    const std::size_t open = _fixed ? 4 : _type.compare(0, 8, "varchar(") == 0 ? 7 : 0;
    if (open == 0)
        return 0;
    std::size_t width = 0;
    // Digits are read from just after the '('. For "varchar(20)" this is index 8, giving 20.
    const auto result = std::from_chars(_type.data() + open + 1, _type.data() + _type.size(), width);
    // A width counts only when its digits end directly at ')'. "varchar()" or "char(x)" gives 0,
    // which kept_text treats as no limit.
    return result.ec == std::errc() && result.ptr < _type.data() + _type.size() && *result.ptr == ')' ? width : 0;
}

// Whether a byte of UTF-8 begins a character: it does unless it continues one.
bool starts_character(const char _byte) { return (static_cast<unsigned char>(_byte) & 0xc0) != 0x80; }

} // namespace

std::string kept_text(const column& _column, const std::string& _str) {
    bool fixed = false;
    const std::size_t width = text_width(_column.type, fixed);
    std::string kept = _str;
    if (width > 0 && kept.size() > width) {
        // Cut where the character after the width-th one begins.
        std::size_t seen = 0;
        // seen counts the bytes that start a character, and the cut falls on the (width+1)-th
        // start. For width 2 and "aéb" (bytes a, é, é, b), the starts are at 0, 1 and 3, so the
        // text is cut at byte 3, leaving "aé". A text with more bytes than width but at most width
        // characters is kept whole.
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (starts_character(kept[i]) && seen++ == width) {
                kept.resize(i);
                break;
            }
    }
    // An all-blank CHAR value ends up empty: find_last_not_of gives npos, and npos + 1 wraps to 0.
    if (fixed)
        kept.erase(kept.find_last_not_of(' ') + 1);
    return kept;
}

// Each form is written behind its length, so no two form lists give the same key. {"a:", "b"}
// gives "2:a:1:b", while {"a", ":b"} gives "1:a2::b". An empty list gives an empty key.
std::string probe_key(const std::vector<std::string>& _forms) {
    std::string key;
    for (const std::string& form : _forms) {
        key += std::to_string(form.size());
        key += ':';
        key += form;
    }
    return key;
}

// For a table t with fields a and b, this appends "INSERT t(a, b) VALUES ".
void append_insert_header(std::string& _text, const table& _table) {
    _text += "INSERT ";
    _text += _table.name;
    _text += '(';
    bool first = true;
    for (const column& c : _table.columns) {
        if (!first)
            _text += ", ";
        first = false;
        _text += c.field;
    }
    _text += ") VALUES ";
}

std::size_t refused_row(const std::string& _message) {
    static const std::string marker = " at row ";
    // rfind takes the last " at row ", so earlier text in the message cannot match.
    const std::size_t at = _message.rfind(marker);
    if (at == std::string::npos)
        return 0;
    const char* const first = _message.data() + at + marker.size();
    const char* const last = _message.data() + _message.size();
    std::size_t row = 0;
    const auto result = std::from_chars(first, last, row);
    // The number must run to the end of the message: "... at row 3" gives 3, but "... at row 3."
    // gives 0. A parsed row 0 looks the same as no row.
    return result.ec == std::errc() && result.ptr == last ? row : 0;
}

std::string column_store_impl::string_literal(const std::string& _str) {
    std::string text;
    // The reserve leaves room for the text and two more bytes.
    text.reserve(_str.size() + 2);
    append_string_literal(text, _str);
    return text;
}

std::string column_store_impl::to_iso_8601_with_ms_string(const libs::core::timestamp& _timestamp) {
    // true asks for the milliseconds.
    return _timestamp.to_iso_8601_string(true);
}

template <class Record>
std::string column_store_impl::make_insert(const std::vector<Record>& _piece) {
    // The table is chosen by the record's type through kind.
    return make_insert_text(kind<Record>::table, _piece);
}

template <class Record>
std::string column_store_impl::make_presence_query(const std::string& _table, const Record& _record) {
    // LIMIT 1 lets the server stop at the first matching row.
    return "SELECT 1 FROM " + _table + " WHERE " + probe_conditions(_record) + " LIMIT 1";
}

// The statement texts of every kind, for the callers that look at them.
template std::string column_store_impl::make_insert(const std::vector<position>&);
template std::string column_store_impl::make_insert(const std::vector<external_event>&);
template std::string column_store_impl::make_insert(const std::vector<zone_event>&);
// Inserts are built for the two open kinds too, which have no presence query below.
template std::string column_store_impl::make_insert(const std::vector<zone_event_open>&);
template std::string column_store_impl::make_insert(const std::vector<activity>&);
template std::string column_store_impl::make_insert(const std::vector<vehicle_driver_association>&);
template std::string column_store_impl::make_insert(const std::vector<vehicle_driver_association_open>&);
template std::string column_store_impl::make_insert(const std::vector<heartbeat>&);
template std::string column_store_impl::make_insert(const std::vector<node_parameter>&);
// Presence queries exist only for the seven kinds that check_presence takes.
template std::string column_store_impl::make_presence_query(const std::string&, const position&);
template std::string column_store_impl::make_presence_query(const std::string&, const external_event&);
template std::string column_store_impl::make_presence_query(const std::string&, const zone_event&);
template std::string column_store_impl::make_presence_query(const std::string&, const activity&);
template std::string column_store_impl::make_presence_query(const std::string&, const vehicle_driver_association&);
template std::string column_store_impl::make_presence_query(const std::string&, const heartbeat&);
template std::string column_store_impl::make_presence_query(const std::string&, const node_parameter&);

} // namespace qvd::store
