#include "recovery/arrival_doubt.hpp"

#include <algorithm>
#include <exception>

#include <boost/filesystem/operations.hpp>

#include "recovery/doubt_mark.hpp"
#include "recovery/journal.hpp"

namespace qvd {
namespace journalled_processor {

arrival_doubt::arrival_doubt(const std::string& _journal) : m_journal(_journal) {}

bool arrival_doubt::list_set_aside() {
    if (m_known)
        return m_holds;
    m_bound.reset();
    try {
        m_set_aside = journal::set_aside_journals(m_journal);
        m_listed = true;
        m_holds = !m_set_aside.empty();
    } catch (const std::exception&) {
        m_set_aside.clear();
        m_listed = false;
        m_holds = true;
    }
    // A bound left by a settlement that was cut short, or by set-aside files an operator removed,
    // bounds nothing.
    if (!m_holds) {
        boost::system::error_code ignored;
        boost::filesystem::remove(journal::doubt_mark_file(m_journal), ignored);
    }
    m_known = true;
    return m_holds;
}

boost::optional<std::string> arrival_doubt::read_or_take_bound(
    const std::function<bool(const std::string&)>& _usable,
    const std::function<boost::optional<std::string>()>& _highest_key) {
    if (m_bound)
        return m_bound;
    const boost::optional<journal::doubt_mark> mark = journal::read_doubt_mark(m_journal);
    if (mark && m_listed &&
        std::includes(mark->set_aside.begin(), mark->set_aside.end(), m_set_aside.begin(), m_set_aside.end()) &&
        _usable(mark->highest_key)) {
        m_bound = mark->highest_key;
        return m_bound;
    }
    const boost::optional<std::string> highest = _highest_key();
    if (!highest)
        return boost::none;
    // With a directory that cannot be listed, which journals the bound covers is not known: kept in
    // memory only.
    if (m_listed)
        journal::write_doubt_mark(m_journal, journal::doubt_mark{*highest, m_set_aside});
    m_bound = highest;
    return m_bound;
}

void arrival_doubt::settle(const std::string& _reason, const std::function<void(const std::string&)>& _warn) {
    m_known = true;
    m_holds = false;
    m_bound.reset();
    std::vector<std::pair<std::string, std::string>> renamed;
    try {
        const std::vector<std::string> names = m_listed ? m_set_aside : journal::set_aside_journals(m_journal);
        journal::settle_set_aside(m_journal, names, renamed);
        for (const auto& file : renamed)
            _warn("journal file " + file.first + ", set aside earlier, is settled (" + _reason + "): renamed to " +
                  file.second);
        journal::remove_doubt_mark(m_journal);
        // A journal set aside since the listing was not covered by the bound: it raises a doubt of
        // its own.
        m_known = false;
    } catch (const std::exception& error) {
        std::string done;
        for (const auto& file : renamed)
            done += (done.empty() ? "; renamed already: " : ", ") + file.first + " to " + file.second;
        _warn("the journals set aside beside " + m_journal + " are settled (" + _reason +
              ") but cannot all be marked so (" + error.what() + ")" + done +
              ": after a restart the doubt is checked again for those not renamed");
    }
}

void arrival_doubt::list_again() { m_known = false; }

} // namespace journalled_processor
} // namespace qvd
